// The director object: its run loop's timing, start and stop, and the reloads.

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "fakes/DirectorHarness.h"
#include "fakes/FakeDhdConsole.h"
#include "fakes/FakeWsServer.h"

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::DirectorHarness;
using test::EngineLog;
using test::FakeSwitcher;

const std::string kLoopbackDhd = R"("dhd": {"enabled": false, "host": "127.0.0.1"})";

std::string settingsWithAttack(int attackMs) {
    return "{" + kLoopbackDhd + R"(, "director": {"attackMs": )" + std::to_string(attackMs) + "}}";
}

// Polls until the condition holds. The deadline only ends a run whose event never comes: a busy
// machine may take seconds to schedule the director thread or the console link.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(DirectorRunLoop, StepTimeIsTheMeasuredGapLimitedTo1To250Ms) {
    // The host's gate opens in one step exactly when the step's dt reaches the attack time.
    struct Case {
        const char* what;
        int attackMs;
        std::chrono::microseconds gap;  // before the measured step; 0 = it is the first step
        bool first;
        bool opens;
    };
    const Case cases[] = {
        {"first step counts 50 ms", 50, 50ms, true, true},
        {"first step counts no more than 50 ms", 51, 50ms, true, false},
        {"a 400 ms gap counts 250", 250, 400ms, false, true},
        {"a 400 ms gap counts no more than 250", 251, 400ms, false, false},
        {"the same millisecond counts 1", 1, 300us, false, true},
        {"the same millisecond counts no more than 1", 2, 300us, false, false},
        {"a gap is truncated to whole milliseconds", 80, 80999us, false, true},
        {"a gap is truncated, not rounded", 81, 80999us, false, false},
    };
    for (const auto& c : cases) {
        DirectorHarness h(settingsWithAttack(c.attackMs));
        h.dhd->mockFaderState(1, true, true);
        h.dhd->mockMeter(1, -70);
        if (!c.first) h.step();  // a quiet step to set the schedule
        h.dhd->mockMeter(1, -20);
        h.clock += std::chrono::duration_cast<std::chrono::nanoseconds>(c.gap);
        h.engine->runStep();
        EXPECT_EQ(h.engine->currentState().activeSpeakerCount, c.opens ? 1 : 0) << c.what;
    }
}

TEST(DirectorRunLoop, StepWithoutSettingsDecidesNothing) {
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    DirectorEngine engine(nullptr, nullptr, nullptr);
    engine.setSwitcher(mixer);
    engine.runStep();
    engine.runStep();
    EXPECT_EQ(engine.currentState().switcherStatus, "Disconnected");
    EXPECT_TRUE(mixer->calls().empty());
    engine.reloadSwitcher();
    engine.reloadSettings();
    engine.reconfigureDhd();
}

TEST(DirectorRunLoop, SwitcherStatusFollowsTheLink) {
    DirectorHarness h("{" + kLoopbackDhd + "}");
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "No Switcher Configured");
    auto mixer = std::make_shared<FakeSwitcher>();
    h.engine->setSwitcher(mixer);
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connecting");
    mixer->setConnected(true, 1);
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connected");
    EXPECT_FALSE(h.engine->currentState().dhdConnected);
}

// A mixer whose link check throws, to show that a failing step is logged and the next one runs.
struct ThrowingSwitcher : FakeSwitcher {
    mutable bool fail = true;
    bool isConnected() const override {
        if (fail) throw std::runtime_error("link check broke");
        return FakeSwitcher::isConnected();
    }
};

TEST(DirectorRunLoop, AFailingStepIsLoggedAndTheNextOneRuns) {
    DirectorHarness h("{" + kLoopbackDhd + "}");
    EngineLog log("DirectorEngine");
    auto mixer = std::make_shared<ThrowingSwitcher>();
    h.engine->setSwitcher(mixer);
    h.step();
    EXPECT_EQ(log.lines("Director tick failed: ", Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"Director tick failed: link check broke"});
    mixer->fail = false;
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connecting");
}

TEST(DirectorThreads, StartAndStopAreIdempotentAndTheSwitcherStaysInstalled) {
    DirectorHarness h("{" + kLoopbackDhd + "}",
                      DirectorEngine::Options{[] { return std::chrono::steady_clock::now(); }, {}, {}});
    EngineLog log("DirectorEngine");
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setConnected(true, 1);
    h.engine->setSwitcher(mixer);
    h.engine->start();
    h.engine->start();
    EXPECT_TRUE(eventually([&] { return h.engine->currentState().switcherStatus == "Connected"; }));
    h.engine->stop();
    h.engine->stop();
    EXPECT_EQ(log.lines("DirectorEngine started").size(), 1u);
    EXPECT_EQ(log.lines("DirectorEngine stopped").size(), 1u);
    EXPECT_EQ(mixer->calls(), std::vector<std::string>{"stop"});
    h.engine->runStep();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connecting");  // installed, no longer connected

    // It can run again after a stop.
    mixer->setConnected(true, 2);
    h.engine->start();
    EXPECT_TRUE(eventually([&] { return h.engine->currentState().switcherStatus == "Connected"; }));
    h.engine->stop();
    EXPECT_EQ(log.lines("DirectorEngine stopped").size(), 2u);
}

TEST(DirectorThreads, StopEndsTheRunLoopWhileTheDirectorsClockStandsStill) {
    // The wait for the next step is measured on the director's clock: one that stands still never
    // ends it, so a stop that returns was let through by the wait itself.
    test::HandClock clock;
    DirectorHarness h("{" + kLoopbackDhd + "}", DirectorEngine::Options{clock.function(), {}, {}});
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setConnected(true, 1);
    h.engine->setSwitcher(mixer);
    h.engine->start();
    ASSERT_TRUE(eventually([&] { return h.engine->currentState().switcherStatus == "Connected"; }));
    ASSERT_TRUE(clock.waitForReads());  // waiting for a next step that the clock never brings
    auto stopped = std::async(std::launch::async, [&] { h.engine->stop(); });
    const bool returned = stopped.wait_for(30s) == std::future_status::ready;
    if (!returned) clock.advance(1h);  // ends the wait, so that the failure does not hang the run
    EXPECT_TRUE(returned);
}

// A mixer that stops the engine from inside a cut, i.e. from the director thread itself.
struct StoppingSwitcher : FakeSwitcher {
    DirectorEngine* engine = nullptr;
    std::atomic<bool> started{false};  // start() has returned
    std::atomic<bool> stopped{false};
    bool cutToScene(const std::string& scene) override {
        if (!stopped.exchange(true)) {
            while (!started)
                std::this_thread::sleep_for(1ms);
            engine->stop();
        }
        return FakeSwitcher::cutToScene(scene);
    }
};

TEST(DirectorThreads, StopFromTheDirectorThreadItselfDoesNotEndTheProcess) {
    // The thread finishes its step after its own stop returns; the engine's destructor waits for it.
    DirectorHarness h("{" + kLoopbackDhd + R"(, "director": {"attackMs": 0, "minShotDurationMs": 0}})",
                      DirectorEngine::Options{[] { return std::chrono::steady_clock::now(); }, {}, {}});
    EngineLog log("DirectorEngine");
    auto mixer = std::make_shared<StoppingSwitcher>();
    mixer->engine = h.engine.get();
    mixer->setConnected(true, 1);
    h.engine->setSwitcher(mixer);
    h.dhd->mockFaderState(1, true, true);
    h.dhd->mockMeter(1, -10);
    h.engine->start();
    mixer->started = true;
    EXPECT_TRUE(eventually([&] { return !log.lines("Joining director thread failed: ").empty(); }));
    // The cut that stopped the engine fails last: the mixer was stopped with it.
    EXPECT_TRUE(
        eventually([&] { return !log.lines("Cut to ch-1 not made: the video mixer did not take").empty(); }));
    EXPECT_EQ(log.lines("DirectorEngine stopped").size(), 1u);
    h.engine->stop();  // nothing left to stop
    EXPECT_EQ(log.lines("DirectorEngine stopped").size(), 1u);
}

TEST(DirectorChannelFollowing, APerspectiveOnAFaderFollowsTheSourceItCarries) {
    struct Case {
        std::string sourceList;
        std::string label;
        std::string channelText;
    };
    const Case cases[] = {
        {R"([{"_sourceid": 12, "_label": "Host"}])", "Host", "\"Host\" (#12)"},
        {R"([])", "", "#12"},
    };
    for (const auto& c : cases) {
        test::FakeDhdConsole console;
        console.setFaders(R"({"audio": {"mixers": {"0": {"faders": {"2": {"sourceid": 12, "fader": 0}}}}}})");
        console.setSourceList(c.sourceList);
        DirectorHarness h(R"({"dhd": {"enabled": true, "host": "127.0.0.1", "port": )" +
                          std::to_string(console.port()) + "}}");
        EngineLog log("DirectorEngine");
        h.engine->reconfigureDhd();
        // The source list may come after the faders: wait for the label it gives, if any.
        ASSERT_TRUE(eventually([&] {
            if (!h.dhd->isConnected() || h.dhd->faders().empty()) return false;
            for (const auto& channel : h.dhd->channels())
                if (channel.sourceId == 12) return c.label.empty() || channel.label == c.label;
            return false;
        }));

        h.step();
        const auto moved = h.store->perspectives().at(3);
        ASSERT_EQ(moved.id, "ch-3");
        EXPECT_EQ(moved.dhdSourceId, 12);
        EXPECT_EQ(moved.dhdFaderId, 0);
        EXPECT_EQ(log.lines("Perspective "),
                  std::vector<std::string>{
                      "Perspective \"Guest 1\" follows the DHD channel " + c.channelText +
                      " now, not fader 3: the channel it was on when the console was first asked"});
        EXPECT_NE(test::readFile(h.dir.file("settings.json")).find("\"dhdSourceId\": 12"), std::string::npos);
        EXPECT_TRUE(h.engine->currentState().dhdConnected);
        h.dhd->shutdown();
    }
}

TEST(DirectorChannelFollowing, TheConsoleIsAskedAtMostOnceASecond) {
    test::FakeDhdConsole console;
    console.setFaders(R"({"audio": {"mixers": {"0": {"faders": {"0": {"sourceid": 7}}}}}})");
    DirectorHarness h(R"({"dhd": {"enabled": true, "host": "127.0.0.1", "port": )" +
                      std::to_string(console.port()) +
                      R"(}, "channels": [{"id": "wide", "dhdFaderId": 0}, {"id": "a", "dhdFaderId": 2}]})");
    EngineLog log("DirectorEngine");
    h.engine->reconfigureDhd();
    ASSERT_TRUE(eventually([&] { return h.dhd->isConnected() && !h.dhd->faders().empty(); }));
    h.step();  // fader 2 carries nothing yet: nothing to follow
    h.dhd->mockSource(2, 9, std::nullopt);
    for (int i = 0; i < 19; ++i)
        h.step();  // 950 ms after the first look
    EXPECT_EQ(h.store->perspectives().at(1).dhdFaderId, 2);
    h.step();  // 1000 ms
    EXPECT_EQ(h.store->perspectives().at(1).dhdSourceId, 9);
    EXPECT_EQ(log.lines("Perspective ").size(), 1u);
    h.dhd->shutdown();
}

TEST(DirectorReloads, ReloadSettingsTakesThePacingButNeverTheMode) {
    DirectorHarness h("{" + kLoopbackDhd + R"(, "director": {"mode": "manual"}})");
    ASSERT_EQ(h.engine->currentState().mode, "manual");
    ASSERT_TRUE(h.store->setPacing("relaxed"));
    h.store->setMode("auto");
    h.engine->reloadSettings();
    EXPECT_EQ(h.engine->currentState().pacing, "relaxed");
    EXPECT_EQ(h.engine->currentState().mode, "manual");
}

TEST(DirectorReloads, ReloadSwitcherReplacesItOnlyWhenItsSettingsChanged) {
    std::vector<SwitcherConfig> made;
    std::vector<std::shared_ptr<FakeSwitcher>> built;
    DirectorEngine::Options options;
    options.makeSwitcher = [&](const SwitcherConfig& config) -> std::shared_ptr<ISwitcher> {
        made.push_back(config);
        if (config.obsPassword == "builds nothing") return nullptr;
        built.push_back(std::make_shared<FakeSwitcher>());
        return built.back();
    };
    DirectorHarness h("{" + kLoopbackDhd + R"(, "switcher": {"obsHost": "127.0.0.1", "obsPort": 4455}})",
                      options);
    EngineLog log("DirectorEngine");
    auto first = std::make_shared<FakeSwitcher>();
    h.engine->setSwitcher(first);

    h.engine->reloadSwitcher();
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(log.lines("Reloading switcher").empty());

    ASSERT_TRUE(h.store->applyUpdate(R"({"switcher": {"obsPassword": "new secret"}})"));
    h.engine->reloadSwitcher();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].obsPassword, "new secret");
    EXPECT_EQ(built[0]->calls(), std::vector<std::string>{"start"});
    EXPECT_EQ(first->calls(), std::vector<std::string>{"stop"});
    EXPECT_EQ(log.lines("Reloading switcher"),
              std::vector<std::string>{"Reloading switcher: type=obs, host=127.0.0.1:4455"});
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connecting");

    // A reload that makes no switcher leaves none installed.
    ASSERT_TRUE(h.store->applyUpdate(R"({"switcher": {"obsPassword": "builds nothing"}})"));
    h.engine->reloadSwitcher();
    EXPECT_EQ(built[0]->calls(), (std::vector<std::string>{"start", "stop"}));
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "No Switcher Configured");
    // With no switcher installed the reload always runs.
    h.engine->reloadSwitcher();
    EXPECT_EQ(made.size(), 3u);
}

}  // namespace
}  // namespace lumastra
