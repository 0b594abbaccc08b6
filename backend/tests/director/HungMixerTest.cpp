// The director's view of a video mixer that hangs: the real mixer link against a fake OBS that
// stops answering, on a clock the test moves, read by the director's own step.

#include <gtest/gtest.h>

#include "devices/ObsSwitcher.h"
#include "fakes/DirectorHarness.h"
#include "fakes/FakeObsServer.h"

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::DirectorHarness;
using test::FakeObsServer;
using test::HandClock;
using test::waitFor;

const std::string kLoopbackDhd = R"("dhd": {"enabled": false, "host": "127.0.0.1"})";

TEST(DirectorHungMixer, AMixerThatStopsAnsweringIsShownOfflineAndOnlineAgainOnceItRuns) {
    FakeObsServer obs;
    obs.setScenes({"Wide", "Host"}, "Wide");
    HandClock clock;
    ObsSwitcher::Timing timing;
    timing.clock = clock.function();
    timing.quietInterval = 50ms;
    auto mixer = std::make_shared<ObsSwitcher>("127.0.0.1", obs.port(), "", timing);
    DirectorHarness h("{" + kLoopbackDhd + "}");
    h.engine->setSwitcher(mixer);
    mixer->start();
    ASSERT_TRUE(waitFor([&] { return mixer->isConnected() && mixer->recordState().known; }));
    ASSERT_TRUE(mixer->refreshInputs());  // every answer to the first requests has been read
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connected");

    // Hung: the production check (2 s quiet, then 2 s for an answer) drops the link.
    obs.freeze();
    clock.advance(timing.livenessQuiet);
    ASSERT_TRUE(obs.waitForRequests("GetVersion"));
    clock.advance(timing.livenessWait);
    ASSERT_TRUE(waitFor([&] { return !mixer->isConnected(); }));
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connecting");

    // Running again: connected once the pause has passed.
    ASSERT_TRUE(clock.waitForReads());  // in the pause
    obs.resume();
    clock.advance(timing.reconnectPause);
    ASSERT_TRUE(waitFor([&] { return mixer->isConnected(); }));
    h.step();
    EXPECT_EQ(h.engine->currentState().switcherStatus, "Connected");
    mixer->stop();
}

}  // namespace
}  // namespace lumastra
