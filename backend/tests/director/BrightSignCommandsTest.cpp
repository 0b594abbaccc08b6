// Player commands: the URL built from a command, the worker that alone talks to the player (a real
// HTTP server on 127.0.0.1 that can be slow), its queue, its probes and their log lines.

#include <gtest/gtest.h>

#include <thread>

#include "fakes/DirectorHarness.h"
#include "fakes/FakePlayer.h"
#include "fakes/PeerListeners.h"

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::DirectorHarness;
using test::EngineLog;
using test::FakePlayer;
using test::FakeSwitcher;

constexpr int kWarn = Poco::Message::PRIO_WARNING;
constexpr int kInfo = Poco::Message::PRIO_INFORMATION;

TEST(BrightSignUrl, BuiltFromTheCommand) {
    struct Case {
        std::string address;
        uint16_t port;
        std::string command;
        std::string url;
    };
    const std::string base = "http://10.0.0.5:9090";
    const Case cases[] = {
        {"10.0.0.5", 9090, "show=intro", base + "/api?show=intro"},
        {"10.0.0.5", 9090, "?play=1", base + "/api?play=1"},
        {"10.0.0.5", 9090, "/api?play=1", base + "/api?play=1"},
        {"10.0.0.5", 9090, "play=1", base + "/api?play=1"},
        {"10.0.0.5", 9090, "", base + "/api"},
        {"10.0.0.5", 9090, "/api/status", base + "/api?/api/status"},
        {"10.0.0.5", 8080, "x y", "http://10.0.0.5:8080/api?x y"},  // nothing is encoded
        {"10.0.0.5", 0, "x", "http://10.0.0.5:0/api?x"},  // the port as passed: callers turn 0 into 9090
        // Absolute commands: sent unchanged when they point at the player, refused otherwise.
        {"10.0.0.5", 9090, "http://10.0.0.5:8080/other?x=1", "http://10.0.0.5:8080/other?x=1"},
        {"10.0.0.5", 9090, "https://10.0.0.5/api?x", "https://10.0.0.5/api?x"},
        {"10.0.0.5", 9090, "http://10.0.0.6/api?x", ""},
        {"10.0.0.5", 9090, "http://10.0.0.5.example.com/api", ""},
        {"10.0.0.5", 9090, "http://10.0.0.5:99999/api", ""},  // does not parse
        {"10.0.0.5", 9090, "http://", ""},
        // Only lower-case schemes make a command absolute.
        {"10.0.0.5", 9090, "HTTP://10.0.0.6/api", base + "/api?HTTP://10.0.0.6/api"},
        // The URL's host is folded to lower case, the configured address is not.
        {"player.local", 9090, "http://Player.LOCAL/api?x", "http://Player.LOCAL/api?x"},
        {"Player.local", 9090, "http://Player.local/api?x", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildBrightSignUrl(c.address, c.port, c.command), c.url) << c.address << " " << c.command;
}

// How long the engine's log lines may take before a test gives up: the deadline only ends a run
// whose event never comes, so it allows for a machine busy with other work.
constexpr std::chrono::milliseconds kDeadline = 30s;

// Polls the log until a line beginning with the prefix is there.
bool waitForLine(const EngineLog& log, const std::string& prefix, std::size_t count = 1,
                 std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log.lines(prefix).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string playerSettings(uint16_t port, bool enabled = true, const std::string& extra = "") {
    return R"({"dhd": {"enabled": false, "host": "127.0.0.1"}, "director": {"mode": "manual"},
        "brightsign": {"enabled": )" +
           std::string(enabled ? "true" : "false") + R"(, "ip": "127.0.0.1", "port": )" +
           std::to_string(port) +
           R"(},
        "channels": [
          {"id": "wide", "name": "Wide", "targetScene": "Studio Wide", "targetInput": 4, "brightsignCommand": "show=wide"},
          {"id": "ch-1", "name": "Host", "dhdFaderId": 1, "targetCameraId": "cam-1", "targetScene": "Cam Host",
           "brightsignCommand": "show=host"},
          {"id": "ch-2", "name": "Guest", "dhdFaderId": 2, "targetScene": "Cam Guest", "brightsignCommand": ""},
          {"id": "ch-3", "name": "Elsewhere", "dhdFaderId": 3, "targetScene": "Cam 3",
           "brightsignCommand": "http://127.0.0.2/api?x=1"}])" +
           extra + "}";
}

// The engine started on the real clock, with a player that it probes only when asked (or at the
// given interval).
DirectorEngine::Options realClock(std::chrono::milliseconds probeInterval = std::chrono::hours(1)) {
    DirectorEngine::Options options;
    options.now = [] { return std::chrono::steady_clock::now(); };
    options.brightSignProbeInterval = probeInterval;
    return options;
}

struct PlayerFixture : ::testing::Test {
    FakePlayer player;
    EngineLog log{"DirectorEngine"};
    DirectorHarness h{playerSettings(player.port()), realClock()};
    std::shared_ptr<FakeSwitcher> mixer = std::make_shared<FakeSwitcher>();
    std::string address = "127.0.0.1:" + std::to_string(player.port());

    void SetUp() override {
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        h.engine->setSwitcher(mixer);
    }
    void TearDown() override {
        player.release();
        h.engine->stop();
    }
    // Starts the engine and waits for its first probe to be answered.
    void startAndProbe() {
        h.engine->start();
        ASSERT_TRUE(waitForLine(log, "BrightSign player " + address + " is reachable"));
        ASSERT_EQ(player.requests(), std::vector<std::string>{"/api"});
    }
};

TEST_F(PlayerFixture, ACutNeverWaitsForThePlayer) {
    startAndProbe();
    player.hold();
    std::string error;
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1", &error)) << error;
    EXPECT_EQ(mixer->program(), "Cam Host");
    ASSERT_EQ(player.waitFor(2).back(), "/api?show=host");
    // The cut is done while the player still holds its answer; a second one goes through as well
    // and its command waits behind the first.
    ASSERT_TRUE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", "", &error)) << error;
    EXPECT_EQ(mixer->program(), "Studio Wide");
    EXPECT_EQ(player.answered(), 1u);  // only the probe
    // The player answers only now. Had a cut sent its command itself, it would have returned only
    // once its wait for the answer ran out, and the command would stand as failed.
    player.release();
    ASSERT_TRUE(waitForLine(log, "BrightSign command response: ", 2));
    EXPECT_EQ(player.requests(), (std::vector<std::string>{"/api", "/api?show=host", "/api?show=wide"}));
    EXPECT_TRUE(log.lines("BrightSign command failed").empty());
    EXPECT_EQ(
        log.lines("Dispatching BrightSign command: "),
        (std::vector<std::string>{"Dispatching BrightSign command: http://" + address + "/api?show=host",
                                  "Dispatching BrightSign command: http://" + address + "/api?show=wide"}));
}

TEST_F(PlayerFixture, SixteenCommandsWaitAtMostAndGoBeforeAProbe) {
    startAndProbe();
    player.hold();
    // The worker is busy with the first command while seventeen more arrive and a probe is asked for.
    h.engine->queueBrightSignCommand("n=0");
    const auto first = player.waitFor(2);
    ASSERT_EQ(first.back(), "/api?n=0") << ::testing::PrintToString(first);
    for (int i = 1; i <= 17; ++i)
        h.engine->queueBrightSignCommand("n=" + std::to_string(i));
    h.engine->reloadSettings();
    player.release();

    std::vector<std::string> expected = {"/api", "/api?n=0"};
    for (int i = 2; i <= 17; ++i)
        expected.push_back("/api?n=" + std::to_string(i));
    expected.push_back("/api");
    EXPECT_EQ(player.waitFor(expected.size()), expected);
}

TEST_F(PlayerFixture, CommandsFollowTheCutsThatSendThem) {
    startAndProbe();
    std::string error;
    // ch-2 has no command; ch-3's points at another host and is refused; ch-1's goes out once, not
    // again for the shot already on air; a failed cut sends nothing.
    ASSERT_TRUE(h.engine->executeCut("ch-2", 1, "Cam Guest", "speaker", "ch-2", &error)) << error;
    ASSERT_TRUE(h.engine->executeCut("ch-3", 1, "Cam 3", "speaker", "ch-3", &error)) << error;
    EXPECT_EQ(
        log.lines("BrightSign command ignored: ", kWarn),
        std::vector<std::string>{"BrightSign command ignored: URL does not point at the player 127.0.0.1"});
    ASSERT_TRUE(h.engine->executeCut("cam-1", 1, "Cam Host", "manual", "", &error)) << error;
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1", &error)) << error;
    mixer->refuseCuts(true);
    EXPECT_FALSE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", ""));
    mixer->refuseCuts(false);
    ASSERT_TRUE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", "", &error)) << error;
    EXPECT_EQ(player.waitFor(3), (std::vector<std::string>{"/api", "/api?show=host", "/api?show=wide"}));

    // Switched off: a cut sends nothing (the next command after switching on again shows it).
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"enabled": false}})"));
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1", &error)) << error;
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"enabled": true}})"));
    ASSERT_TRUE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", "", &error)) << error;
    EXPECT_EQ(player.waitFor(4),
              (std::vector<std::string>{"/api", "/api?show=host", "/api?show=wide", "/api?show=wide"}));
}

TEST_F(PlayerFixture, APreviewSendsTheCommandWhenSoConfiguredAndTheCutThenDoesNot) {
    startAndProbe();
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"executeAtPreview": true}})"));
    std::string error;
    // Previewed, then taken: sent once, at the preview (found by id, and by camera reference).
    ASSERT_TRUE(h.engine->manualPreview("ch-1", "", 0, ""));
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1", &error)) << error;
    ASSERT_TRUE(h.engine->manualPreview("", "wide", 0, ""));
    ASSERT_TRUE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", "", &error)) << error;
    // A, then B previewed, then A taken: A's command goes again, since B's preview came last.
    ASSERT_TRUE(h.engine->manualPreview("ch-1", "", 0, ""));
    ASSERT_TRUE(h.engine->manualPreview("wide", "", 0, ""));
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1", &error)) << error;
    // Without sending at preview, a preview sends nothing and forgets what an earlier one sent.
    ASSERT_TRUE(h.engine->manualPreview("wide", "", 0, ""));
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"executeAtPreview": false}})"));
    ASSERT_TRUE(h.engine->manualPreview("wide", "", 0, ""));
    ASSERT_TRUE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", "", &error)) << error;

    const std::vector<std::string> expected = {"/api",           "/api?show=host", "/api?show=wide",
                                               "/api?show=host", "/api?show=wide", "/api?show=host",
                                               "/api?show=wide", "/api?show=wide"};
    EXPECT_EQ(player.waitFor(expected.size()), expected);
}

TEST_F(PlayerFixture, ReplyBodiesAreLoggedCutWithTheirLength) {
    struct Case {
        std::string body;
        std::string logged;
    };
    const std::string long600(600, 'a');
    // 511 plain bytes, then a two-byte character that would straddle the cut.
    const std::string straddling = std::string(511, 'b') + "\xC3\xA9" + "tail";
    const Case cases[] = {
        {"OK", "OK (2 bytes)"},
        {"", " (0 bytes)"},
        {"line\r\n\x7F", "line\\x0D\\x0A\\x7F (7 bytes)"},
        {std::string(512, 'c'), std::string(512, 'c') + " (512 bytes)"},
        {long600, std::string(512, 'a') + "... (600 bytes)"},
        {straddling, std::string(511, 'b') + "... (517 bytes)"},
        {std::string(2 * 1024 * 1024, 'd').substr(0, 1048576), std::string(512, 'd') + "... (1048576 bytes)"},
    };
    startAndProbe();
    std::size_t n = 0;
    for (const auto& c : cases) {
        player.setReply(200, c.body);
        h.engine->queueBrightSignCommand("n=" + std::to_string(n));
        ++n;
        ASSERT_TRUE(waitForLine(log, "BrightSign command response: ", n));
        EXPECT_EQ(log.lines("BrightSign command response: ", kInfo).back(),
                  "BrightSign command response: " + c.logged);
    }
}

TEST(BrightSignPlayer, ReachabilityIsLoggedWhenItChanges) {
    FakePlayer player;
    EngineLog log("DirectorEngine");
    DirectorHarness h(playerSettings(player.port()), realClock(20ms));
    const std::string reachable =
        "BrightSign player 127.0.0.1:" + std::to_string(player.port()) + " is reachable";
    const std::string unreachable =
        "BrightSign player 127.0.0.1:" + std::to_string(player.port()) + " is not reachable: ";
    EXPECT_EQ(h.engine->brightSignReachability(), BrightSignReachability::Unknown);
    h.engine->start();
    ASSERT_TRUE(waitForLine(log, reachable));
    // Probes go on; the state is logged only when it changes.
    ASSERT_GE(player.waitFor(5).size(), 5u);
    EXPECT_EQ(log.lines("BrightSign player ").size(), 1u);
    EXPECT_EQ(h.engine->brightSignReachability(), BrightSignReachability::Reachable);
    EXPECT_NE(h.engine->telemetryJson().find(R"("brightsignConnected":true)"), std::string::npos);

    // A refusal is an answer; a server error is not.
    player.setReply(404);
    // The worker sends the second request only after it dealt with the answer to the first.
    const std::size_t twoMore = player.requests().size() + 2;
    ASSERT_GE(player.waitFor(twoMore).size(), twoMore);
    EXPECT_EQ(log.lines("BrightSign player ").size(), 1u);
    player.setReply(503);
    ASSERT_TRUE(waitForLine(log, unreachable));
    EXPECT_EQ(log.lines(unreachable, kWarn), std::vector<std::string>{unreachable + "HTTP 503"});
    EXPECT_EQ(h.engine->brightSignReachability(), BrightSignReachability::Unreachable);
    EXPECT_NE(h.engine->telemetryJson().find(R"("brightsignConnected":false)"), std::string::npos);
    player.setReply(200);
    ASSERT_TRUE(waitForLine(log, reachable, 2));

    // Switched off: Unknown without a word; switched on again, the next state is logged even
    // though it is the one before.
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"enabled": false}})"));
    h.engine->reloadSettings();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (h.engine->brightSignReachability() != BrightSignReachability::Unknown &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.engine->brightSignReachability(), BrightSignReachability::Unknown);
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"enabled": true}})"));
    h.engine->reloadSettings();
    ASSERT_TRUE(waitForLine(log, reachable, 3));
    EXPECT_EQ(log.lines("BrightSign player ").size(), 4u);
    h.engine->stop();
}

TEST(BrightSignPlayer, ACommandThatFailsIsReportedAndNotRetried) {
    // Nothing listens on the player's port.
    const test::ClosedPort refusing;
    const uint16_t closed = refusing.port();
    EngineLog log("DirectorEngine");
    DirectorHarness h(playerSettings(closed), realClock());
    h.engine->start();
    const std::string unreachable =
        "BrightSign player 127.0.0.1:" + std::to_string(closed) + " is not reachable: ";
    ASSERT_TRUE(waitForLine(log, unreachable));
    h.engine->queueBrightSignCommand("play=1");
    ASSERT_TRUE(waitForLine(log, "BrightSign command failed (0): request failed: "));
    EXPECT_EQ(log.lines("Dispatching BrightSign command: ").size(), 1u);
    EXPECT_EQ(log.lines("BrightSign player ").size(), 1u);  // still unreachable: not logged again
    h.engine->stop();
}

TEST(BrightSignPlayer, PortZeroIsKeptAndMeansThePlayersDefault9090) {
    // The player must listen on 9090 itself: inside a network of the test's own, where that port
    // is free whatever else runs on this machine.
    const bool ran = test::runInPrivateNetwork([] {
        FakePlayer player(9090);
        EngineLog log("DirectorEngine");
        DirectorHarness h(playerSettings(0), realClock());
        EXPECT_EQ(h.store->brightSign().port, 0);
        h.engine->start();
        ASSERT_TRUE(waitForLine(log, "BrightSign player 127.0.0.1:9090 is reachable"));
        h.engine->queueBrightSignCommand("play=1");
        EXPECT_EQ(player.waitFor(2), (std::vector<std::string>{"/api", "/api?play=1"}));
        EXPECT_EQ(
            log.lines("Dispatching BrightSign command: "),
            std::vector<std::string>{"Dispatching BrightSign command: http://127.0.0.1:9090/api?play=1"});
        h.engine->stop();
    });
    EXPECT_TRUE(ran) << "a network namespace needs root";
}

TEST(BrightSignPlayer, NothingIsQueuedOrProbedWhenSwitchedOff) {
    FakePlayer player;
    EngineLog log("DirectorEngine");
    DirectorHarness h(playerSettings(player.port(), false), realClock(20ms));
    h.engine->start();
    h.engine->queueBrightSignCommand("play=1");
    EXPECT_EQ(h.engine->brightSignReachability(), BrightSignReachability::Unknown);
    ASSERT_TRUE(h.store->applyUpdate(R"({"brightsign": {"enabled": true}})"));
    h.engine->reloadSettings();
    const auto probe = player.waitFor(1);
    ASSERT_FALSE(probe.empty());
    EXPECT_EQ(probe.front(), "/api");
    EXPECT_TRUE(log.lines("Dispatching BrightSign command: ").empty());
    h.engine->stop();
}

}  // namespace
}  // namespace lumastra
