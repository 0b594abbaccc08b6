// One director step: channel following, the mixer's link state, the take-over, the audio gates
// and the shot decision. The decisions themselves are the pure functions of TickLogic.

#include <Poco/Logger.h>

#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"

namespace lumastra {

namespace {
// Turns the console's readings into at most one cut per step. tick first lets followDhdChannels
// move perspectives from faders to sources, then reads the settings, so the same step already uses
// the new assignment. Under stateMutex_, judgePerspectives draws each reading through readAudio
// and yields the speaker count, from which decideShot makes the decision that runStep carries out.
// The mixer's link state and the take-over are dealt with before that lock is taken.
constexpr double kFloorDb = -125.0;
}

std::optional<AudioReading> DirectorEngine::readAudio(const Perspective& p,
                                                      const std::map<int, DhdSourceState>& sources) const {
    // No console means no reading at all, which differs from a closed source at the floor level.
    if (!dhd_) return std::nullopt;
    // A source is read on whichever faders carry it; a source that no fader carries reads closed,
    // off and without a meter.
    DhdFader fader;
    // Source ids count from 1; with a lower value the perspective is read by its fader id instead.
    if (p.dhdSourceId >= 1) {
        const auto found = sources.find(p.dhdSourceId);
        fader = found != sources.end() ? found->second.state : DhdSourceState{}.state;
    } else {
        fader = dhd_->faderState(p.dhdFaderId);
    }
    // An unknown meter reads as -125 dB, the level a ChannelRuntime starts with, while the open
    // and on flags pass through unchanged.
    return AudioReading{fader.meterKnown ? fader.meterDb : kFloorDb, fader.open, fader.on};
}

CutDecision DirectorEngine::tick(int32_t dtMs) {
    if (!settings_) return {};
    followDhdChannels();

    const DirectorSettings ds = settings_->director();
    const PerspectiveList perspectives = settings_->perspectives();
    const bool useFaderStates = settings_->dhd().useFaderStates;

    std::string_view status = SwitcherStatus::NotConfigured;
    {
        // The handle is copied under the mutex and asked after its release; the copy keeps the
        // switcher alive if another thread replaces it meanwhile.
        std::shared_ptr<ISwitcher> switcher;
        {
            std::lock_guard lock(switcherMutex_);
            switcher = switcher_;
        }
        if (switcher)
            status = switcher->isConnected() ? SwitcherStatus::Connected : SwitcherStatus::Connecting;
    }
    takeOverSwitcherShots();

    // Held to the end of the step, so currentState sees the link states and the shot decision
    // together.
    std::lock_guard lock(stateMutex_);
    state_.dhdConnected = dhd_ && dhd_->isConnected();
    state_.switcherStatus = std::string(status);

    // Every source's state in one pass over the console's faders, not one pass per perspective.
    const std::map<int, DhdSourceState> sources =
        dhd_ ? dhd_->sourceStates() : std::map<int, DhdSourceState>{};
    const SpeakerCount speakers =
        judgePerspectives(channelRuntimes_, perspectives, ds, useFaderStates, dtMs,
                          [&](const Perspective& p) { return readAudio(p, sources); });
    // The shot's age is the real time since shotStart_, not a sum of dtMs, so the 250 ms limit on
    // a step does not shorten it.
    const int64_t elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now() - shotStart_).count();
    return decideShot(state_, timers_, speakers, elapsedMs, ds, perspectives, dtMs);
}

void DirectorEngine::followDhdChannels() {
    if (!dhd_ || !settings_ || !dhd_->isConnected()) return;
    const TimePoint current = now();
    if (current - lastDhdFollow_ < std::chrono::seconds(1)) return;
    // Noted before the work, so an empty fader list or a failure is tried again after a second,
    // not at the next step.
    lastDhdFollow_ = current;

    const std::map<int, int> faders = dhd_->faders();
    if (faders.empty()) return;
    const auto changes =
        settings_->migrateFaderToSource(std::map<int32_t, int32_t>(faders.begin(), faders.end()));
    // Usually nothing has moved; the channel list is fetched and the settings saved only after a
    // change.
    if (changes.empty()) return;

    const std::vector<DhdChannel> channels = dhd_->channels();
    for (const auto& change : changes) {
        std::string label;
        for (const DhdChannel& channel : channels)
            if (channel.sourceId == change.sourceId) label = channel.label;  // the last one counts
        const std::string source = std::to_string(change.sourceId);
        // Source 7 labelled Mic 1 is logged as "Mic 1" (#7), and without a label as #7.
        const std::string channelText = label.empty() ? "#" + source : "\"" + label + "\" (#" + source + ")";
        logger_.information("Perspective \"" + safeLogText(change.name) + "\" follows the DHD channel " +
                            safeLogText(channelText) + " now, not fader " + std::to_string(change.faderId) +
                            ": the channel it was on when the console was first asked");
    }
    if (!settings_->save())
        logger_.warning(
            "The DHD channels the perspectives follow now could not be saved; they hold until the service "
            "stops");
}

}  // namespace lumastra
