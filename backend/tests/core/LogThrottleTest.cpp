/*
 * Drives a LogThrottle through 10-second windows on a hand-moved clock, checking which lines pass
 * and what count they carry.
 */
#include "core/LogThrottle.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;

namespace lumastra {
namespace {

TEST(LogThrottleTest, OneLinePerWindowAndTheNextTellsHowManyWereHeldBack) {
    LogThrottle::Clock::time_point now{};
    LogThrottle gate(10s, [&] { return now; });

    EXPECT_EQ(gate.admit("a"), "a");
    now += 9999ms;
    EXPECT_EQ(gate.admit("b"), std::nullopt);
    EXPECT_EQ(gate.admit("c"), std::nullopt);
    now += 1ms;  // exactly one window after the first line
    EXPECT_EQ(gate.admit("d"), "d (2 more since the last report)");
    now += 10s;
    EXPECT_EQ(gate.admit("e"), "e");  // the count starts afresh
    now += 1s;
    EXPECT_EQ(gate.admit("f"), std::nullopt);
    // g comes 61 s after e, several windows later, yet still reports f: the count lasts until a
    // line passes.
    now += 60s;
    EXPECT_EQ(gate.admit("g"), "g (1 more since the last report)");
}

}  // namespace
}  // namespace lumastra
