#pragma once

// The link to OBS Studio over obs-websocket version 5: one client thread keeps the connection,
// mirrors the program and preview scenes, the scene list, studio mode, the recording state and the
// audio inputs, and completes the requests that callers on other threads wait for. A connection
// that goes quiet must answer a check, or it is taken as lost: a hung OBS keeps its socket open.
//
// The class is split by concern: ObsSwitcher.cpp (members, accessors, support functions),
// ObsSession.cpp (client thread, handshake, receive loop, events and responses), ObsRequests.cpp
// (sending and waiting), ObsMixer.cpp (cut, preview, recording, refreshes), ObsAudio.cpp (audio
// inputs and meters).

#include "core/LogThrottle.h"
#include "devices/Switcher.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Poco {
class Logger;
}
namespace Poco::Net {
class WebSocket;
}

namespace lumastra {

class AbortableAttemptSocketImpl;

// The obs-websocket version 5 authentication string.
std::string obsAuthString(const std::string& password, const std::string& salt, const std::string& challenge);
// SHA-256 of the bytes, in standard Base64 without line breaks.
std::string sha256Base64(const std::string& bytes);

class ObsSwitcher : public ISwitcher {
public:
    using Clock = std::chrono::steady_clock;

    // Fixed durations of the link. The defaults are the production values; tests shorten them.
    struct Timing {
        // After a failed attempt or a lost connection. Short enough that a mixer that comes back
        // (a hung OBS that runs again) is shown connected within 2 s.
        std::chrono::milliseconds reconnectPause{1000};
        std::chrono::milliseconds sessionTimeout{3000};  // connect, send and upgrade of an attempt
        std::chrono::milliseconds quietInterval{1000};   // longest wait for a message before looking up
        std::chrono::milliseconds stallTimeout{3000};    // a frame that stops half-way ends the connection
        // A connection that stays closed-looking but open (a hung OBS, a pulled cable) must prove
        // it is alive: after this long without any message, a request OBS always answers is sent...
        std::chrono::milliseconds livenessQuiet{2000};
        // ...and when nothing at all arrives within this long after it, the connection is lost.
        std::chrono::milliseconds livenessWait{2000};
        std::chrono::milliseconds refreshUnit{1000};    // refresh gaps are 1, 2, 4, 8, then 10 units
        std::chrono::milliseconds warnThrottle{60000};  // the same warning at most once per this
        std::chrono::milliseconds logWindow{10000};     // lines of events OBS can repeat at will
        std::chrono::milliseconds cutWait{1000};
        std::chrono::milliseconds listWait{1500};
        std::chrono::milliseconds startRecordWait{5000};
        std::chrono::milliseconds stopRecordWait{15000};
        std::chrono::milliseconds recordStatusWait{1000};
        std::chrono::milliseconds studioModeWait{1000};  // for studio mode to be on before a preview
        // Steady clock for every duration above (the waits of requests and of the socket included),
        // throttling, meter ages and the refresh timer; null means Clock::now.
        std::function<Clock::time_point()> clock;
    };

    ObsSwitcher(std::string host, std::uint16_t port, std::string password);
    ObsSwitcher(std::string host, std::uint16_t port, std::string password, Timing timing);
    ~ObsSwitcher() override;
    ObsSwitcher(const ObsSwitcher&) = delete;
    ObsSwitcher& operator=(const ObsSwitcher&) = delete;

    std::string kind() const override;
    std::string displayName() const override;
    bool start() override;
    void stop() override;
    bool isConnected() const override;
    int connectionState() const override;
    bool cutToInput(int input) override;
    bool cutToScene(const std::string& scene) override;
    bool previewInput(int input) override;
    bool previewSceneWithStudioMode(const std::string& scene) override;
    bool previewSceneIfStudioMode(const std::string& scene) override;
    bool triggerTransition() override;
    std::string currentProgramScene() const override;
    std::string currentPreviewScene() const override;
    std::vector<std::string> sceneList() const override;
    SceneState sceneState() const override;
    std::uint64_t connectionGeneration() const override;
    std::string lastError() const override;
    bool refreshSceneList() override;
    std::string lastConnectError() const override;
    RecordState recordState() const override;
    bool setRecording(bool on) override;
    bool audioInput(const std::string& name, AudioInputInfo& out) const override;
    std::vector<AudioInputInfo> audioInputs() const override;
    bool inputsKnown() const override;
    bool refreshInputs() override;

    // Applies one message from OBS as the client thread does after reading it. Public so that the
    // message handling can be measured and checked without a socket; while connected only the
    // client thread calls it.
    void handleMessage(const std::string& text);

private:
    struct ObsPendingRequest {
        bool done = false;
        bool ok = false;
        std::string error;
    };
    struct ObsInputState {
        bool audio = true;
        bool muteKnown = false;
        bool muted = false;
        bool volumeKnown = false;
        double volumeDb = 0.0;
        bool volumeQueried = false;
        bool muteQueried = false;
        double levelDb = -160.0;
        std::optional<Clock::time_point> lastMeterTime;
    };
    struct ObsInputQuery {
        char kind = 'v';
        std::string inputName;
    };
    struct Connection;

    // Session (ObsSession.cpp).
    void clientLoop();
    void runSession();
    std::unique_ptr<Connection> connect();
    void receiveLoop(Connection& connection);
    // The liveness check of the receive loop; false when the connection is to be taken as lost.
    bool checkLiveness();
    // Whether bytes wait on the connection (or it has ended), read by the receiving thread.
    bool somethingToRead();
    // Until when the receive loop may wait for the next message before it must look at its timers.
    // `refreshDue` is empty while nothing is missing.
    Clock::time_point nextLook(std::optional<Clock::time_point> refreshDue) const;
    void endConnection();
    void pause();
    // Asks again for what is still unknown once `due` has come; returns when the next refresh is
    // due, or nothing when all is known.
    std::optional<Clock::time_point> refreshMissing(int& refreshCount, Clock::time_point& due);
    void handleEvent(const std::string& type, const Poco::JSON::Object::Ptr& data);
    void handleResponse(const Poco::JSON::Object::Ptr& d);
    void setLastConnectError(const std::string& text);

    // Requests (ObsRequests.cpp).
    bool sendRaw(const std::string& id, const std::string& type, const Poco::JSON::Object::Ptr& data);
    bool sendRequest(const std::string& type, const Poco::JSON::Object::Ptr& data,
                     std::string* idOut = nullptr);
    bool request(const std::string& type, const Poco::JSON::Object::Ptr& data,
                 std::chrono::milliseconds timeout);
    // request() without touching lastErrorText: the reason of a failure goes to `reason`.
    bool exchange(const std::string& type, const Poco::JSON::Object::Ptr& data,
                  std::chrono::milliseconds timeout, std::string& reason);
    void setLastError(const std::string& text);

    // Mixer (ObsMixer.cpp).
    bool previewScene(const std::string& scene);

    // Audio model (ObsAudio.cpp).
    void applyInputList(const Poco::JSON::Array::Ptr& list);
    void applySpecialInputs(const Poco::JSON::Object::Ptr& data);
    void applyInputVolumeMeters(const Poco::JSON::Array::Ptr& list);
    void applyInputMuteChanged(const Poco::JSON::Object::Ptr& data);
    void applyInputVolumeChanged(const Poco::JSON::Object::Ptr& data);
    void applyInputQueryResponse(const std::string& id, bool ok, int code,
                                 const Poco::JSON::Object::Ptr& data);
    void queryInputStates(const std::vector<std::string>& names);
    void requeryMissingInputStates();
    bool inputsMissingState() const;
    std::vector<std::string> pickInputsToQuery();
    static AudioInputInfo makeAudioInputInfo(const std::string& name, bool special,
                                             const ObsInputState& state, Clock::time_point now);
    void handleInputsChanged(const std::string& eventType, const Poco::JSON::Object::Ptr& data);
    void clearAudioModel();

    // Support (ObsSwitcher.cpp).
    std::string nextRequestId();
    void warnThrottled(const std::string& text);
    void failAllPending(const std::string& reason);
    Clock::time_point now() const;

    const std::string host;
    const std::uint16_t port;
    const std::string password;
    const Timing timing;

    std::atomic<bool> running{false};
    std::atomic<int> linkState{0};
    std::mutex lifecycleMutex;
    std::thread clientThread;
    std::thread::id clientThreadId;

    std::mutex socketMutex;
    std::unique_ptr<Poco::Net::WebSocket> socket;

    mutable std::mutex textMutex;
    std::string programSceneName;
    std::string previewSceneName;
    std::vector<std::string> scenes;
    std::uint64_t requestCounter = 1;
    std::string lastErrorText;
    std::string lastConnectErrorText;

    std::atomic<bool> sceneListKnown{false};
    std::atomic<bool> programKnown{false};
    std::atomic<bool> previewKnown{false};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> recording{false};
    std::atomic<bool> recordKnown{false};

    mutable std::mutex audioMutex;
    std::map<std::string, ObsInputState> inputs;
    std::map<std::string, int> specialSlots;
    std::atomic<bool> inputListKnown{false};
    std::map<std::string, ObsInputQuery> inputQueries;  // client thread only
    // Inputs OBS reported removed and has not created again. For a moment after the removal OBS
    // still lists and meters the input; client thread only.
    std::set<std::string> removedInputs;

    std::map<std::string, Clock::time_point> warnTimes;  // client thread only
    // Liveness of the current connection, client thread only: messages read so far, the time of
    // the last one, and the check under way (the count of messages when it was sent).
    std::uint64_t receipts = 0;
    Clock::time_point lastReceipt{};
    std::optional<std::uint64_t> checkReceipts;
    Clock::time_point checkSentAt{};
    // A request went unanswered: the client thread checks the connection at once.
    std::atomic<bool> checkWanted{false};
    // An event said the list changed: it is read again when the refresh timer allows, so that a
    // peer sending such events in a loop gets no request per event. Client thread only.
    bool sceneListStale = false;
    bool inputListStale = false;
    LogThrottle sceneEvents;
    LogThrottle inputEvents;

    std::mutex pendingMutex;
    std::condition_variable pendingDone;
    std::map<std::string, ObsPendingRequest> pending;

    Poco::Logger& logger;
};

}  // namespace lumastra
