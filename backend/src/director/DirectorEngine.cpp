// The director object: construction, start and stop of its two threads, the run loop, and the
// operations that install or reload the video mixer, reload the settings and reconfigure the
// console link.

#include "director/DirectorEngine.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "core/EventBus.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "devices/ObsSwitcher.h"

namespace lumastra {

namespace {

using namespace std::chrono_literals;

// Keeps the director's threads, mixer and settings hand-overs in order. start launches the
// BrightSign worker and then run, which calls runStep once a period; a step asks tick for a
// decision, passes a cut to executeCut and publishes telemetry. running_ ends the director loop,
// while brightSignStop_, guarded by brightSignMutex_, ends the worker. A Worker pairs a thread
// with a future, so that start and the destructor can still wait for a thread that had to be
// detached. Switchers are exchanged under switcherMutex_ but started and stopped outside it.
constexpr auto kPeriod = 50ms;
// After a failed cut no other is tried for this long; without it a mixer that refuses would be
// asked again at every step.
constexpr auto kCutBackOff = 1s;

// An empty result is valid: reloadSwitcher then installs no switcher, and tick reports the link as
// not configured.
std::shared_ptr<ISwitcher> makeProductionSwitcher(const SwitcherConfig& config) {
    if (config.activeType != "obs") return nullptr;
    return std::make_shared<ObsSwitcher>(config.obsHost, config.obsPort, config.obsPassword);
}

}  // namespace

// Members are initialised in the header's order, which puts now_ before the throttles; their
// lambdas reach it through now().
DirectorEngine::DirectorEngine(std::shared_ptr<SettingsStore> settings, std::shared_ptr<EventBus> bus,
                               std::shared_ptr<DhdClient> dhd, Options options)
    : settings_(std::move(settings)),
      bus_(std::move(bus)),
      dhd_(std::move(dhd)),
      now_(options.now ? std::move(options.now) : [] { return Clock::now(); }),
      makeSwitcher_(options.makeSwitcher ? std::move(options.makeSwitcher) : makeProductionSwitcher),
      brightSignProbeInterval_(options.brightSignProbeInterval.value_or(std::chrono::seconds(5))),
      refusedWords_(std::chrono::seconds(10), [this] { return now(); }),
      refusedRecordings_(std::chrono::seconds(10), [this] { return now(); }),
      modeLines_(std::chrono::seconds(10), [this] { return now(); }),
      pacingLines_(std::chrono::seconds(10), [this] { return now(); }),
      previewLines_(std::chrono::seconds(10), [this] { return now(); }),
      nothingCuedLines_(std::chrono::seconds(10), [this] { return now(); }),
      manualCutLines_(std::chrono::seconds(10), [this] { return now(); }),
      manualPreviousLines_(std::chrono::seconds(10), [this] { return now(); }),
      unknownCameraLines_(std::chrono::seconds(10), [this] { return now(); }),
      logger_(Poco::Logger::get("DirectorEngine")) {
    shotStart_ = now();
    // Without settings the defaults of state_ stand, and tick returns an empty decision at every
    // step.
    if (!settings_) return;
    for (const Perspective& p : settings_->perspectives())
        channelRuntimes_[p.id] = ChannelRuntime::from(p);
    const DirectorSettings ds = settings_->director();
    state_.mode = ds.mode;
    state_.pacing = ds.pacing;
    // The state begins on the wide shot of the settings; no cut is sent to the mixer here.
    state_.activeCameraId = ds.wideReference();
    state_.activeInput = ds.wideInput;
    state_.activeScene = ds.wideScene;
    reloadPtzClients();
}

// Both threads work on members of this object, so one that stop had to detach must end before the
// members go.
DirectorEngine::~DirectorEngine() {
    stop();
    awaitLetGo(directorThread_);
    awaitLetGo(brightSignThread_);
}

template <class Body>
DirectorEngine::Worker DirectorEngine::startWorker(Body body) {
    std::promise<void> ended;
    Worker worker;
    worker.done = ended.get_future().share();
    // The promise moves into the thread's own callable, which must be mutable because setting the
    // value changes the promise.
    worker.thread = std::thread([body, ended = std::move(ended)]() mutable {
        // Ready only once the thread has finished with the engine.
        ended.set_value_at_thread_exit();
        body();
    });
    // Kept separately, since a detached std::thread no longer reports the id that awaitLetGo
    // compares.
    worker.id = worker.thread.get_id();
    return worker;
}

void DirectorEngine::awaitLetGo(Worker& worker) {
    // done is valid only for a thread that was started and not joined. A thread waiting here for
    // its own end would never return.
    if (worker.done.valid() && worker.id != std::this_thread::get_id()) worker.done.wait();
}

void DirectorEngine::start() {
    // The exchange lets one of several simultaneous callers through; the others return at once.
    if (running_.exchange(true)) return;
    // A thread let go at an earlier stop must be gone before its successor starts.
    awaitLetGo(directorThread_);
    awaitLetGo(brightSignThread_);
    {
        std::lock_guard lock(brightSignMutex_);
        // Still true after an earlier stop or failed start, so it is cleared before the new worker
        // exists.
        brightSignStop_ = false;
        brightSignReprobe_ = true;
    }
    try {
        brightSignThread_ = startWorker([this] { brightSignWorker(); });
        directorThread_ = startWorker([this] { run(); });
    } catch (...) {
        // Leave the engine stopped, so that a later start can try again and the destructor
        // finds no thread it cannot account for.
        running_ = false;
        {
            // The flag changes under the mutex so that a worker about to wait cannot miss both the
            // flag and the wake-up.
            std::lock_guard lock(brightSignMutex_);
            brightSignStop_ = true;
        }
        brightSignWake_.notify_all();
        // Returns at once when the worker itself could not be created, because its thread is then
        // not joinable.
        joinWorker(brightSignThread_, "BrightSign worker");
        throw;
    }
    logger_.information("DirectorEngine started");
}

void DirectorEngine::joinWorker(Worker& worker, const char* what) {
    if (!worker.thread.joinable()) return;
    try {
        worker.thread.join();
        // Marks the thread as fully accounted for, so that awaitLetGo does not wait on it.
        worker.done = {};
    } catch (const std::system_error& e) {
        // A join from the thread itself, for one. A thread object destroyed while joinable ends
        // the process: let the thread run out on its own (it finds running_ false at its next
        // check); the destructor waits for its end.
        logger_.warning(std::string("Joining ") + what + " failed: " + safeLogText(e.what()));
        if (worker.thread.joinable()) worker.thread.detach();
    }
}

void DirectorEngine::stop() {
    const bool wasRunning = running_.exchange(false);
    if (!wasRunning && !directorThread_.thread.joinable() && !brightSignThread_.thread.joinable()) return;

    // The director thread is joined first, so that normally no step is still running when the
    // queue is emptied and the switcher stopped.
    joinWorker(directorThread_, "director thread");
    {
        std::lock_guard lock(brightSignMutex_);
        brightSignStop_ = true;
        // Commands still waiting are dropped, not sent.
        brightSignQueue_.clear();
    }
    brightSignWake_.notify_all();
    joinWorker(brightSignThread_, "BrightSign worker");

    // The handle is copied so that the mutex is free during the switcher's stop; an exception from
    // it is only logged, and the engine still counts as stopped.
    std::shared_ptr<ISwitcher> switcher;
    {
        std::lock_guard lock(switcherMutex_);
        switcher = switcher_;
    }
    if (switcher) {
        try {
            switcher->stop();
        } catch (const std::exception& e) {
            logger_.warning("Disconnecting switcher failed: " + safeExceptionText(e));
        }
    }
    logger_.information("DirectorEngine stopped");
}

void DirectorEngine::run() {
    // Set one period back so that the first step measures about 50 ms instead of nothing.
    loopPrevious_ = now() - kPeriod;
    TimePoint deadline = now();
    while (running_) {
        runStep();
        try {
            // Counting from the previous deadline keeps step times from adding up as drift. From 0
            // ms, a step of 20 ms sleeps 30 until 50; a step of 70 ms sets the deadline to 70,
            // skips the sleep, and the next deadline is 120.
            deadline += kPeriod;
            const TimePoint current = now();
            // A late step is not caught up: the schedule starts again from now.
            if (deadline < current) deadline = current;
            // The stop is looked at between sleeps: the time runs on the director's clock, which
            // need not move while the machine's does.
            for (TimePoint t = current; running_ && t < deadline; t = now())
                std::this_thread::sleep_for(deadline - t);
        } catch (const std::exception& e) {
            logger_.error("Director tick failed: " + safeExceptionText(e));
        } catch (...) {
            logger_.error("Director tick failed: unknown exception");
        }
    }
}

void DirectorEngine::runStep() {
    // Has a value before the try block, so that the handlers can store it even when now() itself
    // throws.
    TimePoint current = loopPrevious_.value_or(TimePoint{});
    try {
        current = now();
        // Applies when runStep is called without run, which otherwise sets this.
        if (!loopPrevious_) loopPrevious_ = current - kPeriod;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(current - *loopPrevious_).count();
        // Bounds what one step adds to the timers: a stall of 3000 ms counts as 250, and two steps
        // within the same millisecond count as 1.
        const auto dt = static_cast<int32_t>(std::clamp<int64_t>(elapsed, 1, 250));

        const CutDecision decision = tick(dt);
        // During the back-off tick still runs and the state stays current; only the cut is
        // withheld.
        if (decision.cut && current >= nextCutAllowed_) {
            if (!executeCut(decision.cameraRef, decision.input, decision.scene, decision.shotType,
                            decision.perspectiveId))
                nextCutAllowed_ = now() + kCutBackOff;
        }
        // Built only while somebody listens: the state lock is held while it is written.
        if (bus_ && bus_->subscriberCount() > 0) bus_->publish(telemetryJson());
        // The handlers store it too, so a failed step's time is not counted again in the next dt.
        loopPrevious_ = current;
    } catch (const std::exception& e) {
        logger_.error("Director tick failed: " + safeExceptionText(e));
        loopPrevious_ = current;
    } catch (...) {
        logger_.error("Director tick failed: unknown exception");
        loopPrevious_ = current;
    }
}

void DirectorEngine::setSwitcher(std::shared_ptr<ISwitcher> switcher) {
    std::lock_guard lock(switcherMutex_);
    switcher_ = std::move(switcher);
    ++switcherSerial_;
    if (settings_) {
        // The present settings are taken as those of the installed switcher, so a reloadSwitcher
        // without a change leaves it in place.
        switcherConfig_ = settings_->switcher();
        switcherConfigKnown_ = true;
    }
}

void DirectorEngine::reloadSwitcher() {
    if (!settings_) return;
    const SwitcherConfig wanted = settings_->switcher();
    {
        std::lock_guard lock(switcherMutex_);
        const SwitcherConfig& held = switcherConfig_;
        // With no switcher installed the factory is asked at every reload, even when the settings
        // are unchanged.
        if (switcher_ && switcherConfigKnown_ && wanted.activeType == held.activeType &&
            wanted.obsHost == held.obsHost && wanted.obsPort == held.obsPort &&
            wanted.obsPassword == held.obsPassword)
            return;
    }
    logger_.information("Reloading switcher: type=" + safeLogText(wanted.activeType) +
                        ", host=" + safeLogText(wanted.obsHost) + ":" + std::to_string(wanted.obsPort));
    // Built and started before the lock and before any member changes, so an exception leaves the
    // old switcher in use.
    std::shared_ptr<ISwitcher> fresh = makeSwitcher_(wanted);
    if (fresh) fresh->start();

    std::shared_ptr<ISwitcher> old;
    {
        std::lock_guard lock(switcherMutex_);
        old = std::exchange(switcher_, std::move(fresh));
        ++switcherSerial_;
        switcherConfig_ = wanted;
        switcherConfigKnown_ = true;
    }
    // Stopped only after its successor is installed, and outside the mutex, so other threads need
    // not wait for the disconnect.
    if (old) old->stop();
}

void DirectorEngine::reloadSettings() {
    if (!settings_) return;
    const DirectorSettings ds = settings_->director();
    {
        // Released before brightSignMutex_ is taken, as the two are never held together.
        std::lock_guard lock(stateMutex_);
        state_.pacing = ds.pacing;
    }
    {
        std::lock_guard lock(brightSignMutex_);
        brightSignReprobe_ = true;
    }
    brightSignWake_.notify_one();
}

void DirectorEngine::reconfigureDhd() {
    if (!dhd_ || !settings_) return;
    const DhdConfig config = settings_->dhd();
    dhd_->reconfigure(config.host, config.port, config.token, config.enabled);
}

DirectorState DirectorEngine::currentState() const {
    // The lock spans the whole copy, so a caller never sees fields from a half-finished step.
    std::lock_guard lock(stateMutex_);
    return state_;
}

}  // namespace lumastra
