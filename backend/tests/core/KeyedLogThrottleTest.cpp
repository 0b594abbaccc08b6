#include "core/KeyedLogThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace lumastra {
namespace {

using Lines = std::vector<std::string>;

TEST(KeyedLogThrottleTest, EachKeyHasItsOwnWindowAndItsOwnCount) {
    KeyedLogThrottle::Clock::time_point now{};
    KeyedLogThrottle gate(10s, 8, [&] { return now; });

    EXPECT_EQ(gate.admit("a", "a1"), Lines{"a1"});
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(gate.admit("a", "a"), Lines{});
    // Another key is neither held back by a's window nor told a's count.
    EXPECT_EQ(gate.admit("b", "b1"), Lines{"b1"});
    EXPECT_EQ(gate.admit("b", "b"), Lines{});
    now += 9999ms;
    EXPECT_EQ(gate.admit("a", "a"), Lines{});
    now += 1ms;  // exactly one window after a's first line
    EXPECT_EQ(gate.admit("a", "a2"), Lines{"a2 (32 more since the last report)"});
    EXPECT_EQ(gate.admit("b", "b2"), Lines{"b2 (1 more since the last report)"});
    now += 10s;
    EXPECT_EQ(gate.admit("a", "a3"), Lines{"a3"});  // the count starts afresh
}

TEST(KeyedLogThrottleTest, ANewKeyBeyondTheCapacityPushesOutTheQuietestKeyAndReportsWhatItHeldBack) {
    KeyedLogThrottle::Clock::time_point now{};
    KeyedLogThrottle gate(10s, 3, [&] { return now; });
    EXPECT_EQ(gate.admit("a", "a"), Lines{"a"});
    EXPECT_EQ(gate.admit("a", "a held 1"), Lines{});
    EXPECT_EQ(gate.admit("a", "a held 2"), Lines{});
    for (const char* key : {"b", "c"}) {
        now += 1s;
        EXPECT_EQ(gate.admit(key, key), Lines{key});
        EXPECT_EQ(gate.admit(key, key), Lines{});  // each holds one line back
    }
    // Full, every key holds a count: the one that reported longest ago ("a") goes, and its last
    // held-back line stands for both of its own, ahead of the new key's line.
    EXPECT_EQ(gate.admit("d", "d"), (Lines{"a held 2 (1 more since the last report)", "d"}));
    EXPECT_EQ(gate.keys(), 3u);
    EXPECT_EQ(gate.admit("a", "a"), (Lines{"b", "a"})) << "a new key again; b goes with its one line";
    EXPECT_EQ(gate.admit("c", "c"), Lines{}) << "c was kept";

    // Keys whose window is over with nothing held back go before any that holds a count, and
    // nothing is reported for them.
    now += 30s;
    KeyedLogThrottle idle(10s, 2, [&] { return now; });
    EXPECT_EQ(idle.admit("x", "x"), Lines{"x"});
    now += 1s;
    EXPECT_EQ(idle.admit("y", "y"), Lines{"y"});
    EXPECT_EQ(idle.admit("y", "y"), Lines{});
    now += 20s;
    EXPECT_EQ(idle.admit("z", "z"), Lines{"z"});
    EXPECT_EQ(idle.admit("y", "y"), Lines{"y (1 more since the last report)"}) << "y's count survived, x went";
}

}  // namespace
}  // namespace lumastra
