/*
 * Turns audio levels into a count of speakers, and that count into a cut or no cut.
 * judgePerspectives() updates the gate of each channel and returns the SpeakerCount that
 * decideShot() takes. What must last from tick to tick lives in the caller's runtimes, state and
 * timers, and dtMs is the time added to them per call. Nothing here locks or switches anything:
 * the cut is only returned as a CutDecision.
 */
#include "director/TickLogic.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <vector>

namespace lumastra {

namespace {

constexpr double kFloorDb = -125.0;

// Held times stop at the largest value instead of wrapping when a threshold time is huge.
int32_t addSaturating(int32_t held, int32_t dtMs) {
    // Added in 64 bits, so the sum itself cannot overflow: 2147483600 plus 100 gives 2147483647.
    const int64_t sum = static_cast<int64_t>(held) + dtMs;
    return static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

// Carries one channel from the first pass to the second. The pointers require that runtimes stay
// in place while others are inserted or erased.
struct Judged {
    const Perspective* perspective;
    ChannelRuntime* runtime;
    bool faderOk;
};

void judgeGate(const Judged& j, double loudest, const DirectorSettings& s, int32_t dtMs) {
    ChannelRuntime& rt = *j.runtime;
    // With a loudest level of -20 and a rejection of 12, a channel at -40 lies below -32 and
    // counts as bleed, while one at -30 does not.
    const bool bleed = (loudest - s.crossGateRejectionDb) > rt.levelDb;
    rt.bleedSuppressed = bleed;
    // A disabled or closed channel loses its gate at once, without waiting for the release time.
    if (!j.perspective->enabled || !j.faderOk) {
        rt.gateOpen = false;
        rt.attackHeldMs = 0;
        rt.releaseHeldMs = 0;
        rt.speaking = false;
        return;
    }
    if (!rt.gateOpen) {
        rt.releaseHeldMs = 0;
        // The level must hold without a break, as one tick below the threshold starts the count
        // again. With an attack of 100 ms and ticks of 40 ms the gate opens on the third tick;
        // with 0 it opens on the first.
        if (rt.levelDb >= s.gateOpenThresholdDb && !bleed) {
            rt.attackHeldMs = addSaturating(rt.attackHeldMs, dtMs);
            if (rt.attackHeldMs >= std::max(s.attackMs, 0)) {
                rt.gateOpen = true;
                rt.attackHeldMs = 0;
            }
        } else {
            rt.attackHeldMs = 0;
        }
    } else {
        rt.attackHeldMs = 0;
        // An open gate is held against the closing threshold, not the opening one, so a level
        // between the two keeps it open.
        if (rt.levelDb < s.gateCloseThresholdDb || bleed) {
            rt.releaseHeldMs = addSaturating(rt.releaseHeldMs, dtMs);
            if (rt.releaseHeldMs >= std::max(s.releaseMs, 0)) {
                rt.gateOpen = false;
                rt.releaseHeldMs = 0;
            }
        } else {
            rt.releaseHeldMs = 0;
        }
    }
    rt.speaking = rt.gateOpen;
}

}  // namespace

SpeakerCount judgePerspectives(ChannelRuntimes& runtimes, const PerspectiveList& perspectives,
                               const DirectorSettings& settings, bool useFaderStates, int32_t dtMs,
                               const ReadAudio& read) {
    std::vector<Judged> judged;
    judged.reserve(perspectives.size());
    std::unordered_set<const ChannelRuntime*> listed;
    listed.reserve(perspectives.size());
    double loudest = kFloorDb;

    for (const Perspective& p : perspectives) {
        ChannelRuntime& rt = runtimes[p.id];
        // A second perspective with the same id shares the runtime: judging it again would count
        // one voice twice.
        if (!listed.insert(&rt).second) continue;

        rt.takeTargets(p);
        if (!rt.hasAudio) {
            rt.levelDb = kFloorDb;
            rt.gateOpen = false;
            rt.bleedSuppressed = false;
            rt.speaking = false;
            judged.push_back({&p, &rt, false});
            continue;
        }
        if (read) {
            // Without a reading the last level and fader states stay in force.
            if (auto reading = read(p)) {
                rt.levelDb = reading->levelDb;
                rt.faderOpen = reading->faderOpen;
                rt.faderOn = reading->faderOn;
            }
        }
        const bool faderOk = !useFaderStates || (rt.faderOpen && rt.faderOn);
        // Disabled or closed channels do not raise the loudest level, so they cannot suppress
        // others as bleed.
        if (p.enabled && faderOk) loudest = std::max(loudest, rt.levelDb);
        judged.push_back({&p, &rt, faderOk});
    }

    // Runtimes of perspectives no longer in the list go.
    for (auto it = runtimes.begin(); it != runtimes.end();)
        it = listed.count(&it->second) != 0 ? std::next(it) : runtimes.erase(it);

    SpeakerCount result;
    // A second pass is needed because bleed is judged against the loudest level of the whole list.
    for (const Judged& j : judged) {
        if (!j.runtime->hasAudio) continue;
        judgeGate(j, loudest, settings, dtMs);
        if (j.runtime->speaking) {
            ++result.count;
            // With several speakers this ends up as the last one in the list; decideShot() uses it
            // only when the count is 1.
            result.speaker = j.perspective->id;
        }
    }
    return result;
}

CutDecision decideShot(DirectorState& state, ShotTimers& timers, const SpeakerCount& speakers,
                       int64_t shotElapsedMs, const DirectorSettings& s, const PerspectiveList& perspectives,
                       int32_t dtMs) {
    CutDecision decision;
    state.activeSpeakerCount = speakers.count;
    state.shotElapsedMs = static_cast<int32_t>(std::clamp<int64_t>(
        shotElapsedMs, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    const int64_t remaining = static_cast<int64_t>(s.minShotDurationMs) - shotElapsedMs;
    state.minHoldRemainingMs = remaining > 0 ? static_cast<int32_t>(remaining) : 0;

    // The counters above are kept up in every mode, but the timers advance only in Auto.
    if (state.mode != DirectorMode::Auto) return decision;
    const std::string wideRef = wideReference(s);
    const bool holdMet = state.minHoldRemainingMs == 0;

    if (speakers.count == 0) {
        timers.discussionMs = 0;
        timers.silenceMs += dtMs;
        // If the minimum hold blocks the cut, silenceMs keeps growing, and the wide shot follows
        // on the first silent tick after the hold is met.
        if (timers.silenceMs >= s.silenceHoldMs && state.activeShotType != ShotType::Wide && holdMet)
            decision.assign(wideRef, s.wideInput, s.wideScene, ShotType::Wide, "");
        return decision;
    }

    timers.silenceMs = 0;
    if (speakers.count == 1) {
        timers.discussionMs = 0;
        if (state.activeSpeakerChId == speakers.speaker && state.activeShotType == ShotType::Speaker) {
            // The maximum shot time ends a monologue whatever the minimum hold says.
            timers.speakerHoldMs += dtMs;
            if (timers.speakerHoldMs >= s.maxShotDurationMs)
                decision.assign(wideRef, s.wideInput, s.wideScene, ShotType::Wide, "");
            return decision;
        }
        // Set even while the minimum hold blocks the cut, so the coming speaker can already show
        // as cued. An id missing from the list is recommended but never cut to.
        state.nextRecommendedCameraId = speakers.speaker;
        const auto index = findPerspectiveById(perspectives, speakers.speaker);
        if (holdMet && index) {
            const Perspective& p = perspectives[*index];
            decision.assign(p.id, p.targetInput, p.targetScene, ShotType::Speaker, p.id);
        }
        return decision;
    }

    timers.discussionMs += dtMs;
    // Overlapping voices become a discussion only after the hold time; a tick with one speaker or
    // none resets it.
    if (timers.discussionMs >= s.discussionHoldMs && state.activeShotType != ShotType::Discussion) {
        state.nextRecommendedCameraId = wideRef;
        if (holdMet) decision.assign(wideRef, s.wideInput, s.wideScene, ShotType::Discussion, "");
    }
    return decision;
}

}  // namespace lumastra
