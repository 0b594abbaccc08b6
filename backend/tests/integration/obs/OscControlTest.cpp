// A studio controller drives the director over OSC with liblo's tools, against a real OBS Studio
// (one instance per program, see ObsStudioHarness.h): a take puts the perspective's scene on
// program, and a subscriber sees the tally change.

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeWsServer.h"
#include "fakes/OscDump.h"
#include "fakes/TestSupport.h"
#include "integration/obs/ObsStudioHarness.h"
#include "osc/OscServer.h"
#include "osc/OscStudio.h"

#include <Poco/Net/DatagramSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace lumastra {
namespace {

using test::kObsPassword;
using test::kObsPort;
using test::kObsWait;

// The text goes through the shell unquoted, so spaces split it: "/subscribe i 9000" becomes the
// address, the type tag and the value. ASSERT returns from this helper only, so after a failed
// send the test carries on until one of its own checks fails.
void oscsend(uint16_t port, const std::string& rest) {
    const std::string command = "oscsend 127.0.0.1 " + std::to_string(port) + " " + rest;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(OscControlWithObs, APerspectiveTakePutsItsSceneOnProgramAndTheTallyReachesASubscriber) {
    ASSERT_NE(test::studio, nullptr);
    test::RawObsClient obs(kObsPassword);
    // The OBS instance is shared with other tests and may still show another scene. Starting on
    // "Wide" puts perspective 1 on air before anyone subscribes.
    ASSERT_TRUE(obs.ok("SetCurrentProgramScene", test::sceneData("Wide")));

    test::TempDir dir;
    // Picked before the settings are written, because the same number goes into the "osc" block
    // and to oscsend.
    const uint16_t oscPort = test::freeUdpPort();
    // Perspectives are numbered from 1 in the order of "channels": wide is 1, host 2, guest 3.
    test::writeFile(dir.file("settings.json"),
                    std::string(R"({"dhd": {"enabled": false, "host": "127.0.0.1"},)") +
                        R"("director": {"mode": "manual", "wideScene": "Wide"},)" +
                        R"("osc": {"enabled": true, "port": )" + std::to_string(oscPort) + "}," +
                        R"("switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                        std::to_string(kObsPort) + R"(, "obsPassword": ")" + kObsPassword + R"("},)" +
                        R"("channels": [{"id": "wide", "name": "Wide", "targetScene": "Wide"},)" +
                        R"({"id": "host", "name": "Host", "dhdFaderId": 1, "targetScene": "Host"},)" +
                        R"({"id": "guest", "name": "Guest", "dhdFaderId": 2, "targetScene": "Guest"}]})");
    auto store = std::make_shared<SettingsStore>(dir.file("settings.json"));
    ASSERT_TRUE(store->load());
    auto director = std::make_shared<DirectorEngine>(store, std::make_shared<EventBus>(),
                                                     std::make_shared<DhdClient>("127.0.0.1", 1, ""));
    director->reloadSwitcher();
    director->start();
    // The take below needs a live OBS link, so nothing is sent before the director reports one.
    ASSERT_TRUE(
        test::waitFor([&] { return director->currentState().switcherStatus == "Connected"; }, kObsWait));
    OscServer server(store, director);
    server.applySettings();
    ASSERT_TRUE(server.isRunning());

    test::OscDump subscriber(test::OscDump::Transport::Udp);
    oscsend(oscPort, "/subscribe i " + std::to_string(subscriber.port()));
    // Searches everything received so far for the exact text, e.g. "/perspective/3/tally i 1" for
    // 3. Once true it stays true, even after that tally goes off.
    const auto tallyOn = [&](int n) {
        const std::string line = "/perspective/" + std::to_string(n) + "/tally i 1";
        const auto got = subscriber.messages();
        return std::find(got.begin(), got.end(), line) != got.end();
    };
    // Seeing perspective 1 on proves that the subscription works before the take changes anything.
    ASSERT_TRUE(test::waitFor([&] { return tallyOn(1); }, kObsWait));

    // Sent without an argument, which counts as a trigger; a 0 would not.
    oscsend(oscPort, "/perspective/3/take");
    EXPECT_TRUE(test::waitFor(
        [&] {
            // Asks OBS itself rather than the director, and polls because oscsend does not wait
            // for the take.
            return obs.request("GetCurrentProgramScene")
                       ->getObject("responseData")
                       ->getValue<std::string>("currentProgramSceneName") == "Guest";
        },
        kObsWait));
    EXPECT_TRUE(test::waitFor([&] { return tallyOn(3); }, kObsWait));
    // Read once, without waiting: the off for perspective 1 has to be in by the time the on for 3
    // is seen.
    const auto got = subscriber.messages();
    EXPECT_NE(std::find(got.begin(), got.end(), "/perspective/1/tally i 0"), got.end());

    // The server holds the director, so it stops first and no OSC message reaches a stopped
    // director.
    server.shutdown();
    director->stop();
}

}  // namespace
}  // namespace lumastra
