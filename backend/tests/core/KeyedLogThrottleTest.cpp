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
    // a's line carries its own count; b's window is over too, and what it held back is written
    // with the next line of any key.
    EXPECT_EQ(gate.admit("a", "a2"), (Lines{"b", "a2 (32 more since the last report)"}));
    EXPECT_EQ(gate.admit("b", "b2"), Lines{}) << "b's report opened a new window for b";
    now += 10s;
    EXPECT_EQ(gate.admit("a", "a3"), (Lines{"b2", "a3"}));  // a's count starts afresh
}

// Whatever a key held back is written once: with a later line of any key once its window is over,
// or by the flush at stop; a key that never writes again loses nothing.
TEST(KeyedLogThrottleTest, HeldBackLinesAreWrittenOnceTheirWindowIsOverAndAtTheFlush) {
    KeyedLogThrottle::Clock::time_point now{};
    KeyedLogThrottle gate(10s, 8, [&] { return now; });
    EXPECT_EQ(gate.admit("a", "a1"), Lines{"a1"});
    EXPECT_EQ(gate.admit("a", "a2"), Lines{});
    EXPECT_EQ(gate.admit("a", "a3"), Lines{});
    EXPECT_EQ(gate.admit("b", "b1"), Lines{"b1"});
    EXPECT_EQ(gate.admit("b", "b2"), Lines{});
    now += 9999ms;
    EXPECT_EQ(gate.admit("c", "c1"), Lines{"c1"}) << "a's and b's windows are still open";
    now += 1ms;
    EXPECT_EQ(gate.admit("c", "c2"), (Lines{"a3 (1 more since the last report)", "b2"}));
    EXPECT_EQ(gate.flush(), Lines{"c2"}) << "c's window is open, the flush writes it all the same";
    EXPECT_EQ(gate.flush(), Lines{}) << "nothing is written twice";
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
    EXPECT_EQ(idle.admit("z", "z"), (Lines{"y", "z"})) << "y's held-back line is written, x went quietly";
    EXPECT_EQ(idle.keys(), 2u);
    EXPECT_EQ(idle.admit("y", "y"), Lines{}) << "y was kept";
}

}  // namespace
}  // namespace lumastra
