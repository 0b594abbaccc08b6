// The director's live state in its two forms: the telemetry event the browsers draw from, and the
// snapshot the OSC control reads for its tally, cue and meter feedback.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "director/Perspectives.h"

namespace lumastra {

namespace {

// A compact JSON writer. Callers write the keys of each object in ascending byte order, which the
// telemetry's readers rely on; a test parses the output and checks that order in every object.
class JsonText {
public:
    explicit JsonText(std::string& out) : out_(out) {}

    void begin(char bracket) {
        separator();
        out_.push_back(bracket);
        first_ = true;
    }
    // A closed object or array is itself a finished value, so whatever follows it on the same
    // level needs a comma.
    void end(char bracket) {
        out_.push_back(bracket);
        first_ = false;
    }
    void key(std::string_view k) {
        separator();
        string(k);
        out_.push_back(':');
        first_ = true;  // the value follows without a comma
    }
    // The overload is chosen by the argument's type. A bare string literal would pick the bool
    // version, because a pointer converts to bool by a standard conversion, which ranks above the
    // one to string_view.
    void member(std::string_view k, std::string_view v) { key(k), value(v); }
    void member(std::string_view k, bool v) { key(k), value(v); }
    void member(std::string_view k, int32_t v) { key(k), value(v); }
    void member(std::string_view k, double v) { key(k), value(v); }

    void value(std::string_view v) {
        separator();
        string(v);
    }
    void value(bool v) {
        separator();
        out_ += v ? "true" : "false";
    }
    void value(int32_t v) {
        separator();
        // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of
        // room.
        std::array<char, 16> buf{};
        const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
        out_.append(buf.data(), r.ptr);
    }
    // The shortest text that reads back as the same double (-125 for -125.0). JSON has no form
    // for infinities or NaN; a level that is not finite is written as the director's floor.
    void value(double v) {
        separator();
        if (!std::isfinite(v)) v = -125.0;
        std::array<char, 32> buf{};
        const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
        out_.append(buf.data(), r.ptr);
    }

private:
    // Runs before each key, value and opening bracket. For {"a":1,"b":2} the bracket sets first_,
    // so "a" gets no comma; its key sets first_ again for the 1; the 1 leaves it false, so "b" is
    // preceded by a comma.
    void separator() {
        if (!first_) out_.push_back(',');
        first_ = false;
    }
    // Escapes quotes, backslashes and control characters below 0x20, as JSON demands. Other bytes
    // are copied unchanged, which leaves UTF-8 text readable.
    void string(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        for (const char c : s) {
            // Where char is signed, bytes from 0x80 up are negative and would pass the test for
            // control characters below. The cast prevents that.
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_.push_back('\\');
                out_.push_back(c);
            } else if (u < 0x20) {
                switch (c) {
                    case '\n':
                        out_ += "\\n";
                        break;
                    case '\r':
                        out_ += "\\r";
                        break;
                    case '\t':
                        out_ += "\\t";
                        break;
                    case '\b':
                        out_ += "\\b";
                        break;
                    case '\f':
                        out_ += "\\f";
                        break;
                    default:
                        out_ += "\\u00";
                        out_.push_back(kHex[u >> 4]);
                        out_.push_back(kHex[u & 0xF]);
                }
            } else {
                out_.push_back(c);
            }
        }
        out_.push_back('"');
    }

    // Only a reference: the string must outlive the writer, and the text is complete once the last
    // bracket is closed.
    std::string& out_;
    bool first_ = true;
};

}  // namespace

// Settings and mixer are read first and stateMutex_ is locked only afterwards, so a slow mixer
// does not block the director's state. Callers must not hold that mutex. Without settings there
// are no perspectives, so no channel is marked as cued or on air.
std::string DirectorEngine::telemetryJson() {
    const std::vector<std::string> scenes = switcherScenes();
    std::string wideRef;
    PerspectiveList perspectives;
    bool dhdEnabled = false;
    BrightSignConfig brightSign;
    UiSwitches ui;
    if (settings_) {
        wideRef = settings_->director().wideReference();
        perspectives = settings_->perspectives();
        dhdEnabled = settings_->dhd().enabled;
        brightSign = settings_->brightSign();
        ui = settings_->uiSwitches();
    }
    const bool brightSignEnabled = brightSign.enabled && !brightSign.ip.empty();
    const bool recording = isRecording();

    // The UI switches in the byte order of their names.
    std::vector<std::pair<std::string_view, bool>> uiMembers{{"showKebabRemote", ui.showKebabRemote}};
    // The table's order need not be byte order, so the names are sorted after being collected. The
    // pairs compare by name first.
    for (const auto& def : kUiSwitchDefs)
        uiMembers.emplace_back(def.name, ui.*def.flag);
    std::sort(uiMembers.begin(), uiMembers.end());

    std::string text;
    // An estimate to save reallocations; the text may grow beyond it.
    text.reserve(1024 + 320 * perspectives.size());
    JsonText json(text);

    // Held to the end, so that the state and the runtimes come from the same director step.
    std::lock_guard lock(stateMutex_);
    const OnAirCued ids = resolveOnAirAndCued(perspectives, makeShotRefs(state_), wideRef);
    const DirectorState& s = state_;

    json.begin('{');
    json.key("channels");
    json.begin('[');
    for (const auto& [id, rt] : channelRuntimes_) {
        json.begin('{');
        json.member("bleedSuppressed", rt.bleedSuppressed);
        // An empty id means that nothing is cued. The first test keeps a runtime with an empty id
        // from matching it; onAir below works the same way.
        json.member("cued", !ids.cuedId.empty() && rt.id == ids.cuedId);
        json.member("faderOn", rt.faderOn);
        json.member("faderOpen", rt.faderOpen);
        json.member("gateOpen", rt.gateOpen);
        json.member("hasAudio", rt.hasAudio);
        json.member("id", rt.id);
        json.member("levelDb", rt.levelDb);
        json.member("name", rt.name);
        json.member("onAir", !ids.onAirId.empty() && rt.id == ids.onAirId);
        json.member("speaking", rt.speaking);
        json.member("targetCameraId", rt.targetCameraId);
        json.member("targetInput", rt.targetInput);
        json.member("targetScene", rt.targetScene);
        json.end('}');
    }
    json.end(']');

    json.key("director");
    json.begin('{');
    json.member("activeCameraId", s.activeCameraId);
    json.member("activeInput", s.activeInput);
    json.member("activeScene", s.activeScene);
    json.member("activeShotType", s.activeShotType);
    json.member("activeSpeakerChId", s.activeSpeakerChId);
    json.member("activeSpeakerCount", s.activeSpeakerCount);
    // The reachability is asked for only when the player is enabled and has an address; otherwise
    // the member is false.
    json.member("brightsignConnected",
                brightSignEnabled && brightSignReachability() == BrightSignReachability::Reachable);
    json.member("brightsignEnabled", brightSignEnabled);
    json.member("dhdConnected", s.dhdConnected);
    json.member("dhdEnabled", dhdEnabled);
    json.member("minHoldRemainingMs", s.minHoldRemainingMs);
    json.member("mode", s.mode);
    json.member("nextRecommendedCameraId", s.nextRecommendedCameraId);
    json.member("pacing", s.pacing);
    json.member("previewCameraId", s.previewCameraId);
    json.member("previewInput", s.previewInput);
    json.member("previewScene", s.previewScene);
    json.member("recording", recording);
    json.key("scenes");
    json.begin('[');
    for (const auto& scene : scenes)
        json.value(scene);
    json.end(']');
    json.member("shotElapsedMs", s.shotElapsedMs);
    json.member("switcherStatus", s.switcherStatus);
    json.end('}');

    // The explicit string_view keeps the literal from being written as the boolean true.
    json.member("type", std::string_view("telemetry"));

    json.key("ui");
    json.begin('{');
    for (const auto& [name, on] : uiMembers)
        json.member(name, on);
    json.end('}');
    json.end('}');
    return text;
}

// Lists the perspectives in the order of the settings, whereas the telemetry lists the channel
// runtimes. takePreview() relies on the cued flag, input and scene given here. Recording is read
// before the lock for the same reason as in telemetryJson().
DirectorSnapshot DirectorEngine::snapshot() {
    DirectorSnapshot snap;
    if (!settings_) return snap;
    const PerspectiveList perspectives = settings_->perspectives();
    const std::string wideRef = settings_->director().wideReference();
    snap.ui = settings_->uiSwitches();
    snap.recording = isRecording();

    std::lock_guard lock(stateMutex_);
    snap.mode = state_.mode;
    snap.pacing = state_.pacing;
    const OnAirCued ids = resolveOnAirAndCued(perspectives, makeShotRefs(state_), wideRef);
    snap.perspectives.reserve(perspectives.size());
    for (const Perspective& p : perspectives) {
        PerspectiveView view;
        view.id = p.id;
        view.name = p.name;
        view.input = p.targetInput;
        view.scene = p.targetScene;
        view.onAir = !ids.onAirId.empty() && p.id == ids.onAirId;
        view.cued = !ids.cuedId.empty() && p.id == ids.cuedId;
        // A perspective just added to the settings has no runtime until judgePerspectives()
        // creates one. find() does not insert one, and the view keeps its default level and
        // speaking flag.
        if (const auto rt = channelRuntimes_.find(p.id); rt != channelRuntimes_.end()) {
            view.speaking = rt->second.speaking;
            view.levelDb = rt->second.levelDb;
        }
        snap.perspectives.push_back(std::move(view));
    }
    return snap;
}

}  // namespace lumastra
