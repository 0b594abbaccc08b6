#include "web/UiAuth.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;

// A throttle on a hand-moved clock whose slow check accepts "right" and whose fast recheck
// accepts nothing, so that no derivation runs.
class ThrottleTest : public ::testing::Test {
protected:
    LoginResult attempt(const std::string& password, const std::string& ip = "10.0.0.2") {
        return throttle_.attempt(
            ip, [password] { return password; }, "", false);
    }
    Clock::time_point now_{Clock::time_point{} + 1000h};
    int checks_ = 0;
    LoginThrottle throttle_{[this] { return now_; },
                            [this](const std::string& c) {
                                ++checks_;
                                return c == "right";
                            },
                            [](const std::string&) { return false; }};
};

TEST_F(ThrottleTest, FiveFreeFailuresThenDoublingLocksUpTo60Seconds) {
    struct Step {
        std::chrono::milliseconds advance;
        std::string password;
        LoginResult::Status status;
        int retryAfter;
    };
    const auto W = LoginResult::WrongPassword;
    const auto L = LoginResult::LockedOut;
    const Step steps[] = {
        {0ms, "a", W, 0},
        {0ms, "b", W, 0},
        {0ms, "c", W, 0},
        {0ms, "d", W, 0},
        {0ms, "e", W, 0},
        {0ms, "f", W, 0},  // 6th: locked for 1 s
        {1ms, "right", L, 1},
        {998ms, "x", L, 1},  // still within the second
        {1ms, "g", W, 0},    // 7th: 2 s
        {1ms, "x", L, 2},
        {2000ms, "h", W, 0},  // 8th: 4 s
        {1ms, "x", L, 4},
        {4000ms, "i", W, 0},  // 9th: 8 s
        {1ms, "x", L, 8},
        {8000ms, "j", W, 0},  // 10th: 16 s
        {1ms, "x", L, 16},
        {16000ms, "k", W, 0},  // 11th: 32 s
        {1ms, "x", L, 32},
        {32000ms, "l", W, 0},  // 12th: 60 s, not 64
        {1ms, "x", L, 60},
        {30000ms, "x", L, 30},
        {30000ms, "m", W, 0},  // 13th: 60 s again
        {1ms, "x", L, 60},
        {60000ms, "right", LoginResult::Ok, 0},
        {0ms, "n", W, 0},  // after a success the run starts again: no lock
        {0ms, "right", LoginResult::Ok, 0},
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + " (" + s.password + ")");
        now_ += s.advance;
        const LoginResult r = attempt(s.password);
        EXPECT_EQ(r.status, s.status);
        EXPECT_EQ(r.retryAfter, s.retryAfter);
    }
}

TEST_F(ThrottleTest, ALockedOutAttemptNeverReadsThePassword) {
    for (int i = 0; i < 6; ++i)
        attempt("wrong");
    int reads = 0;
    const LoginResult r = throttle_.attempt(
        "10.0.0.2",
        [&] {
            ++reads;
            return std::string("right");
        },
        "", false);
    EXPECT_EQ(r.status, LoginResult::LockedOut);
    EXPECT_EQ(reads, 0);
    // Another address is throttled apart; the key is the exact text.
    EXPECT_EQ(attempt("right", "10.0.0.3").status, LoginResult::Ok);
    EXPECT_EQ(attempt("right", "10.0.0.2 ").status, LoginResult::Ok);
}

// A client that sends its request head at once and its body (the password) only later: its
// attempt passed the lock-out check before the body came, while its other attempts failed.
TEST_F(ThrottleTest, ALockBegunWhileThePasswordWasHeldBackRefusesTheCheck) {
    for (int i = 0; i < 5; ++i)
        attempt("wrong");
    const LoginResult held = throttle_.attempt(
        "10.0.0.2",
        [&] {
            EXPECT_EQ(attempt("wrong").status, LoginResult::WrongPassword);  // the 6th: 1 s
            now_ += 400ms;
            return std::string("right");
        },
        "", false);
    EXPECT_EQ(held.status, LoginResult::LockedOut);
    EXPECT_EQ(held.retryAfter, 1);
    EXPECT_EQ(checks_, 6) << "no check for the held-back password";

    // Not counted, and the lock is not extended: once it is over the right password gets in.
    now_ += 600ms;
    EXPECT_EQ(attempt("right").status, LoginResult::Ok);
    EXPECT_EQ(checks_, 7);
}

TEST_F(ThrottleTest, FailureLinesNameEachAddressWithItsOwnCount) {
    test::LogCapture log("UiAuth");
    for (int i = 0; i < 5; ++i)
        attempt("wrong", "10.0.0.2");
    attempt("wrong", "10.0.0.3");
    attempt("wrong", "10.0.0.3");
    now_ += 10s;
    attempt("wrong", "10.0.0.3");
    attempt("wrong", "10.0.0.2");
    // 10.0.0.2's window is over: its four held back are written with the next line of any address.
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"failed UI login from 10.0.0.2", "failed UI login from 10.0.0.3",
                                        "failed UI login from 10.0.0.2 (3 more since the last report)",
                                        "failed UI login from 10.0.0.3 (1 more since the last report)"}));
    throttle_.writeHeldBackFailures();
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING).back(), "failed UI login from 10.0.0.2");
}

// A password spray of two tries per address within the window: after the stop's flush every
// failure is on exactly one line (a line with "(n more ...)" stands for n + 1 failures).
TEST_F(ThrottleTest, AfterTheStopEveryFailureIsOnExactlyOneLine) {
    test::LogCapture log("UiAuth");
    constexpr int kAddresses = 261;
    for (int i = 0; i < kAddresses; ++i) {
        for (int round = 0; round < 2; ++round) {
            now_ += 10ms;
            attempt("wrong", "10.3." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        }
    }
    throttle_.writeHeldBackFailures();
    std::map<std::string, int> failures;
    const std::string prefix = "failed UI login from ";
    const std::regex line(R"(failed UI login from (\S+)(?: \((\d+) more since the last report\))?)");
    for (const auto& text : log.texts(Poco::Message::PRIO_WARNING)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, line)) << text;
        failures[m[1]] += 1 + (m[2].matched ? std::stoi(m[2]) : 0);
    }
    EXPECT_EQ(failures.size(), static_cast<std::size_t>(kAddresses));
    for (const auto& [address, count] : failures)
        EXPECT_EQ(count, 2) << address;
}

TEST_F(ThrottleTest, AnAddressPushedOutOfTheLineTableStillHasItsFailuresReported) {
    test::LogCapture log("UiAuth");
    for (int i = 0; i < 3; ++i)
        attempt("wrong", "10.0.0.2");
    // 260 other addresses within the same window: the table of 256 pushes 10.0.0.2 out first.
    for (int i = 0; i < 260; ++i) {
        now_ += 1ms;
        attempt("wrong", "10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    attempt("wrong", "10.0.0.2");
    const auto lines = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(lines.size(), 263u);
    EXPECT_EQ(lines[0], "failed UI login from 10.0.0.2");
    EXPECT_EQ(lines[1], "failed UI login from 10.2.0.0");
    // The line that pushes it out: its two held-back failures, written as it goes.
    EXPECT_EQ(lines[256], "failed UI login from 10.0.0.2 (1 more since the last report)");
    EXPECT_EQ(lines[257], "failed UI login from 10.2.0.255");
    EXPECT_EQ(lines[262], "failed UI login from 10.0.0.2") << "a new entry: its count was reported";
}

TEST_F(ThrottleTest, FailuresOlderThanTheWindowAreForgotten) {
    for (int i = 0; i < 5; ++i)
        attempt("wrong");
    now_ += 600s;  // exactly the window: still counts on
    EXPECT_EQ(attempt("wrong").status, LoginResult::WrongPassword);
    now_ += 1ms;
    EXPECT_EQ(attempt("right").status, LoginResult::LockedOut);

    now_ += 1h;
    for (int i = 0; i < 5; ++i)
        attempt("wrong", "10.0.0.9");
    now_ += 601s;  // past the window: the next failure is the first again
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(attempt("wrong", "10.0.0.9").status, LoginResult::WrongPassword);
    EXPECT_EQ(attempt("right", "10.0.0.9").status, LoginResult::Ok);
}

TEST_F(ThrottleTest, ManyAddressesAreSweptOnlyOnceStale) {
    for (int i = 0; i < 600; ++i)
        attempt("wrong", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_EQ(throttle_.entries(), 600u) << "fresh entries stay, the map grows";
    now_ += 601s;
    attempt("wrong", "10.9.9.9");
    EXPECT_EQ(throttle_.entries(), 1u);
}

TEST_F(ThrottleTest, WhatThePasswordSourceThrowsReachesTheCallerUncounted) {
    for (int i = 0; i < 5; ++i)
        attempt("wrong");
    EXPECT_THROW(throttle_.attempt(
                     "10.0.0.2", []() -> std::string { throw std::runtime_error("body"); }, "", false),
                 std::runtime_error);
    EXPECT_EQ(attempt("right").status, LoginResult::Ok) << "five failures, no lock";
}

TEST(ThrottleChecks, AFifthCheckAtOnceIsBusyAndNotCounted) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> inside{0};
    LoginThrottle throttle(
        Clock::now,
        [&](const std::string& c) {
            ++inside;
            released.wait();
            return c == "right";
        },
        [](const std::string& c) { return c == "remembered"; });
    const auto wrong = [] { return std::string("wrong"); };

    std::vector<std::future<LoginResult>> running;
    for (int i = 0; i < 4; ++i)
        running.push_back(
            std::async(std::launch::async, [&] { return throttle.attempt("10.0.0.2", wrong, "", false); }));
    ASSERT_TRUE(test::waitUntil([&] { return inside.load() == 4; }));

    const LoginResult busy = throttle.attempt("10.0.0.2", wrong, "", false);
    EXPECT_EQ(busy.status, LoginResult::Busy);
    EXPECT_EQ(busy.retryAfter, 0);
    EXPECT_EQ(throttle
                  .attempt(
                      "10.0.0.7", [] { return std::string("remembered"); }, "", false)
                  .status,
              LoginResult::Ok)
        << "the last accepted password needs no slot";

    release.set_value();
    for (auto& f : running)
        EXPECT_EQ(f.get().status, LoginResult::WrongPassword);
    EXPECT_EQ(inside.load(), 4);
    // Four failures were counted, the busy one was not: one more is still free, the next locks.
    EXPECT_EQ(throttle.attempt("10.0.0.2", wrong, "", false).status, LoginResult::WrongPassword);
    EXPECT_EQ(throttle
                  .attempt(
                      "10.0.0.2", [] { return std::string("right"); }, "", false)
                  .status,
              LoginResult::Ok);
}

TEST(ThrottleChecks, AFailureIsLoggedWithTheAddressAndLabelOnly) {
    LoginThrottle throttle(
        Clock::now, [](const std::string&) { return false; }, [](const std::string&) { return false; });
    test::LogCapture log("UiAuth");
    throttle.attempt(
        "10.0.0.5", [] { return std::string("Secret-Guess1"); }, " (X-Custom-Auth-Token header)", false);
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
    ASSERT_FALSE(warnings.empty()) << log.dump();
    EXPECT_EQ(warnings.back(), "failed UI login from 10.0.0.5 (X-Custom-Auth-Token header)");
}

TEST_F(ThrottleTest, FailureLinesFollowTheThrottlesClock) {
    // Wrong passwords from one address: one line per 10 s window of the throttle's clock.
    test::LogCapture log("UiAuth");
    for (int i = 0; i < 3; ++i)
        attempt("wrong", "10.0.1.7");
    now_ += 9999ms;
    attempt("wrong", "10.0.1.7");
    now_ += 1ms;
    attempt("wrong", "10.0.1.7");
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"failed UI login from 10.0.1.7",
                                        "failed UI login from 10.0.1.7 (3 more since the last report)"}));
}

class ThrottleSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        initUiAuth(dir_.file("ui_password.dat"));
        ASSERT_TRUE(setPassword("Studio-Pass1"));
    }
    void TearDown() override { setPassword(""); }
    test::TempDir dir_;
};

TEST_F(ThrottleSessionTest, AnAcceptedPasswordMakesASessionOnlyWhenAskedAndStillValid) {
    LoginThrottle throttle;
    const auto right = [] { return std::string("Studio-Pass1"); };
    const LoginResult withSession = throttle.attempt("10.0.0.2", right, "", true);
    ASSERT_EQ(withSession.status, LoginResult::Ok);
    EXPECT_TRUE(sessionValid(withSession.token));
    const LoginResult without = throttle.attempt("10.0.0.2", right, "", false);
    EXPECT_EQ(without.status, LoginResult::Ok);
    EXPECT_EQ(without.token, "");

    // The password changes while the check runs: no session for the old one.
    LoginThrottle racing(
        Clock::now,
        [](const std::string&) {
            setPassword("Other-Pass2");
            return true;
        },
        [](const std::string&) { return false; });
    const LoginResult raced = racing.attempt("10.0.0.2", right, "", true);
    EXPECT_EQ(raced.status, LoginResult::NoSession);
    EXPECT_EQ(raced.token, "");
    EXPECT_EQ(racing.entries(), 0u);
}

}  // namespace
}  // namespace lumastra
