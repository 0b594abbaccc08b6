// The OBS link against a real OBS Studio, headless under Xvfb (see ObsStudioHarness.h: one OBS
// instance serves the whole program, inside a private network namespace).

#include "devices/ObsSwitcher.h"
#include "fakes/FakeWsServer.h"
#include "fakes/TestSupport.h"
#include "integration/obs/ObsStudioHarness.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;
using test::kObsPassword;
using test::kObsPort;
using test::RawObsClient;
using test::sceneData;
using test::studio;

// A switcher with the production timing, connected, with the studio in a known state.
class ObsStudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(studio, nullptr);
        RawObsClient raw(kObsPassword);
        Object::Ptr off = new Object;
        off->set("studioModeEnabled", false);
        raw.ok("SetStudioModeEnabled", off);
        raw.ok("SetCurrentProgramScene", sceneData("Wide"));
    }
    std::unique_ptr<ObsSwitcher> connect(const std::string& password = kObsPassword) {
        auto s = std::make_unique<ObsSwitcher>("127.0.0.1", kObsPort, password);
        s->start();
        EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->recordState().known; }, 10000))
            << s->lastConnectError();
        return s;
    }
};

TEST_F(ObsStudioTest, PasswordDecidesTheLogin) {
    auto right = connect();
    EXPECT_TRUE(right->isConnected());
    EXPECT_EQ(right->connectionGeneration(), 1u);

    ObsSwitcher wrong("127.0.0.1", kObsPort, "not-the-password");
    wrong.start();
    EXPECT_TRUE(test::waitFor([&] { return !wrong.lastConnectError().empty(); }, 10000));
    EXPECT_EQ(wrong.lastConnectError(), "Exception: OBS: Empty Identified frame");
    EXPECT_FALSE(wrong.isConnected());
    EXPECT_EQ(wrong.connectionGeneration(), 0u);
}

TEST_F(ObsStudioTest, ScenesAndAProgramChangedByAnotherClientAreMirrored) {
    auto s = connect();
    EXPECT_EQ(s->sceneList(), (std::vector<std::string>{"Guest", "Host", "Wide"}));  // OBS lists bottom-up
    EXPECT_EQ(s->currentProgramScene(), "Wide");
    EXPECT_EQ(s->currentPreviewScene(), "None");  // studio mode off
    RawObsClient other(kObsPassword);
    ASSERT_TRUE(other.ok("SetCurrentProgramScene", sceneData("Guest")));
    EXPECT_TRUE(test::waitFor([&] { return s->currentProgramScene() == "Guest"; }));
}

TEST_F(ObsStudioTest, CutWaitsForOBSAndIsConfirmedByItsEvent) {
    auto s = connect();
    EXPECT_TRUE(s->cutToScene("Host"));
    EXPECT_EQ(s->lastError(), "");
    EXPECT_EQ(s->currentProgramScene(), "Host");
    RawObsClient other(kObsPassword);
    EXPECT_EQ(other.request("GetCurrentProgramScene")
                  ->getObject("responseData")
                  ->getValue<std::string>("currentProgramSceneName"),
              "Host");
    EXPECT_FALSE(s->cutToScene("No Such Scene"));
    EXPECT_EQ(s->lastError().rfind("OBS refused SetCurrentProgramScene (code 600)", 0), 0u) << s->lastError();
    EXPECT_TRUE(s->refreshSceneList());
}

TEST_F(ObsStudioTest, StudioModePreviewAndTransition) {
    auto s = connect();
    RawObsClient other(kObsPassword);
    const auto obsPreview = [&] {
        const auto data = other.request("GetCurrentPreviewScene")->getObject("responseData");
        return data ? data->optValue<std::string>("currentPreviewSceneName", "") : std::string();
    };
    const auto studioModeOn = [&] {
        return other.request("GetStudioModeEnabled")
            ->getObject("responseData")
            ->getValue<bool>("studioModeEnabled");
    };
    EXPECT_FALSE(s->previewSceneIfStudioMode("Host"));  // studio mode is off
    // OBS handles requests concurrently: the preview request may overtake the switch to studio
    // mode and be refused. Whatever OBS did, the mirror must end up showing OBS's preview.
    EXPECT_TRUE(s->previewSceneWithStudioMode("Guest"));
    ASSERT_TRUE(test::waitFor(studioModeOn));
    EXPECT_TRUE(
        test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == obsPreview(); }));

    EXPECT_TRUE(s->previewSceneIfStudioMode("Host"));
    EXPECT_TRUE(test::waitFor([&] { return obsPreview() == "Host"; }));
    EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Host"; }));
    // A preview that OBS refuses is read again rather than kept.
    EXPECT_TRUE(s->previewSceneIfStudioMode("No Such Scene"));
    EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Host"; }));
    EXPECT_TRUE(s->triggerTransition());
    EXPECT_TRUE(test::waitFor([&] { return s->currentProgramScene() == "Host"; }));

    Object::Ptr off = new Object;
    off->set("studioModeEnabled", false);
    ASSERT_TRUE(other.ok("SetStudioModeEnabled", off));
    EXPECT_TRUE(test::waitFor([&] { return s->currentPreviewScene() == "None" && s->sceneState().known; }));
    EXPECT_FALSE(s->previewSceneIfStudioMode("Wide"));
}

TEST_F(ObsStudioTest, CreatedRenamedAndRemovedScenesReachTheList) {
    auto s = connect();
    const auto has = [&](const std::string& name) {
        const auto list = s->sceneList();
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    RawObsClient other(kObsPassword);
    ASSERT_TRUE(other.ok("CreateScene", sceneData("Interview")));
    EXPECT_TRUE(test::waitFor([&] { return has("Interview"); }));
    Object::Ptr rename = sceneData("Interview");
    rename->set("newSceneName", "Talk");
    ASSERT_TRUE(other.ok("SetSceneName", rename));
    EXPECT_TRUE(test::waitFor([&] { return has("Talk") && !has("Interview"); }));
    ASSERT_TRUE(other.ok("RemoveScene", sceneData("Talk")));
    EXPECT_TRUE(test::waitFor([&] { return !has("Talk"); }));
    EXPECT_EQ(s->sceneList().size(), 3u);
}

TEST_F(ObsStudioTest, RecordingStartsAndStopsIntoTheProfileFolder) {
    auto s = connect();
    ASSERT_FALSE(s->recordState().recording);
    ASSERT_TRUE(s->setRecording(true)) << s->lastError();
    EXPECT_TRUE(s->recordState().recording);
    std::this_thread::sleep_for(500ms);  // a few frames into the file
    ASSERT_TRUE(s->setRecording(false)) << s->lastError();
    EXPECT_FALSE(s->recordState().recording);
    // OBS answers the stop at once and finishes the file on its own time.
    const auto recorded = [] {
        std::vector<std::string> files;
        Poco::File(studio->recordings()).list(files);
        return files.size() == 1 && Poco::File(studio->recordings() + "/" + files[0]).getSize() > 0;
    };
    EXPECT_TRUE(test::waitFor(recorded, 15000)) << test::readFile(studio->log());
    EXPECT_TRUE(s->setRecording(false));  // already stopped: nothing to do
}

TEST_F(ObsStudioTest, WaitedCutRoundTrip) {
    auto s = connect();
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(s->cutToScene(i % 2 ? "Wide" : "Host")) << s->lastError();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[ms.size() * 99 / 100];
    std::cout << "waited cut round trip over 200 cuts: median " << median << " ms, p99 " << p99 << " ms\n";
    RecordProperty("cut_median_ms", std::to_string(median));
    RecordProperty("cut_p99_ms", std::to_string(p99));
}

// Last: it kills OBS.
TEST_F(ObsStudioTest, ReconnectsAfterOBSIsKilledAndRestarted) {
    auto s = connect();
    studio->kill();
    EXPECT_TRUE(test::waitFor([&] { return s->connectionState() == 0; }, 10000));
    EXPECT_EQ(s->lastConnectError(), "the connection to OBS was lost");
    EXPECT_FALSE(s->cutToScene("Host"));
    EXPECT_EQ(s->lastError(), "not connected to OBS");
    studio->start();
    EXPECT_TRUE(test::waitFor([&] { return s->connectionGeneration() == 2 && s->sceneState().known; }, 20000))
        << s->lastConnectError();
    EXPECT_EQ(s->lastConnectError(), "");
    EXPECT_TRUE(s->cutToScene("Guest")) << s->lastError();
}

}  // namespace
}  // namespace lumastra
