/*
 * Holds the parts of the OBS client that run outside its receive loop: the password proof for the
 * handshake, construction and teardown, and getters that other threads can call. The getters send
 * nothing to OBS. They return what the client thread last mirrored from events and responses, with
 * texts copied under textMutex and flags read as atomics. Request ids, the clock, throttled
 * warnings and the failing of waiting requests are shared helpers for that thread.
 */
#include "devices/ObsSwitcher.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Logger.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/SHA2Engine.h>

#include <sstream>

namespace lumastra {

// The digest's 32 bytes become 44 characters ending in one "=". close() is needed before reading
// the text, as it writes the last, incomplete group.
std::string sha256Base64(const std::string& bytes) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(bytes);
    const auto& digest = engine.digest();
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
    encoder.close();
    return out.str();
}

// The inner hash enters the outer one as its Base64 text, not as raw digest bytes.
std::string obsAuthString(const std::string& password, const std::string& salt,
                          const std::string& challenge) {
    return sha256Base64(sha256Base64(password + salt) + challenge);
}

ObsSwitcher::ObsSwitcher(std::string host, std::uint16_t port, std::string password)
    : ObsSwitcher(std::move(host), port, std::move(password), Timing{}) {}

// The initialisers say this->timing because the plain name is the parameter, already moved from.
ObsSwitcher::ObsSwitcher(std::string host, std::uint16_t port, std::string password, Timing timing)
    : host(std::move(host)),
      port(port),
      password(std::move(password)),
      timing(std::move(timing)),
      sceneEvents(this->timing.logWindow, [this] { return now(); }),
      inputEvents(this->timing.logWindow, [this] { return now(); }),
      logger(Poco::Logger::get("ObsSwitcher")) {}

ObsSwitcher::~ObsSwitcher() {
    try {
        // Ends and joins the client thread while the members it uses still exist.
        stop();
    } catch (...) {
        // A destructor must not throw; stop already logs what it can.
    }
}

std::string ObsSwitcher::kind() const {
    return "obs";
}

std::string ObsSwitcher::displayName() const {
    return "OBS Studio (" + host + ":" + std::to_string(port) + ")";
}

bool ObsSwitcher::isConnected() const {
    return linkState.load() == 2;
}

// 0 is stopped or lost, 1 started, 2 identified, 3 a session ended by an exception.
int ObsSwitcher::connectionState() const {
    return linkState.load();
}

bool ObsSwitcher::cutToInput(int) {
    return false;
}

bool ObsSwitcher::previewInput(int) {
    return false;
}

std::string ObsSwitcher::currentProgramScene() const {
    std::lock_guard lock(textMutex);
    return programSceneName.empty() ? "None" : programSceneName;
}

std::string ObsSwitcher::currentPreviewScene() const {
    std::lock_guard lock(textMutex);
    return previewSceneName.empty() ? "None" : previewSceneName;
}

std::vector<std::string> ObsSwitcher::sceneList() const {
    std::lock_guard lock(textMutex);
    return scenes;
}

// The flags are read before the names because the client thread stores a name before raising its
// flag. A known but empty preview means studio mode is off.
SceneState ObsSwitcher::sceneState() const {
    SceneState state;
    const bool program = programKnown.load();
    const bool preview = previewKnown.load();
    state.known = program && preview;
    std::lock_guard lock(textMutex);
    state.program = programSceneName;
    state.preview = previewSceneName;
    return state;
}

std::uint64_t ObsSwitcher::connectionGeneration() const {
    return generation.load();
}

std::string ObsSwitcher::lastError() const {
    std::lock_guard lock(textMutex);
    return lastErrorText;
}

std::string ObsSwitcher::lastConnectError() const {
    std::lock_guard lock(textMutex);
    return lastConnectErrorText;
}

RecordState ObsSwitcher::recordState() const {
    RecordState state;
    state.known = recordKnown.load();
    state.recording = recording.load();
    return state;
}

bool ObsSwitcher::inputsKnown() const {
    return inputListKnown.load();
}

std::string ObsSwitcher::nextRequestId() {
    std::lock_guard lock(textMutex);
    return std::to_string(requestCounter++);
}

ObsSwitcher::Clock::time_point ObsSwitcher::now() const {
    return timing.clock ? timing.clock() : Clock::now();
}

// A suppressed repeat does not renew its time, so a constant fault is still logged once per
// interval. Clearing beyond 64 texts bounds the map, at the price of an early repeat.
void ObsSwitcher::warnThrottled(const std::string& text) {
    const auto t = now();
    if (const auto it = warnTimes.find(text); it != warnTimes.end() && t - it->second < timing.warnThrottle)
        return;
    logger.warning(text);
    if (warnTimes.size() > 64) warnTimes.clear();
    warnTimes[text] = t;
}

void ObsSwitcher::failAllPending(const std::string& reason) {
    {
        std::lock_guard lock(pendingMutex);
        for (auto& [id, entry] : pending) {
            // An answer that came first keeps its result.
            if (entry.done) continue;
            entry.done = true;
            entry.ok = false;
            entry.error = reason;
        }
    }
    pendingDone.notify_all();
}

}  // namespace lumastra
