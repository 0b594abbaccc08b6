#pragma once

// The control vocabulary of the OSC server: the rules it reads messages by. What each address
// does is OscServer::handleDatagram and what it dispatches to (OscAddressSpace.cpp).

#include "osc/OscCodec.h"

#include <array>
#include <string>
#include <string_view>

namespace lumastra {

// A message acts when it has no argument, when its first argument is a String, or when the
// numeric value of its first argument is not zero (a NaN counts as not zero).
bool oscMessageTriggers(const OscMessage& message);

// Reads the index and the rest after "/perspective/" or "/camera/": the index is the text before
// the first "/", 1 to 4 decimal digits without a leading zero (so 1 to 9999); rest is what
// follows that "/" (empty without one).
bool parseOscIndex(std::string_view text, int& n, std::string& rest);

// The answer to "/info": the product's name and version.
OscMessage oscInfoMessage();

// The addresses that set the mode or the pacing, in the order of the feedback state list too.
struct OscModePacingEntry {
    std::string_view address;
    std::string_view value;
    bool isMode;
};
inline constexpr std::array<OscModePacingEntry, 5> kOscModePacingTable{{
    {"/mode/auto", "auto", true},
    {"/mode/manual", "manual", true},
    {"/pacing/fast", "fast", false},
    {"/pacing/normal", "normal", false},
    {"/pacing/relaxed", "relaxed", false},
}};

// At most this many recording commands wait for the recording thread.
inline constexpr std::size_t kOscRecordingQueueLimit = 8;

}  // namespace lumastra
