// The web UI's director screen driving a real OBS Studio: headless Chromium (driven by the browser
// test script) clicks Take on a tile, then cues another tile and clicks Go, then Record, while a
// client of the test's own watches what OBS does. OBS, the service and the browser share this
// program's private network namespace (ObsStudioHarness.h).

#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"
#include "integration/obs/ObsStudioHarness.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Poco::JSON::Object;

constexpr int kSceneEvents = 1 << 2;  // obs-websocket's subscription bit for scene events

TEST(WebUiObs, TakeGoAndRecordFromTheDirectorScreenReachTheMixer) {
    test::RawObsClient control(test::kObsPassword);
    // Studio mode on beforehand: switched on by a preview right after a take, the OBS Studio here
    // now and then ended with an exception in one of its worker threads.
    Object::Ptr studioMode = new Object;
    studioMode->set("studioModeEnabled", true);
    ASSERT_TRUE(control.ok("SetStudioModeEnabled", studioMode));
    // Wide on program before the service starts. OBS tells of a switch once its transition has
    // ended, which on a busy machine can be long after the request's answer, and in studio mode
    // it tells of a switch to the scene already on program too: the watcher is there first, and
    // the cuts counted below begin after the set-up's switches to Wide.
    test::RawObsClient watcher(test::kObsPassword, kSceneEvents);
    ASSERT_TRUE(control.ok("SetCurrentProgramScene", test::sceneData("Wide")));

    test::StudioService service(LUMASTRA_BINARY);
    service.start();
    if (HasFatalFailure()) return;

    test::TempDir work;
    test::ServiceProcess browser(
        LUMASTRA_NODE,
        {std::string(LUMASTRA_WEBUI_TESTS) + "/obs.mjs", "--origin",
         "http://127.0.0.1:" + std::to_string(service.port()), "--out", LUMASTRA_SCREENSHOTS},
        work.path());
    // The script waits for each step with its own generous deadline; this bounds it as a whole.
    const auto end = browser.waitExit(240s);
    ASSERT_TRUE(end) << browser.out() << browser.err();
    EXPECT_TRUE(end->exited && end->exitCode == 0) << browser.out() << browser.err() << service.output();

    // What OBS itself put on program, in order: the two cuts, each awaited with a generous deadline.
    // OBS answers a request after every event it sent before it: with the answer in, the events
    // kept meanwhile hold any further cut there was.
    std::vector<std::string> cuts;
    const auto takeCut = [&cuts](const Object::Ptr& event) {
        if (event->getValue<std::string>("eventType") != "CurrentProgramSceneChanged") return;
        const std::string scene = event->getObject("eventData")->getValue<std::string>("sceneName");
        if (cuts.empty() && scene == "Wide") return;  // the set-up's
        cuts.push_back(scene);
    };
    while (cuts.size() < 2) {
        const auto event = watcher.nextEvent(60s);
        if (!event) break;
        takeCut(event);
    }
    watcher.request("GetVersion");
    while (const auto event = watcher.nextEvent(0ms))
        takeCut(event);
    EXPECT_EQ(cuts, (std::vector<std::string>{"Host", "Guest"}));
    EXPECT_EQ(control.request("GetCurrentProgramScene")
                  ->getObject("responseData")
                  ->getValue<std::string>("currentProgramSceneName"),
              "Guest");
    EXPECT_TRUE(control.request("GetRecordStatus")->getObject("responseData")->getValue<bool>("outputActive"));
    control.ok("StopRecord");
    service.stop();
}

}  // namespace
}  // namespace lumastra
