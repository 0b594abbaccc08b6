/*
 * Checks who RemoteAccess lets in: an address passes if it belongs to this computer or matches a
 * rule of the allow list. The pattern matching is tested alone first, then the whole decision
 * through a fixture that supplies the clock and the test for local addresses. As time moves only
 * when a test moves it, the 10-second limit on warnings and the 60-second life of cached results
 * are checked to the millisecond. The number of calls to the local test shows whether an answer
 * came from the cache.
 */
#include "osc/RemoteAccess.h"

#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <set>

namespace lumastra::test {
namespace {

using namespace std::chrono_literals;

TEST(RemoteAccessTest, MatchesRulesAgainstAddresses) {
    struct Case {
        const char* rule;
        const char* address;
        bool match;
    };
    const Case cases[] = {
        {"192.168.1.*", "192.168.1.77", true},
        {"192.168.1.*", "192.168.10.5", false},
        {"192.168.1.*", "192.168.1.", true},
        {"10.0.0.?", "10.0.0.5", true},
        {"10.0.0.?", "10.0.0.50", false},
        {"10.0.0.?", "10.0.0.", false},
        {"FE80::*", "fe80::1", true},
        {"fe80::*", "FE80::ABCD", true},
        {"*", "203.0.113.9", true},
        {"*", "", true},
        {"10.*.*.1", "10.2.3.1", true},
        {"10.*.*.1", "10.2.3.4", false},
        {"*1", "10.0.0.11", true},
        {"1*1", "1", false},
        {"10.0.0.1", "10.0.0.1", true},
        {"10.0.0.1", "10.0.0.10", false},
        {"10.0.0.1**", "10.0.0.1", true},
        {"?", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matchAllowRule(c.rule, c.address), c.match) << c.rule << " vs " << c.address;
}

// The callbacks capture this, so a fixture must stay where it was built. The access object comes
// last because its callbacks use the members above it.
struct Fixture {
    RemoteAccess::Clock::time_point now{std::chrono::hours(1)};
    std::set<std::string> local{"127.0.0.1"};
    int tests = 0;
    RemoteAccess access{[this] { return now; },
                        [this](std::string_view a) {
                            // Runs only when the cache has no usable entry, so the counter equals
                            // the number of cache misses.
                            ++tests;
                            return local.count(std::string(a)) > 0;
                        }};
};

TEST(RemoteAccessTest, AdmitsThisComputerAndWhatTheRulesAllow) {
    struct Case {
        std::vector<std::string> rules;
        const char* address;
        bool allowed;
    };
    // Rules are trimmed and blank ones ignored, and an IPv4 address written with the ::ffff:
    // prefix is compared without it. The rules 10, abc.def and host.example equal their addresses
    // letter for letter and are still refused: such text is not accepted as a rule, so matching
    // never decides.
    const Case cases[] = {
        {{}, "127.0.0.1", true},
        {{}, "10.0.0.1", false},
        {{"192.168.1.*"}, "192.168.1.77", true},
        {{"192.168.1.*"}, "::FFFF:192.168.1.77", true},
        {{"192.168.1.*"}, "192.168.10.5", false},
        {{"::ffff:*"}, "::ffff:abcd", true},  // no dot: used unchanged
        {{" 10.0.0.1\r\n", "   "}, "10.0.0.1", true},
        {{"10.0.0.1", "1.2.3.4:80"}, "10.0.0.1", false},  // one invalid rule: no rules at all
        {{"10"}, "10", false},
        {{"abc.def"}, "abc.def", false},
        {{"host.example"}, "host.example", false},
        {{"10.0.0.2", "10.0.0.*"}, "10.0.0.9", true},
    };
    for (const auto& c : cases) {
        // A new fixture for each case, so that no rules or cached results carry over.
        Fixture f;
        f.access.setRules(c.rules);
        EXPECT_EQ(f.access.isAllowed(c.address, "OSC"), c.allowed) << c.address;
    }
}

TEST(RemoteAccessTest, AnInvalidListDropsThePreviousRulesWithAnError) {
    LogCapture log("RemoteAccess");
    Fixture f;
    f.access.setRules({"10.0.0.1"});
    EXPECT_TRUE(f.access.isAllowed("10.0.0.1", "OSC"));
    // The first rule is still valid and present, yet it goes with the rest. The address was
    // admitted a moment ago and the clock has not moved, so the refusal below also shows that an
    // earlier admission is not remembered across a change of rules.
    f.access.setRules({"10.0.0.1", "abc"});
    EXPECT_TRUE(log.contains("Remote allow list has a rule that cannot match -- admitting this computer only",
                             Poco::Message::PRIO_ERROR));
    EXPECT_FALSE(f.access.isAllowed("10.0.0.1", "OSC"));
}

TEST(RemoteAccessTest, ReportsRefusalsAtMostOncePer10SecondsWithTheirCount) {
    LogCapture log("RemoteAccess");
    Fixture f;
    // The first refusal is reported at once, and the address is logged without its ::ffff: prefix.
    EXPECT_FALSE(f.access.isAllowed("::ffff:10.9.8.7", "OSC"));
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{
                  "OSC: refused 10.9.8.7 -- not on the allow list (1 refused since the last report)"});
    // Five refusals at 1 to 5 s after the report, all counted but not logged.
    for (int i = 0; i < 5; ++i) {
        f.now += 1s;
        EXPECT_FALSE(f.access.isAllowed("10.9.8.6", "OSC"));
    }
    f.now += 4999ms;  // 9.999 s after the report
    EXPECT_FALSE(f.access.isAllowed("10.9.8.6", "OSC"));
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING).size(), 1u);
    // Exactly 10 s after the report the next refusal is logged. Its count is 5 from the loop, 1 at
    // 9.999 s and this one, 7 in all; the line names only the latest address, though the count
    // covers others too.
    f.now += 1ms;
    EXPECT_FALSE(f.access.isAllowed("10.9.8.5", "OSC"));
    const auto lines = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "OSC: refused 10.9.8.5 -- not on the allow list (7 refused since the last report)");
}

TEST(RemoteAccessTest, CachesTheThisComputerTestFor60Seconds) {
    Fixture f;
    f.access.isAllowed("10.0.0.1", "OSC");
    // Still within the 60 s, so this call uses the cached result. It does not prolong it: the
    // entry expires 1 ms later, counted from the test and not from the last use.
    f.now += 59999ms;
    f.access.isAllowed("10.0.0.1", "OSC");
    EXPECT_EQ(f.tests, 1);
    f.now += 1ms;  // at 60 s the entry is no longer used
    f.access.isAllowed("10.0.0.1", "OSC");
    EXPECT_EQ(f.tests, 2);

    // A local address added meanwhile is seen once its entry expired, not before.
    f.local.insert("10.0.0.1");
    EXPECT_FALSE(f.access.isAllowed("10.0.0.1", "OSC"));
    f.now += 60s;
    EXPECT_TRUE(f.access.isAllowed("10.0.0.1", "OSC"));
    EXPECT_EQ(f.tests, 3);
}

// Unlisted senders cycling through more addresses than the cache holds push out the addresses
// used longest ago, one at a time: a controller that keeps sending is never tested again, and
// the latest addresses stay cached.
TEST(RemoteAccessTest, AFullCacheDropsTheAddressUsedLongestAgo) {
    // The clock stands still throughout, so a repeated test can only mean that the entry was
    // pushed out, not that it expired.
    Fixture f;
    f.local.insert("10.0.0.1");  // the controller
    // Gives each number its own address: 299 becomes 10.1.1.43.
    const auto sender = [](int i) {
        return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    };
    constexpr int kSenders = 300;
    ASSERT_GT(kSenders, static_cast<int>(RemoteAccess::kCacheLimit));
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kSenders; ++i) {
            EXPECT_FALSE(f.access.isAllowed(sender(i), "OSC"));
            // Asked after every sender, so the controller is always the entry used last and never
            // the one to go.
            EXPECT_TRUE(f.access.isAllowed("10.0.0.1", "OSC"));
        }
    }
    // The controller once; each sender once per round, since 300 cycle through 255 places.
    EXPECT_EQ(f.tests, 1 + 2 * kSenders);

    // The 255 senders used last are still cached; the one before them was pushed out.
    const int tests = f.tests;
    // Runs from sender 299 down to 45. These are all hits, which add no entry and so push nothing
    // out while the loop checks.
    for (int i = kSenders - 1; i >= kSenders - static_cast<int>(RemoteAccess::kCacheLimit) + 1; --i)
        f.access.isAllowed(sender(i), "OSC");
    EXPECT_TRUE(f.access.isAllowed("10.0.0.1", "OSC"));
    EXPECT_EQ(f.tests, tests);
    // Sender 44, the first one beyond the cached range. It is asked last because a miss stores a
    // new entry and would push out one of those just checked.
    f.access.isAllowed(sender(kSenders - static_cast<int>(RemoteAccess::kCacheLimit)), "OSC");
    EXPECT_EQ(f.tests, tests + 1);
}

}  // namespace
}  // namespace lumastra::test
