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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/Settings.h"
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

    // A copy of the live state.
    DirectorState currentState() const;

    // One pass of the director thread's loop body (step, cut, back-off) without the wait. The
    // director thread calls it every 50 ms; tests call it directly with the engine not started.
    void runStep();

private:
    // Director step (DirectorTick.cpp).
    CutDecision tick(int32_t dtMs);
    void followDhdChannels();
    std::optional<AudioReading> readAudio(const Perspective& p) const;

    // Cuts and the mixer's shots (CutExecution.cpp).
    void warnThrottled(const std::string& message, const std::string& reason);
    void takeOverSwitcherShots();

    // Threads (DirectorEngine.cpp).
    void run();
    void brightSignWorker();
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

    std::mutex switcherMutex_;
    std::shared_ptr<ISwitcher> switcher_;
    SwitcherConfig switcherConfig_;
    bool switcherConfigKnown_ = false;
    // Raised with every switcher installed, so that the take-over tells a new switcher from the old
    // one even when the new object reuses the old one's address.
    uint64_t switcherSerial_ = 0;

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
    std::string lastWarnReason_;
    TimePoint lastWarnTime_{};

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
