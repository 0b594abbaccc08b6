#include "devices/DhdClient.h"

#include "fakes/FakeDhdConsole.h"
#include "fakes/FakeWsServer.h"
#include "fakes/PeerListeners.h"

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <regex>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DhdRequest;
using test::FakeDhdConsole;
using test::waitFor;

// Collects the lines of one logger.
class CapturingChannel : public Poco::Channel {
public:
    struct Line {
        Poco::Message::Priority priority;
        std::string text;
    };
    void log(const Poco::Message& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({message.getPriority(), message.getText()});
    }
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// Short durations so that the tests take a fraction of a second. The two watchdogs that end a
// session stay long here: on a loaded machine a few hundred ms without a message are no fault of
// the console, and a session dropped for them breaks tests about other things. The tests of the
// watchdogs shorten them.
DhdTimings fastTimings() {
    DhdTimings t;
    t.reconnectPause = 50ms;
    t.loginTimeout = 10s;
    t.silenceTimeout = 10s;
    t.keepAliveInterval = 100ms;
    t.connectTimeout = 2000ms;
    t.frameStallTimeout = 200ms;
    t.logWindow = 0ms;  // every line shows
    return t;
}

const std::string kFaders = "/audio/mixers/0/faders";
const std::string kSources = "/audio/mixers/0/sourcelist";

class DhdClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger_.setChannel(capture_);
        logger_.setLevel(Poco::Message::PRIO_INFORMATION);
    }
    void TearDown() override { logger_.setChannel(nullptr); }

    std::unique_ptr<DhdClient> makeClient(const std::string& token = "", DhdTimings timings = fastTimings()) {
        return std::make_unique<DhdClient>("127.0.0.1", console_.port(), token, timings);
    }
    std::unique_ptr<DhdClient> startClient(const std::string& token = "",
                                           DhdTimings timings = fastTimings()) {
        auto client = makeClient(token, timings);
        client->start();
        return client;
    }

    // Lines of the given priority whose text matches `pattern` as a whole.
    int count(Poco::Message::Priority priority, const std::string& pattern) const {
        std::regex re(pattern);
        int n = 0;
        for (const auto& line : capture_->lines())
            if (line.priority == priority && std::regex_match(line.text, re)) ++n;
        return n;
    }
    int warnings(const std::string& pattern) const { return count(Poco::Message::PRIO_WARNING, pattern); }
    bool waitForWarning(const std::string& pattern, int times = 1, int timeoutMs = 30000) const {
        return waitFor([&] { return warnings(pattern) >= times; }, timeoutMs);
    }
    std::string allLines() const {
        std::string all;
        for (const auto& line : capture_->lines())
            all += line.text + "\n";
        return all;
    }

    std::vector<int64_t> ids(int connection) const {
        std::vector<int64_t> list;
        for (const auto& r : console_.requestsOf(connection))
            list.push_back(r.msgId);
        return list;
    }
    bool hasRequest(int connection, int64_t id) const {
        auto list = ids(connection);
        return std::find(list.begin(), list.end(), id) != list.end();
    }

    static std::string quoted(const std::string& text) {
        return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    }

    Poco::Logger& logger_ = Poco::Logger::get("DhdClient");
    Poco::AutoPtr<CapturingChannel> capture_{new CapturingChannel};
    FakeDhdConsole console_;
};

TEST_F(DhdClientTest, WithoutTokenSubscribesAtOnceThenKeepsAlive) {
    console_.setFaders(R"({"0":{"fader":-10,"sourceid":7,"label":"Host"},"1":{"fader":-70}})");
    console_.setSourceList(R"([{"_sourceid":7,"_label":"Mic Host"}])");
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return ids(1).size() >= 7; }));
    auto requests = console_.requestsOf(1);
    const std::vector<std::tuple<int64_t, std::string, std::string>> expected = {
        {2, "subscribe", kFaders},        {3, "get", kFaders},
        {4, "subscribe", kSources},       {5, "get", kSources},
        {100, "get", "/general/_uptime"}, {101, "get", "/general/_uptime"},
        {102, "get", "/general/_uptime"},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [id, method, path] = expected[i];
        EXPECT_EQ(requests[i].msgId, id) << i;
        EXPECT_EQ(requests[i].method, method) << i;
        EXPECT_EQ(requests[i].path, path) << i;
        EXPECT_EQ(requests[i].memberNames, (std::vector<std::string>{"method", "msgID", "path"})) << i;
        EXPECT_EQ(requests[i].frameFlags, 0x81) << i;
        EXPECT_FALSE(requests[i].hasToken);
    }
    // The first keep-alive waits for its interval after the connection.
    EXPECT_GE(requests[4].at - requests[0].at, 50ms);

    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    ASSERT_TRUE(waitFor([&] { return client->strips().size() == 2; }));
    EXPECT_TRUE(client->faderState(1).open);
    EXPECT_FALSE(client->faderState(2).open);
    auto channels = client->channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].label, "Mic Host");
    EXPECT_EQ(channels[0].faders, std::vector<int>{1});
    EXPECT_EQ(count(Poco::Message::PRIO_INFORMATION,
                    "Connected to DHD console at 127\\.0\\.0\\.1:" + std::to_string(console_.port())),
              1);
    EXPECT_EQ(console_.connections(), 1);
}

TEST_F(DhdClientTest, WithTokenSendsOnlyTheLoginUntilItsReply) {
    console_.setExpectedToken("s3cret");
    console_.setLogin(FakeDhdConsole::Login::delayed, 150ms);
    auto client = startClient("s3cret");
    ASSERT_TRUE(waitFor([&] { return ids(1).size() >= 6; }));
    auto requests = console_.requestsOf(1);
    EXPECT_EQ(requests[0].msgId, 1);
    EXPECT_EQ(requests[0].method, "auth");
    EXPECT_EQ(requests[0].token, "s3cret");
    EXPECT_EQ(requests[0].memberNames, (std::vector<std::string>{"method", "msgID", "token"}));
    EXPECT_EQ(requests[0].frameFlags, 0x81);
    // Nothing else until the reply came, then the subscription, then keep-alives.
    auto sent = ids(1);
    sent.resize(6);
    EXPECT_EQ(sent, (std::vector<int64_t>{1, 2, 3, 4, 5, 100}));
    for (size_t i = 1; i < requests.size(); ++i)
        EXPECT_GE(requests[i].at - requests[0].at, 150ms) << i;
    EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
}

TEST_F(DhdClientTest, KeepAliveIdsWrapAfterOneMillion) {
    const std::pair<int, int> cases[] = {{100, 101}, {999'999, 1'000'000}, {1'000'000, 100}, {5000, 5001}};
    for (auto [id, next] : cases)
        EXPECT_EQ(DhdClient::nextKeepAliveId(id), next) << id;
}

TEST(DhdSuccessReply, Table) {
    struct Case {
        const char* reply;
        bool success;
    };
    const Case cases[] = {
        {R"({"success":true})", true},
        {R"({"success":false})", false},
        {R"({"success":"true"})", true},
        {R"({"success":"True"})", true},
        {R"({"success":"1"})", true},
        {R"({"success":"TRUE"})", false},
        {R"({"success":"yes"})", false},
        {R"({"success":"no"})", false},
        {R"({"success":""})", false},
        {R"({"success":1})", true},
        {R"({"success":0})", false},
        {R"({"success":-2})", true},
        {R"({"success":0.4})", false},
        {R"({})", true},
        {R"({"error":"bad"})", false},
        {R"({"error":null})", false},
        {R"({"success":true,"error":"x"})", true},
    };
    for (const auto& c : cases) {
        auto object = Poco::JSON::Parser().parse(c.reply).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(DhdClient::isSuccessReply(*object), c.success) << c.reply;
    }
    for (const char* reply : {R"({"success":null})", R"({"success":[1]})", R"({"success":{"a":1}})"}) {
        auto object = Poco::JSON::Parser().parse(reply).extract<Poco::JSON::Object::Ptr>();
        EXPECT_ANY_THROW(DhdClient::isSuccessReply(*object)) << reply;
    }
}

TEST_F(DhdClientTest, LoginReplyDecidesByItsOutcome) {
    struct Case {
        const char* reply;
        bool accepted;
    };
    const Case cases[] = {
        {R"({"msgID":1})", true},
        {R"({"msgID":1,"success":"True"})", true},
        {R"({"msgID":"1","success":"1"})", true},
        {R"({"msgID":1,"success":false})", false},
        {R"({"msgID":1,"success":"no"})", false},
        {R"({"msgID":1,"success":0})", false},
        {R"({"msgID":1,"error":"token expired"})", false},
    };
    for (const auto& c : cases) {
        FakeDhdConsole console;
        console.setLoginReply(c.reply);
        DhdClient client("127.0.0.1", console.port(), "tok", fastTimings());
        client.start();
        const std::string refusal = "DHD console refused the login \\(token\\?\\): " + quoted(c.reply);
        if (c.accepted) {
            EXPECT_TRUE(waitFor([&] {
                auto r = console.requestsOf(1);
                return r.size() >= 2 && r[1].msgId == 2;
            })) << c.reply;
            EXPECT_EQ(warnings(refusal), 0) << c.reply;
        } else {
            EXPECT_TRUE(waitForWarning(refusal)) << c.reply << "\n" << allLines();
            // The session ends and a new one starts after the pause.
            EXPECT_TRUE(waitFor([&] { return console.connections() >= 2; })) << c.reply;
            EXPECT_EQ(console.requestsOf(1).size(), 1u) << c.reply;
            EXPECT_FALSE(client.isConnected());
        }
    }
}

TEST_F(DhdClientTest, LongRefusalTextIsCutWholeCharactersAndMarked) {
    const std::string head = R"({"msgID":1,"success":false,"error":")";
    // A two-byte character across the 200-byte limit: the cut ends before it.
    const std::string straddling = head + std::string(199 - head.size(), 'a') + "\xC3\xA9" + "tail\"}";
    // Line ends outside the strings, escaped as four bytes each: the escaping makes the cut.
    const std::string controls = R"({"msgID":1,"success":false})" + std::string(60, '\n');
    std::string escapedControls = R"({"msgID":1,"success":false})";
    while (escapedControls.size() + 4 <= 200)
        escapedControls += "\\x0A";
    const std::pair<std::string, std::string> cases[] = {
        {straddling, head + std::string(199 - head.size(), 'a') + "..."},
        {controls, escapedControls + "..."},
    };
    for (const auto& [reply, shown] : cases) {
        FakeDhdConsole console;
        console.setLoginReply(reply);
        DhdClient client("127.0.0.1", console.port(), "tok", fastTimings());
        client.start();
        EXPECT_TRUE(waitForWarning("DHD console refused the login \\(token\\?\\): .*")) << shown;
        client.stop();
        const auto lines = capture_->lines();
        const auto refusal = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
            return line.text.rfind("DHD console refused the login", 0) == 0;
        });
        ASSERT_NE(refusal, lines.end());
        EXPECT_EQ(refusal->text, "DHD console refused the login (token?): " + shown);
        logger_.setChannel(capture_ = new CapturingChannel);
    }
}

TEST_F(DhdClientTest, RepeatedErrorIsLoggedOncePerInterval) {
    console_.setExpectedToken("right");
    const std::string refusal = "DHD console refused the login \\(token\\?\\): " +
                                quoted(R"({"msgID":1,"success":false,"error":"not allowed"})");
    {
        auto client = startClient("wrong");
        ASSERT_TRUE(waitFor([&] { return console_.connections() >= 4; }));
        EXPECT_EQ(warnings(refusal), 1) << allLines();
        // A reconfiguration forgets the last error: the same refusal is logged again at once.
        client->reconfigure("127.0.0.1", console_.port(), "still wrong", true);
        EXPECT_TRUE(waitForWarning(refusal, 2));
        ASSERT_TRUE(waitFor([&] { return console_.connections() >= 8; }));
    }
    EXPECT_EQ(warnings(refusal), 2) << allLines();

    DhdTimings quick = fastTimings();
    quick.errorRepeatInterval = 0ms;
    auto client = startClient("wrong", quick);
    EXPECT_TRUE(waitForWarning(refusal, 4));
}

TEST_F(DhdClientTest, UnansweredLoginIsDroppedAfterTheLoginTimeout) {
    console_.setLogin(FakeDhdConsole::Login::silent);
    DhdTimings timings = fastTimings();
    timings.loginTimeout = 300ms;
    auto client = startClient("tok", timings);
    ASSERT_TRUE(waitForWarning("DHD console 127\\.0\\.0\\.1 did not answer the login"));
    ASSERT_TRUE(waitFor([&] { return console_.connections() >= 2 && !console_.requestsOf(2).empty(); }));
    EXPECT_GE(console_.requestsOf(2)[0].at - console_.requestsOf(1)[0].at, 300ms);
    // No keep-alive and no subscription while the login is outstanding.
    EXPECT_EQ(ids(1), std::vector<int64_t>{1});
    EXPECT_EQ(warnings(".*silent.*"), 0);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(DhdClientTest, SilentConsoleIsDroppedAndTheSameErrorComesBackAfterEachAnnouncedSession) {
    console_.setAnswerKeepAlive(false);  // answers the subscription, then falls silent
    console_.setFaders(R"({"0":{"fader":-5}})");
    DhdTimings timings = fastTimings();
    timings.silenceTimeout = 400ms;
    auto client = startClient("", timings);
    // The seconds are measured: a loaded machine may notice the silence a little late.
    const std::string silent = "DHD console 127\\.0\\.0\\.1 has been silent for [0-9]+ s -- connection dropped";
    ASSERT_TRUE(waitForWarning(silent));
    EXPECT_TRUE(waitForWarning("DHD console connection lost"));
    // Each new session announces itself and forgets the last error, so it is logged again at once.
    ASSERT_TRUE(waitForWarning(silent, 2));
    EXPECT_GE(count(Poco::Message::PRIO_INFORMATION, "Connected to DHD console at .*"), 2);
    // Keep-alives went out all along.
    EXPECT_TRUE(hasRequest(1, 101));
}

TEST_F(DhdClientTest, ConsoleThatAnswersNothingIsDroppedWithoutAnnouncement) {
    console_.setSilent(true);
    DhdTimings timings = fastTimings();
    timings.silenceTimeout = 400ms;
    auto client = startClient("", timings);
    ASSERT_TRUE(waitForWarning("DHD console 127\\.0\\.0\\.1 has been silent for [0-9]+ s -- connection dropped"));
    ASSERT_TRUE(waitFor([&] { return console_.connections() >= 2; }));
    EXPECT_EQ(warnings("DHD console connection lost"), 0);
    EXPECT_EQ(count(Poco::Message::PRIO_INFORMATION, "Connected to .*"), 0);
    EXPECT_FALSE(client->isConnected());
}

TEST_F(DhdClientTest, EachSessionTimerActsWhenItsTimeComesOnAClockThatThenStandsStill) {
    // The clock stands still but for the test's two moves: to just before the timer's time, where
    // the client looks and does nothing, then to the time itself, which nothing but that timer's
    // own due time can make the client notice.
    struct Case {
        const char* timer;
        const char* token;
        std::function<void(FakeDhdConsole&, DhdTimings&)> setUp;
        std::function<bool(FakeDhdConsole&)> waiting;  // the session's first requests have come
        std::function<bool(FakeDhdConsole&)> acted;
    };
    const std::string silent = "DHD console 127\\.0\\.0\\.1 has been silent for 2 s -- connection dropped";
    const std::string unanswered = "DHD console 127\\.0\\.0\\.1 did not answer the login";
    const auto keepAliveSent = [](FakeDhdConsole& c) {
        for (const auto& r : c.requestsOf(1))
            if (r.msgId == 100) return true;
        return false;
    };
    const Case cases[] = {
        {"keep-alive", "",
         [](FakeDhdConsole&, DhdTimings& t) { t.keepAliveInterval = 2s; },
         [](FakeDhdConsole& c) { return c.requestsOf(1).size() >= 4; }, keepAliveSent},
        {"login", "tok",
         [](FakeDhdConsole& c, DhdTimings& t) {
             c.setLogin(FakeDhdConsole::Login::silent);
             t.loginTimeout = 2s;
         },
         [](FakeDhdConsole& c) { return !c.requestsOf(1).empty(); },
         [&](FakeDhdConsole&) { return warnings(unanswered) > 0; }},
        {"silence", "",
         [](FakeDhdConsole& c, DhdTimings& t) {
             c.setSilent(true);
             t.silenceTimeout = 2s;
         },
         [](FakeDhdConsole& c) { return c.requestsOf(1).size() >= 4; },
         [&](FakeDhdConsole&) { return warnings(silent) > 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timer);
        FakeDhdConsole console;
        test::HandClock clock;
        DhdTimings timings = fastTimings();
        timings.clock = clock.function();
        c.setUp(console, timings);
        // Every timer of the session counts from its start, which the clock has not left.
        DhdClient client("127.0.0.1", console.port(), c.token, timings);
        client.start();
        ASSERT_TRUE(waitFor([&] { return c.waiting(console); }));
        // The session takes its start from the clock after its first requests: read since then.
        ASSERT_TRUE(clock.waitForReads());
        clock.advance(2s - 1ms);
        ASSERT_TRUE(clock.waitForReads());
        EXPECT_FALSE(c.acted(console)) << "acted before its time";
        clock.advance(1ms);
        EXPECT_TRUE(waitFor([&] { return c.acted(console); })) << allLines();
        client.stop();
    }
}

// GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(DhdClientTest, PingsAreAnsweredAndKeepTheSessionAlive) {
    console_.setSilent(true);
    // A ping every 400 ms of the client's clock for ten times the silence limit: each ping is
    // answered (so read) before the clock moves on.
    test::HandClock clock;
    DhdTimings timings = fastTimings();
    timings.silenceTimeout = 1000ms;
    timings.clock = clock.function();
    auto client = startClient("", timings);
    ASSERT_TRUE(waitFor([&] { return console_.sessionOpen(); }));
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(console_.ping("p" + std::to_string(i)));
        ASSERT_TRUE(waitFor([&] { return console_.pongs().size() == static_cast<std::size_t>(i + 1); }));
        clock.advance(400ms);
    }
    ASSERT_TRUE(clock.waitForReads());  // the client has looked at the last time
    EXPECT_EQ(console_.connections(), 1);
    EXPECT_EQ(warnings(".*silent.*"), 0);
    ASSERT_EQ(console_.pongs().size(), 25u);
    EXPECT_EQ(console_.pongs().front(), "p0");
    EXPECT_EQ(console_.pongs().back(), "p24");
}
#pragma GCC diagnostic pop

TEST_F(DhdClientTest, RefusedFaderSubscriptionEndsTheSession) {
    console_.refuse("subscribe", kFaders);
    auto client = startClient();
    ASSERT_TRUE(waitForWarning(
        "DHD console refused the subscription to /audio/mixers/0/faders: \\{.*\"msgID\":2.*\\}"));
    EXPECT_TRUE(waitFor([&] { return console_.connections() >= 2; }));
}

TEST_F(DhdClientTest, RefusedSourceListSubscriptionKeepsTheSession) {
    console_.refuse("subscribe", kSources);
    console_.ignore("get", kSources);
    console_.setFaders(R"({"0":{"fader":-5,"label":"Desk 1"}})");  // no source ids
    auto client = startClient();
    ASSERT_TRUE(waitForWarning(
        "DHD console refused the subscription to /audio/mixers/0/sourcelist: \\{.*\"msgID\":4.*\\}"
        " -- the channels are named by the strips that carry them"));
    ASSERT_TRUE(waitFor([&] { return hasRequest(1, 102); }));
    EXPECT_EQ(console_.connections(), 1);
    EXPECT_TRUE(client->isConnected());
    // The refused subscription does not count as a read source list.
    EXPECT_TRUE(client->channelsReported());
}

TEST_F(DhdClientTest, RefusedSourceListRequestMarksTheListRead) {
    console_.refuse("get", kSources);
    console_.setFaders(R"({"0":{"fader":-5,"label":"Desk 1"}})");
    auto client = startClient();
    ASSERT_TRUE(
        waitForWarning("DHD console refused the request for /audio/mixers/0/sourcelist: .* -- the channels "
                       "are named by the strips "
                       "that carry them"));
    EXPECT_TRUE(waitFor([&] { return !client->channelsReported(); }));
    EXPECT_EQ(client->strips().size(), 1u);
    EXPECT_EQ(console_.connections(), 1);
}

TEST_F(DhdClientTest, SourceListReplyMayCarryTheMixerPath) {
    console_.setSourceList(R"({"audio":{"mixers":{"0":{"sourcelist":{"3":{"_sourceid":11,"_label":"Guest"}},)"
                           R"("faders":{"2":{"sourceid":11}}}}}})");
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return client->channels().size() == 1; }));
    auto channel = client->channels()[0];
    EXPECT_EQ(channel.sourceId, 11);
    EXPECT_EQ(channel.label, "Guest");
    EXPECT_EQ(channel.faders, std::vector<int>{3});
}

TEST_F(DhdClientTest, UpdatesApplyOnlyOnceLoggedIn) {
    console_.setLogin(FakeDhdConsole::Login::delayed, 250ms);
    auto client = startClient("tok");
    ASSERT_TRUE(waitFor([&] { return !console_.requestsOf(1).empty(); }));
    const std::string early =
        R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"4":{"fader":-1}}}}}}})";
    ASSERT_TRUE(console_.send(early));
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    EXPECT_TRUE(client->strips().empty());  // the early update was ignored
    ASSERT_TRUE(console_.send(
        R"({"method":"response","payload":{"audio":{"mixers":{"0":{"faders":{"4":{"fader":-1,"sourceid":3}}}}}}})"));
    ASSERT_TRUE(waitFor([&] { return client->faders() == std::map<int, int>{{5, 3}}; }));
    // A bare fader list is only taken from the replies to the fader requests.
    ASSERT_TRUE(console_.send(R"({"method":"update","payload":{"6":{"fader":-1}}})"));
    ASSERT_TRUE(console_.send(R"({"msgID":77,"payload":{"8":{"fader":-1}}})"));
    ASSERT_TRUE(console_.send(R"({"msgID":3,"payload":{"9":{"fader":-1}}})"));
    ASSERT_TRUE(waitFor([&] { return client->strips().size() == 2; }));
    EXPECT_EQ(client->strips()[1].fader, 10);
}

TEST_F(DhdClientTest, BadMessagesAreLoggedAndTheSessionGoesOn) {
    console_.setFaders(R"({"0":{"fader":-5}})");
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    struct Case {
        const char* text;
        bool warned;  // "Error parsing DHD payload: " expected
    };
    const Case cases[] = {
        {"{", true},
        {"[1,2]", true},
        {"5", true},
        {"null", true},
        {"\"text\"", true},
        {R"({"method":null})", true},
        {R"({"msgID":2,"success":null})", true},
        {R"({"method":5,"payload":7})", false},
        {R"({"method":"update","payload":[1]})", false},
        {R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"1":{"fader":"x","on":[],"label":{}}}}}}}})",
         false},
        {"", false},
    };
    int expectedWarnings = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(console_.send(c.text)) << c.text;
        if (c.warned) ++expectedWarnings;
    }
    // A message whose id is no number counts as a reply to an unknown request: its payload applies.
    ASSERT_TRUE(console_.send(
        R"({"msgID":"abc","success":true,"payload":{"audio":{"mixers":{"0":{"faders":{"7":{"fader":-3}}}}}}})"));
    ASSERT_TRUE(console_.send(
        R"({"msgID":{"x":1},"success":false,"payload":{"audio":{"mixers":{"0":{"faders":{"8":{}}}}}}})"));
    // A last update to know that everything before it was handled.
    ASSERT_TRUE(
        console_.send(R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{"19":{}}}}}}})"));
    ASSERT_TRUE(waitFor([&] { return client->strips().size() >= 4; }));
    std::vector<int> numbers;
    for (const auto& strip : client->strips())
        numbers.push_back(strip.fader);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 8, 20}));  // the failed reply applied nothing
    EXPECT_TRUE(client->faderState(8).open);
    EXPECT_TRUE(waitFor([&] { return warnings("Error parsing DHD payload: .*") >= expectedWarnings; }));
    EXPECT_EQ(warnings("Error parsing DHD payload: .*"), expectedWarnings) << allLines();
    // Still the same session, still alive.
    size_t before = ids(1).size();
    EXPECT_TRUE(waitFor([&] { return ids(1).size() > before + 1; }));
    EXPECT_EQ(console_.connections(), 1);
    EXPECT_TRUE(client->isConnected());
}

TEST_F(DhdClientTest, FloodOfMalformedMessagesLeavesALineOrTwo) {
    // The window runs on a hand-moved clock: handling the flood may take any time on a loaded
    // machine, it stays inside one window until the test moves the clock on.
    auto nowMs = std::make_shared<std::atomic<int64_t>>(0);
    DhdTimings timings = fastTimings();
    timings.logWindow = 2000ms;
    timings.logClock = [nowMs] { return LogThrottle::Clock::time_point(std::chrono::milliseconds(nowMs->load())); };
    auto client = startClient("", timings);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    const auto flooded = [&](int count, int faderMark) {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(console_.send("{\"method\": broken " + std::to_string(i)));
        // An update behind them tells when they were all handled.
        ASSERT_TRUE(console_.send(R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{")" +
                                  std::to_string(faderMark) + R"(":{}}}}}}})"));
        ASSERT_TRUE(
            waitFor([&] { return client->strips().size() >= static_cast<size_t>(faderMark / 10); }, 60000));
    };
    flooded(1000, 10);
    EXPECT_EQ(warnings("Error parsing DHD payload: .*"), 1) << allLines();
    nowMs->store(1999);
    flooded(1, 20);
    EXPECT_EQ(warnings("Error parsing DHD payload: .*"), 1) << allLines();
    nowMs->store(2000);
    flooded(1, 30);
    EXPECT_EQ(warnings("Error parsing DHD payload: .*"), 2) << allLines();
    EXPECT_EQ(warnings("Error parsing DHD payload: .* \\(1000 more since the last report\\)"), 1)
        << allLines();
    EXPECT_EQ(console_.connections(), 1);
}

TEST_F(DhdClientTest, MessageOverTheLimitEndsTheSession) {
    console_.setFaders(R"({"0":{"fader":-5}})");
    // The silence watchdog counts whole messages only, and 8 MiB in fragments can take seconds on a
    // loaded machine: the fast timings' long silence limit keeps the session until then.
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    console_.sendFragmented(8 * 1024 * 1024 + 1, 512 * 1024);
    ASSERT_TRUE(waitForWarning("Poco exception during DHD receive: .*WebSocket message exceeds limit", 1, 60000))
        << allLines();
    ASSERT_TRUE(waitForWarning("DHD console connection lost"));
    EXPECT_TRUE(waitFor([&] { return console_.connections() >= 2 && client->isConnected(); }));
    EXPECT_EQ(warnings("DHD console connection lost"), 1);
}

TEST_F(DhdClientTest, FrameOverTheBufferEndsTheSession) {
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    console_.send(std::string(1024 * 1024 + 1, ' '));
    ASSERT_TRUE(waitForWarning("DHD WebSocket receive failed: .*"));
    EXPECT_TRUE(waitFor([&] { return console_.connections() >= 2; }));
}

TEST_F(DhdClientTest, FrameThatStallsMidwayEndsTheSessionAndNeverHoldsAStop) {
    // The stall limit runs on a clock that only the test moves.
    test::HandClock clock;
    DhdTimings timings = fastTimings();
    timings.clock = clock.function();
    auto client = startClient("", timings);
    ASSERT_TRUE(waitFor([&] { return client->isConnected(); }));
    // A text frame that announces 100 bytes and brings 10.
    ASSERT_TRUE(console_.sendRaw(test::FakeWsServer::frameHeader(0x81, 100) + std::string(10, ' ')));
    for (int i = 0; i < 40 && warnings("DHD WebSocket receive failed: .*stalled.*") == 0; ++i) {
        clock.advance(timings.frameStallTimeout / 4);
        ASSERT_TRUE(clock.waitForReads());
    }
    ASSERT_TRUE(waitForWarning("DHD WebSocket receive failed: .*stalled.*"));
    for (int i = 0; i < 40 && !(console_.connections() >= 2 && client->isConnected()); ++i) {
        clock.advance(timings.reconnectPause);  // far below the connect time-out
        ASSERT_TRUE(clock.waitForReads());
    }
    EXPECT_TRUE(waitFor([&] { return console_.connections() >= 2 && client->isConnected(); }));

    // Stalled again, and the clock stands still: no limit can end the wait, only the stop.
    ASSERT_TRUE(console_.sendRaw(test::FakeWsServer::frameHeader(0x81, 100) + std::string(10, ' ')));
    ASSERT_TRUE(clock.waitForReads());  // the client now waits, inside the frame once it has come
    auto stopped = std::async(std::launch::async, [&] { client->stop(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(warnings("DHD WebSocket receive failed: .*stalled.*"), 1);
}

TEST_F(DhdClientTest, ClosedSessionClearsTheModelAndReconnects) {
    console_.setFaders(R"({"0":{"fader":-5,"sourceid":3}})");
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return client->faders().size() == 1; }));
    console_.setFaders("{}");
    console_.closeSession();
    ASSERT_TRUE(waitForWarning("DHD console connection lost"));
    EXPECT_TRUE(waitFor([&] { return console_.connections() >= 2; }));
    EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
    EXPECT_TRUE(client->faders().empty());
    EXPECT_TRUE(client->strips().empty());
}

TEST_F(DhdClientTest, FailedConnectsAreReportedAndRetried) {
    console_.setRefuseUpgrade(true);
    auto client = startClient();
    ASSERT_TRUE(waitForWarning(
        "DHD connect failed: WebSocket Exception: Cannot upgrade to WebSocket connection: Forbidden"));
    EXPECT_EQ(console_.connections(), 0);
    console_.setRefuseUpgrade(false);
    EXPECT_TRUE(waitFor([&] { return client->isConnected(); }));
    EXPECT_EQ(warnings("DHD connect failed: .*"), 1);

    // A port nobody listens on.
    const test::ClosedPort closed;
    const uint16_t port = closed.port();
    DhdClient refused("127.0.0.1", port, "", fastTimings());
    refused.start();
    EXPECT_TRUE(
        waitForWarning("DHD connect failed: Connection refused: 127\\.0\\.0\\.1:" + std::to_string(port)));
}

TEST_F(DhdClientTest, ReconfigureRestartsOnlyOnChange) {
    DhdClient client("127.0.0.1", console_.port(), "", fastTimings());
    const std::string reconfiguring =
        "Reconfiguring DHD client: 127\\.0\\.0\\.1:" + std::to_string(console_.port());
    auto infos = [&](const std::string& pattern) { return count(Poco::Message::PRIO_INFORMATION, pattern); };

    client.reconfigure("127.0.0.1", console_.port(), "", false);  // same values, not running: nothing
    EXPECT_EQ(infos("Reconfiguring.*"), 0);

    client.reconfigure("127.0.0.1", console_.port(), "", true);
    EXPECT_EQ(infos(reconfiguring), 1);
    ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));

    client.reconfigure("127.0.0.1", console_.port(), "", true);  // unchanged: the session stays
    EXPECT_EQ(infos("Reconfiguring.*"), 1);
    ASSERT_TRUE(waitFor([&] { return hasRequest(1, 101); }));
    EXPECT_EQ(console_.connections(), 1);
    EXPECT_EQ(console_.sessionsEnded(), 0);

    client.reconfigure("127.0.0.1", console_.port(), "new-token", true);  // changed: a new session
    EXPECT_EQ(infos(reconfiguring), 2);
    ASSERT_TRUE(waitFor([&] { return console_.connections() == 2 && !console_.requestsOf(2).empty(); }));
    EXPECT_EQ(console_.requestsOf(2)[0].token, "new-token");
    EXPECT_TRUE(waitFor([&] { return console_.sessionsEnded() == 1; }));
    ASSERT_TRUE(waitFor([&] { return client.isConnected(); }));

    client.reconfigure("127.0.0.1", console_.port(), "new-token", false);
    EXPECT_EQ(infos(reconfiguring + " \\(disabled\\)"), 1);
    EXPECT_FALSE(client.isConnected());
    EXPECT_TRUE(waitFor([&] { return console_.sessionsEnded() == 2; }));

    client.shutdown();
    client.reconfigure("127.0.0.1", console_.port(), "other", true);
    EXPECT_EQ(infos("Reconfiguring.*"), 3);
    std::this_thread::sleep_for(150ms);  // give a wrongly started thread the time to show itself
    EXPECT_EQ(console_.connections(), 2);
    EXPECT_EQ(warnings("DHD console connection lost"), 0);  // stopped sessions are not reported lost
}

TEST_F(DhdClientTest, StopIsPromptInEveryState) {
    // A listener that accepts in the kernel and never answers the upgrade.
    Poco::Net::ServerSocket mute;
    mute.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    mute.listen(8);
    // The production durations (3 s connect time-out, 3 s pause) on a clock that stands still:
    // none of them can run out, so a stop that returns was ended by the stop itself.
    test::HandClock clock;
    DhdTimings production;
    production.clock = clock.function();
    struct Case {
        const char* state;
        uint16_t port;
        std::function<bool(DhdClient&)> reached;
    };
    const test::ClosedPort closed;
    const uint16_t closedPort = closed.port();
    const Case cases[] = {
        {"handshake", mute.address().port(), [](DhdClient&) { return true; }},
        {"pause", closedPort, [&](DhdClient&) { return warnings("DHD connect failed: .*") > 0; }},
        {"session", console_.port(), [](DhdClient& c) { return c.isConnected(); }},
    };
    for (const auto& c : cases) {
        auto linesBefore = capture_->lines().size();
        DhdClient client("127.0.0.1", c.port, "", production);
        client.start();
        ASSERT_TRUE(waitFor([&] { return c.reached(client); })) << c.state;
        ASSERT_TRUE(clock.waitForReads()) << c.state;  // waiting in that state
        auto stopped = std::async(std::launch::async, [&] { client.stop(); });
        EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready) << c.state;
        EXPECT_FALSE(client.isConnected()) << c.state;
        if (std::string(c.state) == "handshake") {
            EXPECT_EQ(capture_->lines().size(), linesBefore)
                << allLines();  // an aborted attempt says nothing
        }
    }
}

TEST_F(DhdClientTest, StopClearsTheModelOfAConnectedSessionOnly) {
    DhdClient idle("127.0.0.1", console_.port(), "", fastTimings());
    idle.mockSource(3, 9, std::string("Mock"));
    idle.stop();  // never connected: mock entries stay
    EXPECT_EQ(idle.faders(), (std::map<int, int>{{3, 9}}));

    console_.setFaders(R"({"0":{"fader":-5,"sourceid":3}})");
    auto client = startClient();
    ASSERT_TRUE(waitFor([&] { return client->faders().size() == 1; }));
    client->stop();
    EXPECT_TRUE(client->faders().empty());
    EXPECT_FALSE(client->isConnected());
    // Start again after a stop.
    client->start();
    EXPECT_TRUE(waitFor([&] { return client->faders().size() == 1; }));
}

}  // namespace
}  // namespace lumastra
