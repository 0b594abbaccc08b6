#pragma once

// The automatic camera director: follows every perspective's audio, decides every 50 ms which shot
// belongs on air and cuts the video mixer. One object, shared by the service host, the web API and
// the OSC control. It runs two threads: the director thread (one step every 50 ms on an absolute
// schedule) and the BrightSign worker. Every other operation runs on its caller's thread.
//
// Locks: switcherMutex_, stateMutex_ (re-entrant), warnMutex_ and brightSignMutex_ are never held
// together; whatever is needed under one is copied out before the next is taken.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/LogThrottle.h"
#include "core/Settings.h"
#include "devices/DhdModel.h"
#include "devices/PtzClient.h"
#include "devices/Switcher.h"
#include "director/DirectorTypes.h"
#include "director/TickLogic.h"

namespace Poco {
class Logger;
}

namespace lumastra {

class SettingsStore;
class EventBus;
class DhdClient;

// Whether the BrightSign player answers. Unknown until the first probe or command result, and
// again while no player is configured.
enum class BrightSignReachability : int32_t { Unknown = 0, Reachable = 1, Unreachable = 2 };

// The URL that carries a player command to the player at address:port (the port as passed).
// Relative commands go under "/api"; an absolute http or https command is taken unchanged when its
// host is the player's address, else refused. Empty when refused. Nothing is escaped.
std::string buildBrightSignUrl(const std::string& address, uint16_t port, const std::string& command);

// The PTZ camera clients by camera name (byte for byte).
using PtzClientMap = std::map<std::string, std::shared_ptr<IPtzClient>>;

class DirectorEngine {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Seams with production defaults.
    struct Options {
        // Every "now" of the director. Default: the steady clock.
        std::function<TimePoint()> now;
        // Builds the switcher that reloadSwitcher installs. Default: an ObsSwitcher for type "obs",
        // none for any other type.
        std::function<std::shared_ptr<ISwitcher>(const SwitcherConfig&)> makeSwitcher;
        // How long the BrightSign worker lets the player be without a probe or command.
        // Default: 5 s.
        std::optional<std::chrono::milliseconds> brightSignProbeInterval;
    };

    DirectorEngine(std::shared_ptr<SettingsStore> settings, std::shared_ptr<EventBus> bus,
                   std::shared_ptr<DhdClient> dhd, Options options = {});
    ~DirectorEngine();
    DirectorEngine(const DirectorEngine&) = delete;
    DirectorEngine& operator=(const DirectorEngine&) = delete;

    // Starts the BrightSign worker, then the director thread; does nothing when running. A thread
    // that cannot be created throws the system error and leaves the engine stopped.
    void start();
    // Joins both threads and stops the installed switcher, which stays installed. Idempotent.
    void stop();

    // Installs the video mixer (may be empty); the previous one is released, not stopped.
    void setSwitcher(std::shared_ptr<ISwitcher> switcher);
    // Builds and starts a new switcher when the switcher settings changed, then stops the old one.
    // Exceptions of the new switcher's construction or start reach the caller; the old one stays.
    void reloadSwitcher();
    // Takes the pacing from the settings (never the mode) and asks the BrightSign worker to probe.
    void reloadSettings();
    // Hands the DHD settings to the console link.
    void reconfigureDhd();

    // Carries a shot to air. False with the reason in *error when the mixer did not take it.
    bool executeCut(const std::string& cameraRef, int32_t input, const std::string& scene,
                    std::string_view shotType, const std::string& perspectiveId,
                    std::string* error = nullptr);

    // Rebuilds the PTZ camera clients from the camera settings (nothing is sent to a camera).
    void reloadPtzClients();
    // Sends the named camera to a preset. False when no client has that name (with a warning) or
    // the client could not send.
    bool recallPtzPreset(const std::string& cameraName, int preset);

    // Hands a perspective's player command to the BrightSign worker; never waits for the player.
    // Nothing happens unless the player is enabled and has an address. At most 16 commands wait;
    // a new one beyond them drops the oldest.
    void queueBrightSignCommand(const std::string& command);
    BrightSignReachability brightSignReachability() const;

    // A copy of the live state.
    DirectorState currentState() const;

    // ---- Operator operations (OperatorOperations.cpp); any thread ----
    // A take by hand: the shot as given, with the id of the perspective it names, if any.
    bool manualTake(const std::string& cameraRef, int32_t input, const std::string& scene,
                    std::string* error = nullptr);
    // Puts a shot into preview: filled from the perspective (by id, else by camera, else by scene),
    // sent to a connected mixer, PTZ preset and BrightSign command as configured. Always true; a
    // mixer that could not be reached is warned about at most every 30 s per reason.
    bool manualPreview(const std::string& perspectiveId, const std::string& cameraId, int32_t input,
                       const std::string& scene);
    // Takes the first cued perspective with its own input and scene; "nothing in preview" otherwise.
    bool takePreview(std::string* error = nullptr);
    // When an accepted mode or pacing reaches the settings file: at once, or when the caller saves
    // (SettingsStore::saveChanges), for a caller whose changes can come in floods (the OSC control).
    enum class SettingsWrite { Now, ByCaller };
    // Exactly "auto" or "manual"; in force at once and written to the settings file. *saved:
    // whether the file holds it (written now, or nothing to write because nothing changed).
    bool setMode(const std::string& mode, bool* saved = nullptr);
    bool setMode(const std::string& mode, SettingsWrite write);
    // Exactly "fast", "normal" or "relaxed"; as setMode.
    bool setPacing(const std::string& pacing, bool* saved = nullptr);
    bool setPacing(const std::string& pacing, SettingsWrite write);
    // Starts (true) or stops the mixer's recording; false with the reason in *error.
    bool setRecording(bool start, std::string* error = nullptr);
    // True only while a connected mixer reports a known, running recording.
    bool isRecording();
    // The mixer's scene names in its order, as last reported (also while disconnected).
    std::vector<std::string> switcherScenes();
    // The mixer's audio inputs, as last mirrored.
    std::vector<AudioInputInfo> switcherAudioInputs();
    bool switcherInputsKnown();
    // Ask the mixer for its lists again and wait for them; false with the reason in *error.
    bool refreshSwitcherInputs(std::string* error = nullptr);
    bool refreshSwitcherScenes(std::string* error = nullptr);

    // ---- Telemetry and snapshots (Telemetry.cpp); any thread ----
    // The telemetry event: one compact JSON object, keys in ascending byte order.
    std::string telemetryJson();
    // The state, tally, cue, speaking and level of every perspective, in settings order.
    DirectorSnapshot snapshot();

    // One pass of the director thread's loop body (step, cut, back-off) without the wait. The
    // director thread calls it every 50 ms; tests call it directly with the engine not started.
    void runStep();

private:
    // Director step (DirectorTick.cpp).
    CutDecision tick(int32_t dtMs);
    void followDhdChannels();
    std::optional<AudioReading> readAudio(const Perspective& p,
                                          const std::map<int, DhdSourceState>& sources) const;

    // A warning keyed by its reason: the same reason again only after 30 s; an empty reason re-arms it.
    struct WarnThrottle {
        std::string lastReason;
        TimePoint lastTime{};
    };
    void warnOnce(WarnThrottle& throttle, const std::string& message, const std::string& reason);

    // Cuts and the mixer's shots (CutExecution.cpp).
    void warnThrottled(const std::string& message, const std::string& reason);
    void takeOverSwitcherShots();

    // Operator operations (OperatorOperations.cpp).
    std::shared_ptr<ISwitcher> currentSwitcher();
    bool recordingFailed(bool start, const std::string& reason, std::string* error);
    bool refreshSwitcherList(std::string* error, bool (*refresh)(ISwitcher&));
    void warnPreviewNotSent(const std::string& message, const std::string& reason);
    bool applyMode(const std::string& mode, bool* saved, SettingsWrite write);
    bool applyPacing(const std::string& pacing, bool* saved, SettingsWrite write);
    // A cut's line ("Executed cut to", "Previewing channel") to write now: a cut by hand through
    // the line's throttle (an OSC sender can take as fast as it sends), the director's own cuts,
    // which its pacing spaces, as they are.
    std::optional<std::string> cutLine(const std::string& text, std::string_view shotType, LogThrottle& lines);

    // Threads (DirectorEngine.cpp).
    void run();
    // BrightSign worker (BrightSignCommands.cpp).
    void brightSignWorker();
    void probeBrightSign();
    void updateBrightSignReachability(uint32_t status, const std::string& error);
    // A thread of the engine and the sign that it has ended. A thread that cannot be joined is let
    // go, and the engine waits for its end before it is destroyed.
    struct Worker {
        std::thread thread;
        std::thread::id id;
        std::shared_future<void> done;
    };
    template <class Body>
    static Worker startWorker(Body body);
    void joinWorker(Worker& worker, const char* what);
    static void awaitLetGo(Worker& worker);
    TimePoint now() const { return now_(); }

    const std::shared_ptr<SettingsStore> settings_;
    const std::shared_ptr<EventBus> bus_;
    const std::shared_ptr<DhdClient> dhd_;
    const std::function<TimePoint()> now_;
    const std::function<std::shared_ptr<ISwitcher>(const SwitcherConfig&)> makeSwitcher_;
    const std::chrono::milliseconds brightSignProbeInterval_;

    std::mutex switcherMutex_;
    std::shared_ptr<ISwitcher> switcher_;
    SwitcherConfig switcherConfig_;
    bool switcherConfigKnown_ = false;
    // Raised with every switcher installed, so that the take-over tells a new switcher from the old
    // one even when the new object reuses the old one's address.
    uint64_t switcherSerial_ = 0;
    // Replaced whole by reloadPtzClients, never edited in place; callers copy a handle and call
    // the client after letting the mutex go.
    PtzClientMap ptzClients_;

    std::atomic<bool> running_{false};
    Worker directorThread_;

    mutable std::recursive_mutex stateMutex_;
    DirectorState state_;
    ChannelRuntimes channelRuntimes_;
    TimePoint shotStart_;
    ShotTimers timers_;  // silence, discussion and speaker-hold times
    std::string brightSignSentAtPreview_;

    // Director thread only.
    TimePoint nextCutAllowed_{};
    TimePoint lastDhdFollow_{};
    std::optional<TimePoint> loopPrevious_;
    uint64_t takeOverSerial_ = 0;  // 0: no switcher seen yet
    uint64_t generationSeen_ = 0;
    uint64_t generationTaken_ = 0;
    uint64_t cutsAtConnect_ = 0;
    uint64_t previewsAtConnect_ = 0;

    std::atomic<uint64_t> cutCount_{0};
    std::atomic<uint64_t> previewCount_{0};

    std::mutex warnMutex_;
    WarnThrottle cutWarn_;
    // The warning of previews that did not reach the mixer, throttled apart from the cuts' one.
    WarnThrottle previewWarn_;
    // Refused mode and pacing words: any client may send them as often as it likes.
    LogThrottle refusedWords_;
    // Recordings that could not be started or stopped: a controller may ask again and again.
    LogThrottle refusedRecordings_;
    // The operator's mode, pacing and preview lines: an OSC sender can repeat them as fast as it
    // sends datagrams, enough to rotate the whole log away. Each kind writes one line per window,
    // which tells how many of its kind were held back.
    LogThrottle modeLines_;
    LogThrottle pacingLines_;
    LogThrottle previewLines_;
    // Likewise takes with nothing cued, takes by hand and presets of cameras that have no client.
    LogThrottle nothingCuedLines_;
    LogThrottle manualCutLines_;
    LogThrottle manualPreviousLines_;
    LogThrottle unknownCameraLines_;

    Worker brightSignThread_;
    std::mutex brightSignMutex_;
    std::condition_variable brightSignWake_;
    std::deque<std::string> brightSignQueue_;
    bool brightSignStop_ = false;
    bool brightSignReprobe_ = false;
    std::atomic<int32_t> brightSignReachability_{0};

    Poco::Logger& logger_;
};

}  // namespace lumastra
