// OscServer's control vocabulary: what each address of an admitted controller's message does.
// Runs on the receive thread, one message at a time; the director and the settings store are
// called without any OSC lock held. Refusals are throttled warnings; OSC answers no error.

#include "osc/OscAddressSpace.h"

#include "core/BuildInfo.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "osc/OscServer.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cmath>

namespace lumastra {

namespace {

// The prefixes end in a slash, so a bare "/camera" does not match and the text left after the
// prefix begins directly with the index or the switch name.
constexpr std::string_view kPerspectivePrefix = "/perspective/";
constexpr std::string_view kCameraPrefix = "/camera/";
constexpr std::string_view kUiPrefix = "/ui/";

// rfind from position 0 can match only at the very start, so a miss does not search the rest of
// the address.
bool startsWith(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Needed beside oscNumericValue, which gives 0 for a String: without this test "/record" with a
// text would count as a numeric 0 and stop the recording.
bool firstIsString(const OscMessage& message) {
    return !message.arguments.empty() && message.arguments.front().kind == OscArgumentKind::String;
}

// Changes A to Z only and leaves other bytes alone, so the result does not depend on the locale
// and UTF-8 text stays intact.
std::string lowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// An Int 0 or a False does not trigger, so a button that sends 1 on press and 0 on release acts
// once. The String test must come before the numeric one, because oscNumericValue gives 0 for
// text.
bool oscMessageTriggers(const OscMessage& message) {
    if (message.arguments.empty()) return true;
    const OscArgument& first = message.arguments.front();
    if (first.kind == OscArgumentKind::String) return true;
    return oscNumericValue(first) != 0.0;  // NaN is not zero
}

// Writes n and rest only on success. "3/level/db" gives n = 3 and rest "level/db"; "3" and "3/"
// both give an empty rest; "0", "03" and "12345" are refused. Callers rely on n being at least 1
// when they index with n - 1.
bool parseOscIndex(std::string_view text, int& n, std::string& rest) {
    const std::size_t slash = text.find('/');
    // Without a slash the length is npos, and substr then takes the whole text.
    const std::string_view index = text.substr(0, slash);
    // At most 4 digits: an index from the network is never long enough to overflow.
    if (index.empty() || index.size() > 4 || index.front() == '0') return false;
    int value = 0;
    for (char c : index) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    n = value;
    rest = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
    return true;
}

OscMessage oscInfoMessage() {
    return OscMessage{"/info",
                      {makeOscString(std::string(buildinfo::kServiceName)),
                       makeOscString(std::string(buildinfo::kVersion))}};
}

// Runs the messages in order and collects their answers, which leave together after the last one.
// Both answer lists are emptied first, so repeats are suppressed within one datagram only and
// nothing is left over from a datagram that failed.
void OscServer::handleDatagram(const std::vector<OscMessage>& messages, const Poco::Net::SocketAddress& sender) {
    sentAnswers_.clear();
    pendingAnswers_.clear();
    const Clock::time_point start = now_();
    std::size_t handled = 0;
    try {
        for (const auto& message : messages) {
            // The budget is checked between messages, so a slow one is not interrupted. The
            // handled > 0 test lets the first message run whatever the clock says.
            if (handled > 0 && now_() - start >= kDatagramBudget) break;
            dispatch(message, sender);
            ++handled;
        }
    } catch (...) {
        sendMessages(sender, pendingAnswers_);  // what was answered before the failure still goes
        throw;
    }
    sendMessages(sender, pendingAnswers_);
    if (handled < messages.size())
        throttledWarning("OSC: datagram from " + sender.toString() + " cut short after " +
                         std::to_string(kDatagramBudget.count()) +
                         " ms: " + std::to_string(messages.size() - handled) + " of its " +
                         std::to_string(messages.size()) + " messages dropped");
}

void OscServer::handleMessage(const OscMessage& message, const Poco::Net::SocketAddress& sender) {
    handleDatagram({message}, sender);
}

// Remembers the latest message per address and says whether this one differs from it. Answers 1,
// 1, 0, 1 for one address give true, false, true, true: a repeated query is answered once, but a
// value changed by a message in between is reported again.
bool OscServer::freshAnswer(const OscMessage& message) {
    const auto sent = std::find_if(sentAnswers_.begin(), sentAnswers_.end(),
                                   [&](const OscMessage& m) { return m.address == message.address; });
    if (sent == sentAnswers_.end()) {
        sentAnswers_.push_back(message);
        return true;
    }
    if (std::equal(sent->arguments.begin(), sent->arguments.end(), message.arguments.begin(),
                   message.arguments.end(), oscArgumentsEqual))
        return false;
    sent->arguments = message.arguments;
    return true;
}

void OscServer::answer(const OscMessage& message) {
    if (freshAnswer(message)) pendingAnswers_.push_back(message);
}

// Tries the exact addresses first, then the indexed ones; a "/perspective/" or "/camera/" address
// with a malformed index falls through to the warning at the end. The check for the director and
// the settings store comes first because the handlers called from here use both pointers without
// testing them.
void OscServer::dispatch(const OscMessage& message, const Poco::Net::SocketAddress& sender) {
    if (!director_ || !settings_) return;
    const std::string& address = message.address;

    if (address == "/go") {
        if (oscMessageTriggers(message)) director_->takePreview();
        return;
    }
    if (address == "/mode" || address == "/pacing") {
        handleModeOrPacing(message, address == "/mode");
        return;
    }
    // The word is part of the address here, so the argument only decides whether to act:
    // "/pacing/fast" with 0 changes nothing.
    for (const auto& row : kOscModePacingTable) {
        if (address != row.address) continue;
        if (oscMessageTriggers(message)) setModeOrPacing(std::string(row.value), row.isMode);
        return;
    }
    if (address == "/record" || address == "/record/start" || address == "/record/stop" ||
        address == "/record/toggle") {
        handleRecordAddress(message);
        return;
    }
    if (startsWith(address, kUiPrefix)) {
        handleUiAddress(address.substr(kUiPrefix.size()), message, sender);
        return;
    }
    if (address == "/info") {
        answer(infoAnswer_);
        return;
    }
    if (address == "/refresh") {
        // Asked once or a thousand times in one datagram: one list, and one look at the list. The
        // list is read when it is sent, so it is never stale.
        static const OscMessage query{"/refresh", {}};
        // The trigger test comes first: a "/refresh" with 0 must not be remembered by freshAnswer,
        // or it would suppress a real one later in the same datagram.
        if (oscMessageTriggers(message) && freshAnswer(query)) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            pendingRefresh_.insert(sender);
        }
        return;
    }
    if (address == "/subscribe") return subscribe(message, sender, OscSubscriptionKind::State);
    if (address == "/subscribe/meters") return subscribe(message, sender, OscSubscriptionKind::Meters);
    if (address == "/unsubscribe") return unsubscribe(message, sender);

    int n = 0;
    std::string rest;
    if (startsWith(address, kPerspectivePrefix) &&
        parseOscIndex(std::string_view(address).substr(kPerspectivePrefix.size()), n, rest)) {
        handlePerspectiveAddress(n, rest, message);
        return;
    }
    if (startsWith(address, kCameraPrefix) &&
        parseOscIndex(std::string_view(address).substr(kCameraPrefix.size()), n, rest)) {
        handleCameraAddress(n, rest, message);
        return;
    }
    throttledWarning("OSC: unknown address " + safeLogText(address));
}

// Without an argument this is a query, answered under the address it came in on; a String sets the
// value, in upper or lower case.
void OscServer::handleModeOrPacing(const OscMessage& message, bool isMode) {
    if (message.arguments.empty()) {
        const DirectorSnapshot snapshot = director_->snapshot();
        answer(makeOscMessage(message.address, makeOscString(isMode ? snapshot.mode : snapshot.pacing)));
        return;
    }
    if (!firstIsString(message)) {
        throttledWarning("OSC: " + message.address + " takes a string");
        return;
    }
    setModeOrPacing(lowerAscii(message.arguments.front().text), isMode);
}

// The director reports through its return value whether there is anything to follow up; only then
// does settingsChanged decide between saving now and saving later.
void OscServer::setModeOrPacing(const std::string& word, bool isMode) {
    constexpr auto byWindow = DirectorEngine::SettingsWrite::ByCaller;
    if (isMode ? director_->setMode(word, byWindow) : director_->setPacing(word, byWindow)) settingsChanged();
}

// Inside the save window the switch is only changed and a save is marked as pending. Outside it
// setUiSwitch is used, and any result but Unchanged opens a new window, so a burst of switch
// messages does not cause one save each.
void OscServer::setUiSwitch(const UiSwitchDef& def, bool value, const std::string& who) {
    if (saveWindowOpen()) {
        if (settings_->changeUiSwitch(def, value, who)) savePending_ = true;
        return;
    }
    if (settings_->setUiSwitch(def, value, who) != UiSwitchResult::Unchanged) lastSave_ = now_();
}

// lastSave_ is empty until the first save, which leaves the window closed, so the first change is
// not delayed.
bool OscServer::saveWindowOpen() const {
    return lastSave_ && now_() - *lastSave_ < kSaveWindow;
}

void OscServer::settingsChanged() {
    // A change that changes nothing ("/mode manual" while manual) writes nothing.
    if (!settings_->hasUnsavedChanges()) return;
    if (saveWindowOpen()) {
        savePending_ = true;
        return;
    }
    saveSettingsNow();
}

// Completes what a change inside the window left pending. It has to be called repeatedly from
// outside the message handlers, since the last change of a burst may be followed by no further
// message.
void OscServer::saveSettingsWhenDue() {
    if (savePending_ && !saveWindowOpen()) saveSettingsNow();
}

// The flag and the time are set before the write, so a failed save also opens the window and is
// not repeated until another change asks for one.
void OscServer::saveSettingsNow() {
    savePending_ = false;
    lastSave_ = now_();
    // The store logs a failure; memory keeps the change, as a mode set through the web API does.
    if (settings_) settings_->saveChanges();
}

void OscServer::handleRecordAddress(const OscMessage& message) {
    const std::string& address = message.address;
    if (address == "/record") {
        if (message.arguments.empty()) {
            answer(makeOscMessage("/record", makeOscInt(director_->isRecording() ? 1 : 0)));
        } else if (firstIsString(message)) {
            throttledWarning("OSC: /record takes 1 or 0");
        } else {
            // Any number but 0 starts the recording, True and NaN included; False counts as 0 and
            // stops it.
            queueRecording(oscNumericValue(message.arguments.front()) == 0.0 ? RecordingCommand::Stop
                                                                             : RecordingCommand::Start);
        }
        return;
    }
    if (!oscMessageTriggers(message)) return;
    if (address == "/record/start") {
        queueRecording(RecordingCommand::Start);
    } else if (address == "/record/stop") {
        queueRecording(RecordingCommand::Stop);
    } else {
        queueRecording(RecordingCommand::Toggle);
    }
}

// Hands the command to recordingLoop, so the receive thread does not wait for the director to
// start or stop a recording. The inner block releases queueMutex_ before the warning is logged.
void OscServer::queueRecording(RecordingCommand command) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (recordingQueue_.size() < kOscRecordingQueueLimit) {
            recordingQueue_.push_back(command);
            queueCondition_.notify_one();
            return;
        }
    }
    throttledWarning("OSC: /record ignored -- " + std::to_string(kOscRecordingQueueLimit) +
                     " recording commands are waiting already");
}

// Takes one command at a time, in the order of arrival. Once running_ is false the loop ends, and
// commands still in the queue are not carried out.
void OscServer::recordingLoop() {
    std::unique_lock<std::mutex> lock(queueMutex_);
    while (running_) {
        queueCondition_.wait(lock, [this] { return !recordingQueue_.empty() || !running_; });
        if (!running_) break;
        const RecordingCommand command = recordingQueue_.front();
        recordingQueue_.pop_front();
        // The lock is released while the command runs; otherwise queueRecording would block the
        // receive thread for as long as the director takes.
        lock.unlock();
        carryOut(command);
        lock.lock();
    }
}

// Catches everything, because an exception leaving the recording thread's function would terminate
// the process.
void OscServer::carryOut(RecordingCommand command) {
    try {
        std::string error;  // the director logs every outcome itself
        switch (command) {
            case RecordingCommand::Start:
                director_->setRecording(true, &error);
                break;
            case RecordingCommand::Stop:
                director_->setRecording(false, &error);
                break;
            case RecordingCommand::Toggle:
                // The state is read when the command runs, not when it was queued, so two waiting
                // toggles each see the result of what ran before them.
                director_->setRecording(!director_->isRecording(), &error);
                break;
        }
    } catch (const std::exception& e) {
        throttledWarning("OSC: /record failed: " + safeExceptionText(e));
    } catch (...) {
        throttledWarning("OSC: /record failed: unknown exception");
    }
}

// Handles a switch name with an optional "/on", "/off" or "/toggle". Without a suffix the argument
// is the value, or its absence a query; with one the argument only decides whether to act. A
// trailing slash alone gives an empty suffix and is refused as unknown.
void OscServer::handleUiAddress(const std::string& rest, const OscMessage& message,
                                const Poco::Net::SocketAddress& sender) {
    const std::size_t slash = rest.find('/');
    const std::string name = rest.substr(0, slash);
    const bool hasSuffix = slash != std::string::npos;
    const std::string suffix = hasSuffix ? rest.substr(slash + 1) : std::string();
    const UiSwitchDef* def = findUiSwitch(name);
    if (!def || (hasSuffix && suffix != "on" && suffix != "off" && suffix != "toggle")) {
        throttledWarning("OSC: unknown address " + safeLogText(message.address));
        return;
    }
    const bool current = settings_->uiSwitches().*(def->flag);
    bool value = current;
    if (!hasSuffix) {
        if (message.arguments.empty()) {
            answer(makeOscMessage(message.address, makeOscInt(current ? 1 : 0)));
            return;
        }
        const double number = oscNumericValue(message.arguments.front());
        // Only exactly 1 or 0 is accepted, with True and False counting as such; 0.5 and NaN fail
        // both comparisons. The String test is needed because text has the numeric value 0.
        if (firstIsString(message) || (number != 1.0 && number != 0.0)) {
            throttledWarning("OSC: " + message.address + " takes 1 or 0");
            return;
        }
        value = number == 1.0;
    } else {
        if (!oscMessageTriggers(message)) return;
        value = suffix == "on" ? true : suffix == "off" ? false : !current;
    }
    setUiSwitch(*def, value, "OSC " + sender.toString());
}

// n counts from 1 in the order of the settings' perspective list. "take" and "preview" use that
// list, while the queries read the director's snapshot.
void OscServer::handlePerspectiveAddress(int n, const std::string& rest, const OscMessage& message) {
    const std::vector<Perspective> perspectives = settings_->perspectives();
    if (static_cast<std::size_t>(n) > perspectives.size()) {
        throttledWarning("OSC: there is no perspective " + std::to_string(n));
        return;
    }
    const Perspective& perspective = perspectives[static_cast<std::size_t>(n) - 1];
    if (rest == "take") {
        if (oscMessageTriggers(message))
            director_->manualTake(perspective.id, perspective.targetInput, perspective.targetScene);
        return;
    }
    if (rest == "preview") {
        if (oscMessageTriggers(message)) director_->manualPreview(perspective.id, "", 0, "");
        return;
    }
    if (rest != "name" && rest != "tally" && rest != "cued" && rest != "speaking" && rest != "level/db") {
        throttledWarning("OSC: unknown address " + safeLogText(message.address));
        return;
    }
    if (!message.arguments.empty()) return;  // a query carries no argument
    const DirectorSnapshot snapshot = director_->snapshot();
    // The snapshot is a separate reading and may hold fewer perspectives than the settings list
    // checked above, so its size is tested again before indexing.
    if (snapshot.perspectives.size() < static_cast<std::size_t>(n)) return;
    const PerspectiveView& view = snapshot.perspectives[static_cast<std::size_t>(n) - 1];
    OscArgument value;
    if (rest == "name") {
        value = makeOscString(view.name);
    } else if (rest == "tally") {
        value = makeOscInt(view.onAir ? 1 : 0);
    } else if (rest == "cued") {
        value = makeOscInt(view.cued ? 1 : 0);
    } else if (rest == "speaking") {
        value = makeOscInt(view.speaking ? 1 : 0);
    } else {
        value = makeOscFloat(oscLevelValue(view.levelDb));
    }
    answer(makeOscMessage(message.address, std::move(value)));
}

// Cameras are numbered through both lists, PTZ first: with two PTZ and three OBSBOT cameras, 3 is
// the first OBSBOT. Adding a PTZ camera therefore shifts the numbers of all OBSBOT cameras.
void OscServer::handleCameraAddress(int n, const std::string& rest, const OscMessage& message) {
    if (rest != "preset") {
        throttledWarning("OSC: unknown address " + safeLogText(message.address));
        return;
    }
    if (message.arguments.empty() || firstIsString(message)) return;
    const double number = oscNumericValue(message.arguments.front());
    // Written as a negated range so that NaN, which fails every comparison, is refused. The range
    // is checked before truncation: 1.9 recalls preset 1, while 0.9 and 255.5 are ignored.
    if (!(number >= 1.0 && number <= 255.0)) return;  // NaN included
    const int preset = static_cast<int>(std::trunc(number));

    std::vector<std::string> cameras;
    for (const auto& camera : settings_->ptzCameras())
        cameras.push_back(camera.name);
    for (const auto& camera : settings_->obsbotCameras())
        cameras.push_back(camera.name);
    if (static_cast<std::size_t>(n) > cameras.size()) {
        throttledWarning("OSC: there is no camera " + std::to_string(n));
        return;
    }
    director_->recallPtzPreset(cameras[static_cast<std::size_t>(n) - 1], preset);
}

}  // namespace lumastra
