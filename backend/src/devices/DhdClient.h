#pragma once

// The link to the DHD audio console: while enabled, one client thread holds a WebSocket session
// to the console's JSON API at "/api/ws", logs in when a token is set, subscribes to the fader
// list and the source list of mixer 0, keeps the session alive, drops a silent console and
// connects again after a pause. What the console reports goes into the console model, which the
// director and the web API read through the operations below.

#include "core/LogThrottle.h"
#include "devices/DhdModel.h"

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Poco::Net {
class WebSocket;
}

namespace lumastra {

// The link's fixed durations. Tests shorten them; the service uses the defaults.
struct DhdTimings {
    std::chrono::milliseconds reconnectPause{3000};        // after a failed attempt or a lost session
    std::chrono::milliseconds loginTimeout{5000};          // login reply outstanding
    std::chrono::milliseconds silenceTimeout{8000};        // nothing received
    std::chrono::milliseconds keepAliveInterval{2000};     // "/general/_uptime" requests
    std::chrono::milliseconds errorRepeatInterval{60000};  // the same error text logged again
    std::chrono::milliseconds connectTimeout{3000};        // TCP connect and WebSocket handshake
    std::chrono::milliseconds frameStallTimeout{500};      // a frame that stops arriving midway
    std::chrono::milliseconds logWindow{10000};            // lines the console can repeat at will
    // The clock of that window; null means the steady clock.
    std::function<LogThrottle::Clock::time_point()> logClock;
    // The clock of every duration above but the log window (the socket's waits included); null
    // means the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// What handling one message from the console came to.
enum class DhdMessageResult {
    ignored = 0,
    loginAccepted = 1,
    replyHandled = 2,
    updateApplied = 3,
    refused = 4
};

class DhdClient {
public:
    DhdClient(std::string host, uint16_t port, std::string token, DhdTimings timings = {});
    ~DhdClient();
    DhdClient(const DhdClient&) = delete;
    DhdClient& operator=(const DhdClient&) = delete;

    // Starts the client thread unless it runs. Throws std::system_error when no thread can be made.
    void start();
    // Stops the client thread, waits for it and empties the model of a connected session.
    void stop();
    // Stops for good: reconfigure does nothing afterwards.
    void shutdown();
    // Takes new settings: nothing happens when they equal the current ones and `enabled` equals
    // the running state; otherwise the thread is stopped and, when enabled, started again.
    void reconfigure(const std::string& host, uint16_t port, const std::string& token, bool enabled);

    // The console has answered in the current session.
    bool isConnected() const { return connected_.load(); }

    // The console model (copies taken under the model lock).
    std::vector<DhdChannel> channels() const { return model_.channels(); }
    bool channelsReported() const { return model_.channelsReported(); }
    std::map<int, int> faders() const { return model_.faders(); }
    std::vector<DhdStrip> strips() const { return model_.strips(); }
    DhdSourceState sourceState(int sourceId) const { return model_.sourceState(sourceId); }
    std::map<int, DhdSourceState> sourceStates() const { return model_.sourceStates(); }
    DhdFader faderState(int fader) const { return model_.faderState(fader); }

    // Test injection of the web API.
    void mockFaderState(int fader, bool open, bool on) { model_.mockFaderState(fader, open, on); }
    void mockMeter(int fader, double meterDb) { model_.mockMeter(fader, meterDb); }
    void mockSource(int fader, int sourceId, const std::optional<std::string>& label) {
        model_.mockSource(fader, sourceId, label);
    }

    // A reply's outcome: "success" when present (a boolean; the texts "true", "True" and "1"; any
    // other value as a number not zero), else success unless the reply has "error". Throws the
    // library's conversion exceptions for a "success" that is none of these.
    static bool isSuccessReply(const Poco::JSON::Object& reply);
    // The keep-alive id after `id`: one more, or the first again after 1,000,000.
    static int nextKeepAliveId(int id);

private:
    void startLocked();
    void stopLocked();
    void clientLoop();
    void runSession();
    DhdMessageResult handleMessage(const std::string& text, bool loggedIn);
    void sendRequest(Poco::Net::WebSocket& ws, int msgId, const std::string& method, const std::string& path);
    void sendLogin(Poco::Net::WebSocket& ws);
    void subscribe(Poco::Net::WebSocket& ws);
    void reportError(const std::string& text);
    void clearModel();
    void pause();
    std::chrono::steady_clock::time_point now() const;

    std::string host_;
    uint16_t port_;
    std::string token_;
    const DhdTimings timings_;
    std::atomic<bool> running_{false};
    std::atomic<bool> connected_{false};
    bool shuttingDown_ = false;  // guarded by configLock_
    std::mutex configLock_;
    std::thread thread_;
    std::string lastError_;  // client thread only (reconfigure empties it while no thread runs)
    std::chrono::steady_clock::time_point lastErrorTime_{};
    Poco::Logger& logger_;
    LogThrottle parseErrors_;  // a console that sends malformed messages without end
    DhdModel model_;
};

}  // namespace lumastra
