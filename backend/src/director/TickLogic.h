#pragma once

// The decisions of one director step as pure functions: the audio gate of every perspective with
// its bleed rejection, the speaker count, the shot timers and the choice of the next shot. The
// engine feeds them the settings, the console readings and its clock; they do no I/O.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/Settings.h"
#include "director/DirectorTypes.h"
#include "director/Perspectives.h"

namespace lumastra {

// The console's reading of one perspective's audio.
struct AudioReading {
    double levelDb = -125.0;  // the input meter, or -125 when the console has sent none
    bool faderOpen = false;
    bool faderOn = false;
};

// Reads the console for a perspective with audio; nothing when there is no console link, in
// which case the runtime keeps its last reading.
using ReadAudio = std::function<std::optional<AudioReading>(const Perspective&)>;

// Who speaks after the gates were judged.
struct SpeakerCount {
    int32_t count = 0;
    std::string speaker;  // id of the last perspective found speaking
};

// Times summed over steps. They are 64-bit so that a studio left alone for weeks never wraps them.
struct ShotTimers {
    int64_t silenceMs = 0;
    int64_t discussionMs = 0;
    int64_t speakerHoldMs = 0;
};

// Brings the runtimes in line with the perspective list (dropping those of removed perspectives),
// reads every perspective's audio and judges its gate against the loudest eligible level. Each
// perspective id is judged once per step, by the first perspective that carries it.
SpeakerCount judgePerspectives(ChannelRuntimes& runtimes, const PerspectiveList& perspectives,
                               const DirectorSettings& settings, bool useFaderStates, int32_t dtMs,
                               const ReadAudio& read);

// Records the count and the shot times in the state and, in "auto" mode, advances the timers and
// decides the next shot. shotElapsedMs is the time since the shot on air began.
CutDecision decideShot(DirectorState& state, ShotTimers& timers, const SpeakerCount& speakers,
                       int64_t shotElapsedMs, const DirectorSettings& settings,
                       const PerspectiveList& perspectives, int32_t dtMs);

}  // namespace lumastra
