/*
 * Turns the settings JSON text into a Settings value and back. A reading runs through readDocument
 * on a copy of the current settings, in one of two modes: the strict one throws a Refusal at the
 * first fault it tests for, the lenient one logs the fault and goes on with a default or the value
 * held. A Reading object carries the mode, the secrets and the message list through the readers,
 * which mostly fall back silently when a member is missing. Writing builds the whole document
 * again and seals the two secrets, using the StoredSecrets record that the reading filled in.
 */
#include "core/SettingsDocument.h"
#include "core/JsonParse.h"

#include "core/Logging.h"
#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <exception>
#include <sstream>
#include <typeinfo>

namespace lumastra {

namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

// These names go to unprotect when reading and to protect when writing, as well as into messages.
// Both directions must pass the same name for the same secret.
constexpr std::string_view kObsPasswordMember = "switcher.obsPassword";
constexpr std::string_view kDhdTokenMember = "dhd.token";
// A uiLocale that is not in this list is ignored and the locale held before stays.
constexpr std::string_view kLocales[] = {"", "en", "de", "es", "fr", "it", "nl", "pt"};

// Text from the document in a message: quoted, and made fit for a log line.
std::string quoted(const std::string& text) {
    return "\"" + safeLogText(text) + "\"";
}

// Compared by hand because std::isspace depends on the C locale and is undefined for negative char
// values, which the bytes of UTF-8 text can be.
bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimAscii(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    // A text of blanks alone runs this loop up to `end`, so the second loop does nothing and the
    // result is empty.
    while (begin < end && isAsciiSpace(text[begin]))
        ++begin;
    while (end > begin && isAsciiSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Changes A to Z only; the bytes of other letters stay as they are, so two names that differ in
// the case of an accented letter count as different.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The base of the plain value readers: a missing or null member and one that Poco cannot convert
// both give nullopt, so a single bad member costs only its own fallback and not the whole reading.
template <typename T>
std::optional<T> convert(const Var& value) {
    if (value.isEmpty()) return std::nullopt;
    try {
        return value.convert<T>();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Ends a strict reading at its first fault; the reading is then thrown away whole.
struct Refusal {
    // Becomes SettingsReading::refusal; the same text is already in the messages when this is
    // thrown.
    std::string text;
};

// State of one reading: its mode, the secrets and the messages so far.
class Reading {
public:
    // Keeps references only. The message list belongs to the result under construction, so what
    // was logged before a refusal is still there afterwards.
    Reading(SettingsReading::Mode mode, const DataProtection& secrets, std::vector<SettingsMessage>& messages)
        : mode_(mode), secrets_(secrets), messages_(messages) {}

    // Strict is the mode for a settings update, whose sender can be told what is wrong; the
    // lenient mode reads the stored file, where a fault is logged and worked around.
    bool strict() const { return mode_ == SettingsReading::Strict; }

    void log(Poco::Message::Priority priority, std::string text) {
        messages_.push_back({priority, std::move(text)});
    }

    // Logs a copy first and then moves the text into the exception, so the caller finds it both
    // among the messages and as the reason for the refusal.
    [[noreturn]] void refuse(std::string text) {
        log(Poco::Message::PRIO_WARNING, text);
        throw Refusal{std::move(text)};
    }

    // A port member: `fallback` when missing or not a number; a number outside lowest..65535 is
    // refused by the strict reading and replaced by `replacement` (with a message) in the lenient one.
    // Never cut to 16 bits. Only a port whose 0 means "the device's default" has 0 as its lowest.
    uint16_t port(const Object& obj, const std::string& key, uint16_t fallback, uint16_t replacement,
                  const std::string& label, uint16_t lowest = 1) {
        const Var& value = obj.get(key);
        // Missing and null are the same here: both keep the fallback without a message.
        if (value.isEmpty()) return fallback;
        std::optional<long long> number;
        bool outOfRange = false;
        // A number written as text counts too, so "9161" reads as 9161. The conversion goes to 64
        // bits so that the range test sees the real number: 70000 is reported as 70000 and not
        // wrapped to 4464.
        if (value.isString() || value.isInteger()) {
            try {
                // RangeException derives from Poco::Exception and must be caught first. A text
                // that is no number leaves both `number` and `outOfRange` unset and ends at the
                // fallback.
                number = value.convert<Poco::Int64>();
            } catch (const Poco::RangeException&) {
                outOfRange = value.isInteger();  // a JSON integer too large for 64 bits
            } catch (const Poco::Exception&) {
            }
        } else if (value.isNumeric()) {
            double d = value.convert<double>();
            // Tested before the cast, because casting a double that does not fit is undefined; NaN
            // fails the comparison and counts as out of range. The fraction is cut off: 8080.7
            // gives 8080 and 65535.9 gives 65535, while 0.5 is out of range when the lowest port
            // is 1.
            if (d >= lowest && d < 65536.0)
                number = static_cast<long long>(d);
            else
                outOfRange = true;
        }
        if (number && *number >= lowest && *number <= 65535) return static_cast<uint16_t>(*number);
        // Not a number at all: this is not a fault in either mode, the fallback applies silently.
        if (!number && !outOfRange) return fallback;

        // An integer beyond 64 bits or a fraction out of range has no `number`, so the message
        // shows the member's own text instead.
        std::string shown = number ? std::to_string(*number) : safeLogText(value.convert<std::string>());
        // refuse() does not return, so the replacement below belongs to the lenient reading alone.
        if (strict()) refuse("Settings refused: " + label + " " + shown);
        log(Poco::Message::PRIO_ERROR, "Stored " + label + " " + shown + " is outside " +
                                           std::to_string(lowest) + " to 65535 -- using " +
                                           std::to_string(replacement));
        return replacement;
    }

    // A secret: plain text taken as it is, the protected form opened; one that cannot be opened keeps
    // the fallback, with a warning that names the member and never the value.
    // What the document holds is noted in `stored`.
    std::string secret(const Object& obj, const std::string& key, const std::string& fallback,
                       std::string_view member, StoredSecret& stored) {
        // Without a usable member `stored` is left untouched. Its text then stays as the caller
        // passed it, which clearSecretOfMovedDevice relies on to see that nothing was sent.
        auto text = convert<std::string>(obj.get(key));
        if (!text) return fallback;
        // The fields are the text in the document, the value it stands for and whether it could be
        // read. For plain text the first two are the same.
        stored = StoredSecret{*text, *text, true};
        if (!DataProtection::isProtected(*text)) return *text;
        auto opened = secrets_.unprotect(*text, member);
        // The lenient reading skips this test and accepts the value from the file, since there the
        // file is the source of the secret.
        if (opened.value && strict() && *opened.value != fallback) {
            // An update may hand back the protected form of the secret in force, never set one by
            // it: a protected text kept from before would otherwise bring back a secret that was
            // cleared when its device moved, now for the new address.
            log(Poco::Message::PRIO_WARNING, "Secret " + std::string(member) +
                                                 " in protected form is not the one in force -- it keeps "
                                                 "the value held before; enter it again to change it");
            // Only the value changes; the text stays the protected form that was sent, so a later
            // move of the device still sees that nothing was typed anew.
            stored.value = fallback;
            return fallback;
        }
        if (opened.value) {
            stored.value = *opened.value;
            return *opened.value;
        }
        log(Poco::Message::PRIO_WARNING, "Secret " + std::string(member) + " cannot be unprotected (" +
                                             opened.error + ") -- it keeps the value held before");
        // Value and flag work together in protectedText: while the secret still equals this value
        // and is marked unreadable, the next write puts the old protected text back instead of
        // sealing the fallback over it.
        stored.value = fallback;
        stored.readable = false;
        return fallback;
    }

private:
    SettingsReading::Mode mode_;
    const DataProtection& secrets_;
    std::vector<SettingsMessage>& messages_;
};

// ---- Tests before anything changes -------------------------------------------------------------------

void readAllowRules(Reading& r, const Object& root, std::vector<std::string>& rules) {
    // `rules` comes in holding the current list and is replaced only at the end, so a document
    // without remote.allow leaves it alone, while an empty array empties it.
    Object::Ptr remote = root.getObject("remote");
    if (!remote || !remote->has("allow")) return;
    std::vector<std::string> list = readStringList(remote->getArray("allow"));
    for (const auto& rule : list) {
        if (isValidAllowRule(rule)) continue;
        if (r.strict()) r.refuse("Settings refused: allow rule " + quoted(rule) + " can never match");
        r.log(Poco::Message::PRIO_ERROR, "Stored allow list has a rule that can never match (" +
                                             quoted(rule) + ") -- admitting this computer only");
        // One bad rule empties the whole list, including the good rules before and after it.
        // Keeping the rest would leave an access list that nobody wrote.
        list.clear();
        break;
    }
    rules = std::move(list);
}

// Works on the caller's copy of the OSC settings. A missing port keeps the current one, whereas a
// stored port out of range becomes 9161.
void readOsc(Reading& r, const Object& root, OscConfig& osc) {
    Object::Ptr obj = root.getObject("osc");
    if (!obj) return;
    osc.enabled = readFlag(*obj, "enabled", osc.enabled);
    osc.port = r.port(*obj, "port", osc.port, 9161, "OSC port");
    // No member means the targets stay; an empty array removes them all.
    if (!obj->has("targets")) return;
    std::vector<std::string> targets;
    for (auto& target : readStringList(obj->getArray("targets"))) {
        // Unlike the allow list, the lenient reading drops just the faulty target and keeps the
        // others in their order.
        if (isHostPort(target)) {
            targets.push_back(std::move(target));
            continue;
        }
        if (r.strict()) r.refuse("Settings refused: OSC feedback target " + quoted(target));
        r.log(Poco::Message::PRIO_ERROR,
              "Stored OSC feedback target " + quoted(target) + " dropped: not host:port");
    }
    osc.targets = std::move(targets);
}

// The two kinds of switches follow different rules. showKebabRemote can be changed in both modes;
// those in kUiSwitchDefs are taken from the file alone, and a strict reading leaves them as they
// are in `ui`, which starts as a copy of `current`.
void readUi(Reading& r, const Object& root, const UiSwitches& current, UiSwitches& ui) {
    if (!root.has("ui")) return;
    Object::Ptr obj = root.getObject("ui");
    if (!obj) {
        if (!r.strict())
            r.log(Poco::Message::PRIO_WARNING,
                  "Stored " + quoted("ui") + " is not an object -- the web UI keeps its defaults");
        return;
    }
    if (obj->has("showKebabRemote")) {
        const Var& value = obj->get("showKebabRemote");
        // Takes a real JSON boolean and nothing else. The number 1 or the text "true" is a fault
        // here, although the table's switches below do accept 0 and 1.
        if (!value.isEmpty() && value.type() == typeid(bool)) {
            ui.showKebabRemote = value.extract<bool>();
        } else if (r.strict()) {
            r.refuse("Settings refused: ui.showKebabRemote is not true or false");
        } else {
            r.log(Poco::Message::PRIO_ERROR, "Stored ui.showKebabRemote is not true or false -- ignored");
        }
    }
    for (const auto& def : kUiSwitchDefs) {
        const std::string name(def.name);
        if (!obj->has(name)) continue;
        std::optional<bool> value = parseUiSwitchValue(obj->get(name));
        if (!r.strict()) {
            // A stored value that cannot be read gives the table's default, not the value in
            // `current`. A switch missing from the file was skipped above and keeps the current
            // one.
            ui.*def.flag = value.value_or(def.defaultValue);
            if (!value)
                r.log(Poco::Message::PRIO_WARNING,
                      "Stored ui." + name + " is not true, false, 1 or 0 -- it keeps its default (" +
                          (def.defaultValue ? "1" : "0") + ")");
        } else if (!value || *value != current.*def.flag) {
            // Reached only when the value is unreadable or differs from the one in force, so a
            // client can send back the document it was given without a warning for each switch.
            r.log(Poco::Message::PRIO_WARNING,
                  "Settings: ui." + name +
                      " is not set by a settings update -- ignored (it is set over OSC, /ui/" + name +
                      ", or in settings.json while the service is stopped)");
        }
    }
}

// The strict reading's checks of the director's pacing word and the perspectives' number members.
void checkStrictMembers(Reading& r, const Object& root) {
    // readDirector would silently keep the old pacing for an unknown word; an update is refused
    // instead, so the sender learns of it.
    if (Object::Ptr director = root.getObject("director"); director && director->has("pacing")) {
        std::string pacing = readText(*director, "pacing", "");
        if (!PacingProfile::isValid(pacing)) r.refuse("Settings refused: pacing " + quoted(pacing));
    }
    Array::Ptr channels = root.getArray("channels");
    if (!channels) return;
    // Messages count from 1 and by position in the array, the same count readPerspectives uses for
    // its default names.
    for (std::size_t i = 0; i < channels->size(); ++i) {
        Object::Ptr element = channels->getObject(static_cast<unsigned>(i));
        if (!element) continue;
        const std::string n = std::to_string(i + 1);
        for (const char* key : {"dhdSourceId", "dhdFaderId", "targetInput", "ptzPreset", "priority"}) {
            if (!element->has(key)) continue;
            const Var& value = element->get(key);
            // Tests the JSON type and not whether a conversion works: the text "3" is refused
            // here, though readWhole would turn it into 3. A missing member is fine and gets its
            // default later.
            if (value.isEmpty() || !value.isInteger())
                r.refuse("Settings refused: perspective " + n + ": " + quoted(key) +
                         " is not a whole number");
        }
        if (element->has("obsAudioSource")) {
            const Var& value = element->get("obsAudioSource");
            // readPerspectives would read any other type as an empty text and so drop the audio
            // source without a word.
            if (value.isEmpty() || !value.isString())
                r.refuse("Settings refused: perspective " + n + ": " + quoted("obsAudioSource") +
                         " is not a text");
        }
    }
}

// ---- Groups and lists --------------------------------------------------------------------------------

// The lenient reading leaves a group or list of the wrong type as it is; it names it, so that a
// hand-edited file that lost its devices that way does not go unnoticed.
void warnWrongTypes(Reading& r, const Object& root) {
    struct Member {
        const char* group;  // nullptr: a member of the root
        const char* key;
        bool array;
    };
    // A new group or list needs an entry here to be reported. The "ui" group is left out because
    // readUi reports it itself.
    static constexpr Member kMembers[] = {
        {nullptr, "brightsign", false}, {nullptr, "channels", true},      {nullptr, "dhd", false},
        {nullptr, "director", false},   {nullptr, "obsbotCameras", true}, {nullptr, "osc", false},
        {nullptr, "ptzCameras", true},  {nullptr, "remote", false},       {nullptr, "switcher", false},
        {"osc", "targets", true},       {"remote", "allow", true},
    };
    for (const Member& m : kMembers) {
        const Object* parent = &root;
        // Declared outside the `if` so that it keeps the group alive for as long as `parent`
        // points into it.
        Object::Ptr group;
        if (m.group) {
            group = root.getObject(m.group);
            // A group that is missing has nothing to report, and one of the wrong type is named by
            // its own entry at the root.
            if (!group) continue;
            parent = group.get();
        }
        if (!parent->has(m.key)) continue;
        if (m.array ? parent->isArray(m.key) : parent->isObject(m.key)) continue;
        const std::string name = m.group ? std::string(m.group) + "." + m.key : std::string(m.key);
        r.log(Poco::Message::PRIO_WARNING, "Stored " + quoted(name) + " is not " +
                                               (m.array ? "an array" : "an object") +
                                               " -- using the defaults");
    }
}

// Members not in the document keep their value, because each reader gets the current one as its
// fallback.
void readDirector(Reading& r, const Object& obj, DirectorSettings& d) {
    // An update cannot switch between automatic and manual; the mode is taken only in the lenient
    // reading, where a word other than Auto means Manual.
    if (!r.strict())
        d.mode =
            readText(obj, "mode", d.mode) == DirectorMode::Auto ? DirectorMode::Auto : DirectorMode::Manual;
    // An unknown word leaves the pacing as it is. That can happen only in the lenient reading,
    // since checkStrictMembers has refused it otherwise.
    if (std::string pacing = readText(obj, "pacing", d.pacing); PacingProfile::isValid(pacing))
        d.pacing = pacing;
    d.minShotDurationMs = readWhole(obj, "minShotDurationMs", d.minShotDurationMs);
    d.maxShotDurationMs = readWhole(obj, "maxShotDurationMs", d.maxShotDurationMs);
    d.silenceHoldMs = readWhole(obj, "silenceHoldMs", d.silenceHoldMs);
    d.discussionHoldMs = readWhole(obj, "discussionHoldMs", d.discussionHoldMs);
    d.attackMs = readWhole(obj, "attackMs", d.attackMs);
    d.releaseMs = readWhole(obj, "releaseMs", d.releaseMs);
    d.wideInput = readWhole(obj, "wideInput", d.wideInput);
    d.gateOpenThresholdDb = readNumber(obj, "gateOpenThresholdDb", d.gateOpenThresholdDb);
    d.gateCloseThresholdDb = readNumber(obj, "gateCloseThresholdDb", d.gateCloseThresholdDb);
    d.crossGateRejectionDb = readNumber(obj, "crossGateRejectionDb", d.crossGateRejectionDb);
    // The wide perspective's id, camera, input and scene read here are provisional:
    // ensureWidePerspective later overwrites them from the perspective it finds or creates.
    d.widePerspectiveId = readText(obj, "widePerspectiveId", d.widePerspectiveId);
    d.wideCameraId = readText(obj, "wideCameraId", d.wideCameraId);
    d.wideScene = readText(obj, "wideScene", d.wideScene);
    d.musicCameraId = readText(obj, "musicCameraId", d.musicCameraId);
    d.pgmStreamUrl = readText(obj, "pgmStreamUrl", d.pgmStreamUrl);
    d.pvwStreamUrl = readText(obj, "pvwStreamUrl", d.pvwStreamUrl);
}

// Builds the list from scratch: a member left out gets the default for its position, not the value
// the perspective had before. An empty element in third place becomes "ch-3", "Mic 3", input 3,
// "Scene 3" and preset 3.
std::vector<Perspective> readPerspectives(const Array& channels) {
    std::vector<Perspective> list;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        Object::Ptr element = channels.getObject(static_cast<unsigned>(i));
        if (!element) continue;  // skipped, but its position still counts
        const Object& e = *element;
        const int32_t n = static_cast<int32_t>(i + 1);
        const std::string ns = std::to_string(n);
        Perspective p;
        p.id = readText(e, "id", "ch-" + ns);
        p.name = readText(e, "name", "Mic " + ns);
        p.dhdSourceId = readWhole(e, "dhdSourceId", 0);
        if (p.dhdSourceId < 1) p.dhdSourceId = 0;
        // A source id wins over a fader id, so at most one of the two is set; 0 stands for none,
        // and negative numbers become 0.
        if (p.dhdSourceId >= 1) {
            p.dhdFaderId = 0;
        } else {
            // The position serves as the fader only when the element has neither member. The
            // fourth element gets fader 4 if both are missing, but fader 0 if it says
            // "dhdSourceId": 0, because then the source was left empty on purpose.
            p.dhdFaderId = readWhole(e, "dhdFaderId", e.has("dhdSourceId") ? 0 : n);
            if (p.dhdFaderId < 1) p.dhdFaderId = 0;
        }
        // Numbers and booleans are not converted to text here, as readText would do; anything but
        // a string means no audio source.
        const Var& audio = e.get("obsAudioSource");
        p.obsAudioSource =
            !audio.isEmpty() && audio.isString() ? audio.extract<std::string>() : std::string();
        p.targetCameraId = readText(e, "targetCameraId", p.id);
        // readText returns the id only when the member is missing or unreadable; an empty text is
        // a value to it and needs this second step.
        if (p.targetCameraId.empty()) p.targetCameraId = p.id;
        p.targetInput = readWhole(e, "targetInput", n);
        p.targetScene = readText(e, "targetScene", "Scene " + ns);
        p.ptzCameraId = readText(e, "ptzCameraId", "");
        p.ptzPreset = readWhole(e, "ptzPreset", n);
        p.brightsignCommand = readText(e, "brightsignCommand", "");
        p.priority = readWhole(e, "priority", 5);
        p.enabled = readFlag(e, "enabled", true);
        list.push_back(std::move(p));
    }
    return list;
}

// The camera lists, names made unique across both; perspectives that named a camera by its id follow it
// to its name.
void readCameras(Reading& r, const Object& root, Settings& s) {
    // A list in the document replaces the old one as a whole; a list that is missing stays as it
    // is.
    Array::Ptr ptz = root.getArray("ptzCameras");
    Array::Ptr obsbot = root.getArray("obsbotCameras");
    if (!ptz && !obsbot) return;

    std::set<std::string> used;
    std::map<std::string, std::string> renames;
    // The names of a list that stays are taken from the start, so a new camera in the other list
    // gets a suffix instead of clashing with one already in use.
    if (!ptz)
        for (const auto& c : s.ptzCameras)
            used.insert(lowerAscii(c.name));
    if (!obsbot)
        for (const auto& c : s.obsbotCameras)
            used.insert(lowerAscii(c.name));

    if (ptz) {
        // Collected apart and moved in at the end, so a refused port cannot leave a half-filled
        // list.
        std::vector<PtzCameraConfig> list;
        for (std::size_t i = 0; i < ptz->size(); ++i) {
            Object::Ptr e = ptz->getObject(static_cast<unsigned>(i));
            if (!e) continue;
            const std::string n = std::to_string(i + 1);
            PtzCameraConfig c;
            c.name = uniqueCameraName(*e, "PTZ " + n, used, renames);
            c.ip = readText(*e, "ip", "192.168.1.20" + std::to_string(i));
            // Fallback and replacement are the same here, since a camera is built anew and has no
            // earlier port to keep.
            c.port = r.port(*e, "port", 52381, 52381, "PTZ camera " + n + " port");
            list.push_back(std::move(c));
        }
        s.ptzCameras = std::move(list);
    }
    // Read after the PTZ list, so when both lists bring the same name the PTZ camera keeps it and
    // the OBSBOT camera gets the number.
    if (obsbot) {
        std::vector<ObsbotCameraConfig> list;
        for (std::size_t i = 0; i < obsbot->size(); ++i) {
            Object::Ptr e = obsbot->getObject(static_cast<unsigned>(i));
            if (!e) continue;
            const std::string n = std::to_string(i + 1);
            ObsbotCameraConfig c;
            c.name = uniqueCameraName(*e, "OBSBOT " + n, used, renames);
            c.ip = readText(*e, "ip", "192.168.1.160");
            c.port = r.port(*e, "port", 57110, 57110, "OBSBOT camera " + n + " port");
            c.transport = readText(*e, "transport", "udp");
            c.deviceIndex = readWhole(*e, "deviceIndex", 0);
            c.model = readText(*e, "model", "tail_air");
            c.enabled = readFlag(*e, "enabled", true);
            list.push_back(std::move(c));
        }
        s.obsbotCameras = std::move(list);
    }
    // Runs over all perspectives, also those kept from before when the document has no channels.
    // Each id is looked up once and not followed further, so a new name that happens to be another
    // camera's old id is not renamed again.
    for (auto& p : s.channels) {
        auto it = renames.find(p.ptzCameraId);
        if (it != renames.end()) p.ptzCameraId = it->second;
    }
}

// A secret goes only to the address it was entered for. An update that moves the device and hands
// the secret back as it got it (the protected form, or no member at all) would otherwise send it to
// whoever the new address is; only a secret typed anew (plain text) goes with the move.
void clearSecretOfMovedDevice(Reading& r, bool moved, const StoredSecret& sent, std::string& secret,
                              std::string_view member, const std::string& newAddress,
                              std::vector<std::string>& cleared) {
    // An address changed by hand in the stored file clears nothing; this rule is for updates
    // alone.
    if (!r.strict() || !moved || secret.empty()) return;
    // Non-empty text that is not in protected form was typed by the sender and therefore belongs
    // to the new address. An empty `sent.text` means the document had no usable member.
    if (!sent.text.empty() && !DataProtection::isProtected(sent.text)) return;
    secret.clear();
    cleared.emplace_back(member);
    r.log(Poco::Message::PRIO_WARNING, "Secret " + std::string(member) + " cleared: its device moved to " +
                                           safeLogText(newAddress) +
                                           " and it was not entered again -- enter it again for the new address");
}

// The order matters: tests first, then the groups, then the perspectives, the wide perspective,
// the cameras and last the moved devices. Each later step uses what the earlier ones have put into
// `s`.
Settings readDocument(Reading& r, const Object& root, const Settings& current, StoredSecrets& stored,
                      std::vector<std::string>& clearedSecrets) {
    if (!r.strict()) warnWrongTypes(r, root);
    // Tests first, on copies; a strict refusal leaves before anything is applied.
    std::vector<std::string> allow = current.remoteAllow;
    OscConfig osc = current.osc;
    UiSwitches ui = current.ui;
    readAllowRules(r, root, allow);
    readOsc(r, root, osc);
    readUi(r, root, current.ui, ui);
    if (r.strict()) checkStrictMembers(r, root);

    // Starting from the current settings is what lets a document with only some groups change just
    // those. Ports read below can still refuse, but `s` is local and is then simply dropped.
    Settings s = current;
    s.remoteAllow = std::move(allow);
    s.osc = std::move(osc);
    s.ui = ui;

    if (root.has("uiLocale")) {
        std::string locale = readText(root, "uiLocale", "");
        // An unknown locale is no reason for a refusal; it is ignored in both modes without a
        // message.
        for (auto known : kLocales)
            if (locale == known) s.uiLocale = locale;
    }
    // Fallback and replacement are both 9161 here, so a member that is present but not a number
    // gives 9161 and not the port held before.
    if (root.has("httpPort")) s.httpPort = r.port(root, "httpPort", 9161, 9161, "HTTP port");
    if (Object::Ptr director = root.getObject("director")) readDirector(r, *director, s.director);
    if (Object::Ptr sw = root.getObject("switcher")) {
        // Set whenever the group is present; the activeType in the document is not read.
        s.switcher.activeType = "obs";
        s.switcher.obsHost = readText(*sw, "obsHost", s.switcher.obsHost);
        // The current port is also the replacement, so a stored port out of range leaves the port
        // as it was.
        s.switcher.obsPort = r.port(*sw, "obsPort", s.switcher.obsPort, s.switcher.obsPort, "OBS port");
        s.switcher.obsPassword =
            r.secret(*sw, "obsPassword", s.switcher.obsPassword, kObsPasswordMember, stored.obsPassword);
    }
    if (Object::Ptr dhd = root.getObject("dhd")) {
        s.dhd.enabled = readFlag(*dhd, "enabled", s.dhd.enabled);
        s.dhd.host = readText(*dhd, "host", s.dhd.host);
        s.dhd.port = r.port(*dhd, "port", s.dhd.port, s.dhd.port, "DHD port");
        s.dhd.token = r.secret(*dhd, "token", s.dhd.token, kDhdTokenMember, stored.dhdToken);
        s.dhd.useFaderStates = readFlag(*dhd, "useFaderStates", s.dhd.useFaderStates);
    }
    if (Object::Ptr bs = root.getObject("brightsign")) {
        s.brightsign.enabled = readFlag(*bs, "enabled", s.brightsign.enabled);
        s.brightsign.ip = readText(*bs, "ip", s.brightsign.ip);
        // 0: the player's default port, 9090.
        s.brightsign.port = r.port(*bs, "port", s.brightsign.port, s.brightsign.port, "BrightSign port", 0);
        s.brightsign.executeAtPreview = readFlag(*bs, "executeAtPreview", s.brightsign.executeAtPreview);
    }
    if (Array::Ptr channels = root.getArray("channels")) s.channels = readPerspectives(*channels);
    // Needs the director group and the channels already read, and runs even when the document has
    // neither, so the settings returned have a wide perspective in every case.
    ensureWidePerspective(s);
    readCameras(r, root, s);
    // Last, so that nothing is reported cleared for an update that is refused after all.
    clearSecretOfMovedDevice(
        r, s.switcher.obsHost != current.switcher.obsHost || s.switcher.obsPort != current.switcher.obsPort,
        stored.obsPassword, s.switcher.obsPassword, kObsPasswordMember,
        s.switcher.obsHost + ":" + std::to_string(s.switcher.obsPort), clearedSecrets);
    // Host and port both count as the address: the same host with another port is a move as well.
    clearSecretOfMovedDevice(r, s.dhd.host != current.dhd.host || s.dhd.port != current.dhd.port,
                             stored.dhdToken, s.dhd.token, kDhdTokenMember,
                             s.dhd.host + ":" + std::to_string(s.dhd.port), clearedSecrets);
    return s;
}

// Writes a secret protected, never in the clear. One that cannot be protected keeps the text the
// file holds while its value is still the stored one; a changed one cannot be written at all.
std::string protectedText(const std::string& plain, std::string_view member, const DataProtection& secrets,
                          const StoredSecret& stored, StoredSecret& written, SettingsText& out) {
    // Compared by value and not by text, since the file may hold the secret in protected form.
    const bool unchanged = plain == stored.value;
    // What could not be opened is kept as it is: the key may come back.
    if (unchanged && !stored.readable) {
        written = stored;
        return stored.text;
    }
    // Must come after the test above. A secret that could not be opened may have an empty
    // fallback, and this branch would then wipe the protected text from the file.
    if (plain.empty()) {
        written = StoredSecret{};
        return {};
    }
    // Seals again on every write, even when nothing changed. A secret that stood in the file as
    // plain text is thereby protected the next time the settings are saved.
    auto sealed = secrets.protect(plain, member);
    if (sealed.value) {
        written = StoredSecret{*sealed.value, plain, true};
        return *sealed.value;
    }
    const std::string why = "Secret " + std::string(member) + " cannot be protected (" + sealed.error + ")";
    const std::string repair =
        "Repair the key file " + safeLogText(secrets.keyFilePath()) + ": " + secrets.keyRequirement();
    // Holds for both cases below: either the old text is written again or the file is not to be
    // replaced, so what the file holds does not change.
    written = stored;
    if (unchanged) {
        out.messages.push_back({Poco::Message::PRIO_WARNING, why + " -- the text stored for it is kept"});
        out.messages.push_back({Poco::Message::PRIO_WARNING, repair});
        return stored.text;
    }
    // Only the first failure is reported, along with a single repair hint. The DHD token is
    // written before the OBS password, so it is the one named if both fail.
    if (!out.failure) {
        out.failure = why + " -- the file is left as it was; key file " + safeLogText(secrets.keyFilePath());
        out.messages.push_back({Poco::Message::PRIO_WARNING, repair});
    }
    // This empty text is a placeholder in a document that must not be saved; `failure` is what
    // tells the caller so.
    return {};
}

Array::Ptr textArray(const std::vector<std::string>& texts) {
    Array::Ptr array = new Array();
    for (const auto& t : texts)
        array->add(t);
    return array;
}

}  // namespace

// ---- Value readers -----------------------------------------------------------------------------------

std::string readText(const Object& obj, const std::string& key, const std::string& fallback) {
    // Numbers are converted, so 5 reads as "5". An empty text is a value of its own and does not
    // give the fallback.
    return convert<std::string>(obj.get(key)).value_or(fallback);
}

int32_t readWhole(const Object& obj, const std::string& key, int32_t fallback) {
    // A number that does not fit 32 bits, such as 3000000000, fails the conversion and gives the
    // fallback instead of being cut.
    return convert<Poco::Int32>(obj.get(key)).value_or(fallback);
}

double readNumber(const Object& obj, const std::string& key, double fallback) {
    return convert<double>(obj.get(key)).value_or(fallback);
}

bool readFlag(const Object& obj, const std::string& key, bool fallback) {
    // Accepts whatever Poco converts to a bool, not just true and false. Where that is too
    // generous, as for the ui switches, parseUiSwitchValue or a type test is used instead.
    return convert<bool>(obj.get(key)).value_or(fallback);
}

std::vector<std::string> readStringList(const Array::Ptr& array) {
    std::vector<std::string> list;
    // Poco's getArray gives a null pointer for a member that is missing or not an array; both read
    // as an empty list.
    if (!array) return list;
    for (std::size_t i = 0; i < array->size(); ++i) {
        // A null element throws here ("Can not convert empty value."): the whole text is refused.
        std::string text = trimAscii(array->get(static_cast<unsigned>(i)).convert<std::string>());
        // Blank entries vanish without a message, so the callers' tests see only trimmed,
        // non-empty texts.
        if (!text.empty()) list.push_back(std::move(text));
    }
    return list;
}

bool isHostPort(std::string_view text) {
    // Splits at the first colon. A second colon ends up in the port part and fails the digit test,
    // so an IPv6 address is not accepted.
    auto colon = text.find(':');
    // There must be at least one character on each side of the colon.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= text.size()) return false;
    for (char c : text.substr(0, colon)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.';
        if (!ok) return false;
    }
    std::string_view port = text.substr(colon + 1);
    // Five digits keep the value at 99999 or less, which fits a long of any size. Leading zeros
    // count as digits: "09161" passes as 9161 and "009161" is too long.
    if (port.size() > 5) return false;
    long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    // Port 0 is refused, as is a five-digit number above the range such as 70000.
    return value >= 1 && value <= 65535;
}

// Stricter than readFlag: true, false and numbers equal to 0 or 1 are taken, so 1.0 is true, while
// 0.5, 2 and the text "1" give nullopt.
std::optional<bool> parseUiSwitchValue(const Var& value) {
    if (value.isEmpty()) return std::nullopt;
    if (value.type() == typeid(bool)) return value.extract<bool>();
    if (value.isNumeric()) {
        double d = value.convert<double>();
        if (d == 0.0) return false;
        if (d == 1.0) return true;
    }
    return std::nullopt;
}

// Gives a camera a name that no other in `usedLower` has, ignoring the case of ASCII letters. With
// "cam" taken, "Cam" becomes "Cam (2)", and the next "CAM" becomes "CAM (3)".
std::string uniqueCameraName(const Object& element, const std::string& fallbackName,
                             std::set<std::string>& usedLower, std::map<std::string, std::string>& renames) {
    const std::string id = trimAscii(readText(element, "id", ""));
    std::string name = trimAscii(readText(element, "name", ""));
    // The id stands in for a missing or blank name, and the fallback name is used only when there
    // is neither.
    if (name.empty()) name = id.empty() ? fallbackName : id;
    std::string candidate = name;
    // Each try starts again from the plain name, so the suffixes do not pile up. The loop ends
    // because the set is finite.
    for (int k = 2; usedLower.count(lowerAscii(candidate)) != 0; ++k)
        candidate = name + " (" + std::to_string(k) + ")";
    usedLower.insert(lowerAscii(candidate));
    // Recorded only when the id differs from the final name, suffix included: id "cam1" with the
    // name "Desk" gives cam1 -> Desk. If two cameras share an id, the later one wins.
    if (!id.empty() && id != candidate) renames[id] = candidate;
    return candidate;
}

// Makes sure that the director's wide perspective exists, and then makes the director's wide
// members agree with it.
void ensureWidePerspective(Settings& s) {
    DirectorSettings& d = s.director;
    // Returns a pointer into s.channels, which is valid only until the vector is changed.
    auto find = [&](const std::string& id) {
        for (auto& p : s.channels)
            if (p.id == id) return &p;
        return static_cast<Perspective*>(nullptr);
    };
    Perspective* wide = find(d.widePerspectiveId);
    // An id that matches no perspective falls back to the one called "wide"; only when that is
    // missing too is a new one made.
    if (!wide) wide = find("wide");
    if (!wide) {
        Perspective p;
        p.id = "wide";
        p.name = "Studio Wide";
        // The director's members supply the values for the new perspective, so they must not be
        // overwritten before this point.
        p.targetCameraId = d.wideCameraId.empty() ? "wide" : d.wideCameraId;
        p.targetInput = d.wideInput;
        p.targetScene = d.wideScene;
        s.channels.insert(s.channels.begin(), std::move(p));
        // Taken from the vector after the insertion, because `p` has been moved from and insertion
        // may move the elements.
        wide = &s.channels.front();
    }
    // From here on the perspective wins over the director group: with wideInput 4 there and
    // targetInput 1 in the perspective, the director ends up with 1.
    d.widePerspectiveId = wide->id;
    d.wideCameraId = wide->id;
    d.wideInput = wide->targetInput;
    d.wideScene = wide->targetScene;
}

// ---- The two public operations -----------------------------------------------------------------------

SettingsReading readSettingsDocument(std::string_view text, const Settings& current,
                                     SettingsReading::Mode mode, const DataProtection& secrets) {
    SettingsReading result;
    // Writes into result.messages directly, so the messages survive when an exception ends the
    // reading.
    Reading reading(mode, secrets, result.messages);
    try {
        // Faults in the text itself end up in the handlers below, in both modes; being lenient
        // applies to single members and not to broken JSON.
        Object::Ptr root = parseJsonObject(text);
        result.settings = readDocument(reading, *root, current, result.stored, result.clearedSecrets);
    } catch (const Refusal& refusal) {
        // Refusal does not derive from std::exception and so needs its own handler. It was logged
        // before it was thrown and is not logged again.
        result.refusal = refusal.text;
    } catch (const Poco::Exception& e) {
        reading.log(Poco::Message::PRIO_ERROR,
                    "JSON parse error in settings: " + safeLogText(e.displayText()));
        // Takes the line just logged, so the refusal and the message read the same.
        result.refusal = result.messages.back().text;
    } catch (const std::exception& e) {
        reading.log(Poco::Message::PRIO_ERROR,
                    "Standard exception in settings parse: " + safeLogText(e.what()));
        result.refusal = result.messages.back().text;
    }
    // Settings and refusal exclude each other: with a refusal nothing is to be applied and no
    // secret counts as cleared. The messages stay, as they explain why.
    if (!result.refusal.empty()) {
        result.settings.reset();
        result.clearedSecrets.clear();
    }
    return result;
}

// Writes every group in full, defaults included. The caller must look at `failure` before using
// `text`, which is filled in either way, and keep `written` as the record of what the file holds
// once it is saved.
SettingsText writeSettingsDocument(const Settings& s, const DataProtection& secrets,
                                   const StoredSecrets& stored) {
    SettingsText out;
    // Poco's Object sorts its members by name unless told to keep the order of insertion, so the
    // file's layout stays the same whatever the order of the calls below.
    Object::Ptr root = new Object();

    Object::Ptr bs = new Object();
    bs->set("enabled", s.brightsign.enabled);
    bs->set("executeAtPreview", s.brightsign.executeAtPreview);
    bs->set("ip", s.brightsign.ip);
    bs->set("port", static_cast<int>(s.brightsign.port));
    root->set("brightsign", bs);

    Array::Ptr channels = new Array();
    for (const auto& p : s.channels) {
        Object::Ptr c = new Object();
        c->set("brightsignCommand", p.brightsignCommand);
        c->set("dhdFaderId", p.dhdFaderId);
        c->set("dhdSourceId", p.dhdSourceId);
        c->set("enabled", p.enabled);
        c->set("id", p.id);
        c->set("name", p.name);
        c->set("obsAudioSource", p.obsAudioSource);
        c->set("priority", p.priority);
        c->set("ptzCameraId", p.ptzCameraId);
        c->set("ptzPreset", p.ptzPreset);
        // The same rule as in readPerspectives, applied again for settings that did not come from
        // a document.
        c->set("targetCameraId", p.targetCameraId.empty() ? p.id : p.targetCameraId);
        c->set("targetInput", p.targetInput);
        c->set("targetScene", p.targetScene);
        channels->add(c);
    }
    root->set("channels", channels);

    Object::Ptr dhd = new Object();
    dhd->set("enabled", s.dhd.enabled);
    dhd->set("host", s.dhd.host);
    dhd->set("port", static_cast<int>(s.dhd.port));
    // `stored` describes the text now in the file, and out.written receives what this document
    // would put there.
    dhd->set("token", protectedText(s.dhd.token, kDhdTokenMember, secrets, stored.dhdToken,
                                    out.written.dhdToken, out));
    dhd->set("useFaderStates", s.dhd.useFaderStates);
    root->set("dhd", dhd);

    const DirectorSettings& d = s.director;
    Object::Ptr director = new Object();
    director->set("attackMs", d.attackMs);
    director->set("crossGateRejectionDb", d.crossGateRejectionDb);
    director->set("discussionHoldMs", d.discussionHoldMs);
    director->set("gateCloseThresholdDb", d.gateCloseThresholdDb);
    director->set("gateOpenThresholdDb", d.gateOpenThresholdDb);
    director->set("maxShotDurationMs", d.maxShotDurationMs);
    director->set("minShotDurationMs", d.minShotDurationMs);
    // Written for the lenient reading at the next start; a strict reading of the same document
    // ignores it.
    director->set("mode", d.mode);
    director->set("musicCameraId", d.musicCameraId);
    director->set("pacing", d.pacing);
    director->set("pgmStreamUrl", d.pgmStreamUrl);
    director->set("pvwStreamUrl", d.pvwStreamUrl);
    director->set("releaseMs", d.releaseMs);
    director->set("silenceHoldMs", d.silenceHoldMs);
    director->set("wideCameraId", d.wideCameraId);
    director->set("wideInput", d.wideInput);
    director->set("widePerspectiveId", d.widePerspectiveId);
    director->set("wideScene", d.wideScene);
    root->set("director", director);

    root->set("httpPort", static_cast<int>(s.httpPort));

    Array::Ptr obsbot = new Array();
    for (const auto& c : s.obsbotCameras) {
        Object::Ptr o = new Object();
        o->set("deviceIndex", c.deviceIndex);
        o->set("enabled", c.enabled);
        o->set("ip", c.ip);
        o->set("model", c.model);
        o->set("name", c.name);
        o->set("port", static_cast<int>(c.port));
        o->set("transport", c.transport);
        obsbot->add(o);
    }
    root->set("obsbotCameras", obsbot);

    Object::Ptr osc = new Object();
    osc->set("enabled", s.osc.enabled);
    osc->set("port", static_cast<int>(s.osc.port));
    osc->set("targets", textArray(s.osc.targets));
    root->set("osc", osc);

    Array::Ptr ptz = new Array();
    for (const auto& c : s.ptzCameras) {
        Object::Ptr o = new Object();
        o->set("ip", c.ip);
        o->set("name", c.name);
        o->set("port", static_cast<int>(c.port));
        ptz->add(o);
    }
    root->set("ptzCameras", ptz);

    Object::Ptr remote = new Object();
    remote->set("allow", textArray(s.remoteAllow));
    root->set("remote", remote);

    Object::Ptr sw = new Object();
    sw->set("activeType", s.switcher.activeType);
    sw->set("obsHost", s.switcher.obsHost);
    sw->set("obsPassword", protectedText(s.switcher.obsPassword, kObsPasswordMember, secrets,
                                         stored.obsPassword, out.written.obsPassword, out));
    sw->set("obsPort", static_cast<int>(s.switcher.obsPort));
    root->set("switcher", sw);

    Object::Ptr ui = new Object();
    ui->set("showKebabRemote", s.ui.showKebabRemote);
    // Goes through the same table as readUi, so a switch added to kUiSwitchDefs is read and
    // written without a change here.
    for (const auto& def : kUiSwitchDefs)
        ui->set(std::string(def.name), s.ui.*def.flag);
    root->set("ui", ui);

    root->set("uiLocale", s.uiLocale);

    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(root, text, 2, -1, Poco::JSON_WRAP_STRINGS);
    out.text = text.str();
    return out;
}

}  // namespace lumastra
