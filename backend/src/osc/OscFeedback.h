#pragma once

// The outgoing side of the OSC server: what a subscription is and how a feedback message is made.
// The cycle itself is OscServer::feedbackLoop (OscFeedback.cpp).

#include "osc/OscCodec.h"

#include <Poco/Net/SocketAddress.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace lumastra {

// State: the whole state list once, then the values that changed. Meters: the levels every cycle.
enum class OscSubscriptionKind { State = 0, Meters = 1 };

struct OscSubscriber {
    Poco::Net::SocketAddress address;
    std::chrono::steady_clock::time_point expiry;
};

inline constexpr std::chrono::milliseconds kOscFeedbackPeriod{50};
inline constexpr std::chrono::seconds kOscSubscriptionLifetime{10};
inline constexpr std::size_t kOscSubscriberLimit = 8;
inline constexpr std::size_t kOscDatagramLimit = 1400;
// Levels at or below this are sent as kOscLevelSilence.
inline constexpr double kOscLevelFloorDb = -125.0;
inline constexpr float kOscLevelSilence = -160.0f;

OscMessage makeOscMessage(std::string address, OscArgument argument);
// A level as the OSC surface sends it: the floor becomes -160, anything else a 32-bit float.
float oscLevelValue(double levelDb);

}  // namespace lumastra
