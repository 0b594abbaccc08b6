#include "core/KeyedLogThrottle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace lumastra {
namespace {

TEST(KeyedLogThrottleTest, EachKeyHasItsOwnWindowAndItsOwnCount) {
    KeyedLogThrottle::Clock::time_point now{};
    KeyedLogThrottle gate(10s, 8, [&] { return now; });

    EXPECT_EQ(gate.admit("a", "a1"), "a1");
    for (int i = 0; i < 31; ++i)
        EXPECT_EQ(gate.admit("a", "a"), std::nullopt);
    // Another key is neither held back by a's window nor told a's count.
    EXPECT_EQ(gate.admit("b", "b1"), "b1");
    EXPECT_EQ(gate.admit("b", "b"), std::nullopt);
    now += 9999ms;
    EXPECT_EQ(gate.admit("a", "a"), std::nullopt);
    now += 1ms;  // exactly one window after a's first line
    EXPECT_EQ(gate.admit("a", "a2"), "a2 (32 more since the last report)");
    EXPECT_EQ(gate.admit("b", "b2"), "b2 (1 more since the last report)");
    now += 10s;
    EXPECT_EQ(gate.admit("a", "a3"), "a3");  // the count starts afresh
}

TEST(KeyedLogThrottleTest, ANewKeyBeyondTheCapacityPushesOutTheQuietestKey) {
    KeyedLogThrottle::Clock::time_point now{};
    KeyedLogThrottle gate(10s, 3, [&] { return now; });
    for (const char* key : {"a", "b", "c"}) {
        EXPECT_TRUE(gate.admit(key, key));
        EXPECT_FALSE(gate.admit(key, key));  // each holds one line back
        now += 1s;
    }
    // Full, every key holds a count: the one that reported longest ago ("a") goes.
    EXPECT_EQ(gate.admit("d", "d"), "d");
    EXPECT_EQ(gate.keys(), 3u);
    EXPECT_EQ(gate.admit("a", "a"), "a") << "a new key again, its count lost";
    EXPECT_EQ(gate.admit("c", "c"), std::nullopt) << "c was kept";

    // Keys whose window is over with nothing held back go before any that holds a count.
    now += 30s;
    KeyedLogThrottle idle(10s, 2, [&] { return now; });
    EXPECT_TRUE(idle.admit("x", "x"));
    now += 1s;
    EXPECT_TRUE(idle.admit("y", "y"));
    EXPECT_FALSE(idle.admit("y", "y"));
    now += 20s;
    EXPECT_TRUE(idle.admit("z", "z"));
    EXPECT_EQ(idle.admit("y", "y"), "y (1 more since the last report)") << "y's count survived, x went";
}

}  // namespace
}  // namespace lumastra
