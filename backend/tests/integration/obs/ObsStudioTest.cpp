// The OBS link against a real OBS Studio, headless under Xvfb (see ObsStudioHarness.h: one OBS
// instance serves the whole program, inside a private network namespace).

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "devices/ObsSwitcher.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeWsServer.h"
#include "fakes/TestSupport.h"
#include "integration/obs/ObsStudioHarness.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;
using test::kObsPassword;
using test::kObsPort;
using test::kObsWait;
using test::RawObsClient;
using test::sceneData;
using test::studio;

// The production timing, but a wait for one of OBS's answers fails a test only when OBS has not
// answered in tens of seconds: a busy machine can hold a real OBS longer than the product waits.
ObsSwitcher::Timing patientTiming() {
    ObsSwitcher::Timing t;
    const std::chrono::milliseconds patience{kObsWait / 2};
    for (auto* wait : {&t.sessionTimeout, &t.stallTimeout, &t.livenessWait, &t.cutWait, &t.listWait,
                       &t.startRecordWait, &t.stopRecordWait, &t.recordStatusWait, &t.studioModeWait})
        *wait = patience;
    return t;
}

// A switcher with the patient timing, connected, with the studio in a known state.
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
        auto s = std::make_unique<ObsSwitcher>("127.0.0.1", kObsPort, password, patientTiming());
        s->start();
        // The scene list answers its own request, which may come after the program's.
        EXPECT_TRUE(test::waitFor(
            [&] { return s->sceneState().known && s->recordState().known && !s->sceneList().empty(); },
            kObsWait))
            << s->lastConnectError();
        return s;
    }
};

TEST_F(ObsStudioTest, PasswordDecidesTheLogin) {
    auto right = connect();
    EXPECT_TRUE(right->isConnected());
    EXPECT_EQ(right->connectionGeneration(), 1u);

    ObsSwitcher wrong("127.0.0.1", kObsPort, "not-the-password", patientTiming());
    wrong.start();
    EXPECT_TRUE(test::waitFor([&] { return !wrong.lastConnectError().empty(); }, kObsWait));
    EXPECT_EQ(wrong.lastConnectError(), "OBS refused the password (4009)");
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
    EXPECT_TRUE(test::waitFor([&] { return s->currentProgramScene() == "Guest"; }, kObsWait));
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
    // The preview leaves once OBS has switched studio mode on, so OBS takes it.
    EXPECT_TRUE(s->previewSceneWithStudioMode("Guest"));
    ASSERT_TRUE(test::waitFor(studioModeOn, kObsWait));
    EXPECT_TRUE(test::waitFor([&] { return obsPreview() == "Guest"; }, kObsWait));
    EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Guest"; },
                              kObsWait));

    EXPECT_TRUE(s->previewSceneIfStudioMode("Host"));
    EXPECT_TRUE(test::waitFor([&] { return obsPreview() == "Host"; }, kObsWait));
    EXPECT_TRUE(
        test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Host"; }, kObsWait));
    // A preview that OBS refuses is read again rather than kept.
    EXPECT_TRUE(s->previewSceneIfStudioMode("No Such Scene"));
    EXPECT_TRUE(
        test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Host"; }, kObsWait));
    EXPECT_TRUE(s->triggerTransition());
    EXPECT_TRUE(test::waitFor([&] { return s->currentProgramScene() == "Host"; }, kObsWait));

    Object::Ptr off = new Object;
    off->set("studioModeEnabled", false);
    ASSERT_TRUE(other.ok("SetStudioModeEnabled", off));
    EXPECT_TRUE(
        test::waitFor([&] { return s->currentPreviewScene() == "None" && s->sceneState().known; }, kObsWait));
    EXPECT_FALSE(s->previewSceneIfStudioMode("Wide"));
}

TEST_F(ObsStudioTest, PreviewsThatSwitchStudioModeOnAreNeverRefused) {
    auto s = connect();
    RawObsClient other(kObsPassword);
    Object::Ptr off = new Object;
    off->set("studioModeEnabled", false);
    const auto obsPreview = [&] {
        const auto data = other.request("GetCurrentPreviewScene")->getObject("responseData");
        return data ? data->optValue<std::string>("currentPreviewSceneName", "") : std::string();
    };
    // Each round starts from studio mode off, as the link sees it; switched on, OBS previews the
    // program ("Wide"), so only a preview that OBS took shows the round's scene.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(other.ok("SetStudioModeEnabled", off));
        ASSERT_TRUE(test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "None"; },
                                  kObsWait))
            << "round " << i;
        const std::string scene = i % 2 ? "Host" : "Guest";
        ASSERT_TRUE(s->previewSceneWithStudioMode(scene)) << "round " << i;
        // A preview OBS refused stays on the program's scene for good: the wait only has to
        // outlast a busy machine.
        ASSERT_TRUE(test::waitFor([&] { return obsPreview() == scene; }, kObsWait))
            << "round " << i << ": OBS did not take the preview";
    }
}

TEST_F(ObsStudioTest, CreatedRenamedAndRemovedScenesReachTheList) {
    auto s = connect();
    const auto has = [&](const std::string& name) {
        const auto list = s->sceneList();
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    RawObsClient other(kObsPassword);
    ASSERT_TRUE(other.ok("CreateScene", sceneData("Interview")));
    EXPECT_TRUE(test::waitFor([&] { return has("Interview"); }, kObsWait));
    Object::Ptr rename = sceneData("Interview");
    rename->set("newSceneName", "Talk");
    ASSERT_TRUE(other.ok("SetSceneName", rename));
    EXPECT_TRUE(test::waitFor([&] { return has("Talk") && !has("Interview"); }, kObsWait));
    ASSERT_TRUE(other.ok("RemoveScene", sceneData("Talk")));
    EXPECT_TRUE(test::waitFor([&] { return !has("Talk"); }, kObsWait));
    EXPECT_EQ(s->sceneList().size(), 3u);
}

TEST_F(ObsStudioTest, RecordingStartsAndStopsIntoTheProfileFolder) {
    auto s = connect();
    ASSERT_FALSE(s->recordState().recording);
    ASSERT_TRUE(s->setRecording(true)) << s->lastError();
    EXPECT_TRUE(s->recordState().recording);
    // A few frames into the file before the stop.
    RawObsClient other(kObsPassword);
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto status = other.request("GetRecordStatus")->getObject("responseData");
            return status->getValue<bool>("outputActive") && status->getValue<double>("outputBytes") > 0;
        },
        kObsWait));
    ASSERT_TRUE(s->setRecording(false)) << s->lastError();
    EXPECT_FALSE(s->recordState().recording);
    // OBS answers the stop at once and finishes the file on its own time.
    const auto recorded = [] {
        std::vector<std::string> files;
        Poco::File(studio->recordings()).list(files);
        return files.size() == 1 && Poco::File(studio->recordings() + "/" + files[0]).getSize() > 0;
    };
    EXPECT_TRUE(test::waitFor(recorded, kObsWait)) << test::readFile(studio->log());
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

// ---- audio inputs and the director against the real OBS Studio ----

TEST_F(ObsStudioTest, AToneIsMeteredAndMuteAndVolumeSetElsewhereAreMirrored) {
    // OBS may load the file again when it restarts later in this program (its scene collection
    // can still hold the removed input): the file lives as long as the program.
    static test::TempDir dir;
    const std::string tone = test::makeTone(dir);
    auto s = connect();
    ASSERT_TRUE(test::waitFor([&] { return s->inputsKnown(); }, kObsWait));
    RawObsClient other(kObsPassword);
    Object::Ptr settings = new Object;
    settings->set("local_file", tone);
    settings->set("looping", true);
    Object::Ptr create = test::inputData("Tone");
    create->set("sceneName", "Wide");  // on program, so it plays
    create->set("inputKind", "ffmpeg_source");
    create->set("inputSettings", settings);
    ASSERT_TRUE(other.ok("CreateInput", create));

    const double expected = 20.0 * std::log10(0.25);
    AudioInputInfo info;
    EXPECT_TRUE(test::waitFor(
        [&] {  // The states come from queries sent when the list arrives; a meter reading may come first.
            return s->audioInput("Tone", info) && info.active && info.volumeKnown &&
                   std::abs(info.levelDb - expected) < 1.0;
        },
        kObsWait))
        << "level " << info.levelDb << " active " << info.active;
    EXPECT_TRUE(info.volumeKnown);
    EXPECT_EQ(info.volumeDb, 0.0);
    EXPECT_FALSE(info.muted);
    // Across a second of readings the peak stays at the tone's level.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(s->audioInput("Tone", info));
        EXPECT_TRUE(info.active);
        EXPECT_NEAR(info.levelDb, expected, 1.0);
    }

    Object::Ptr mute = test::inputData("Tone");
    mute->set("inputMuted", true);
    ASSERT_TRUE(other.ok("SetInputMute", mute));
    EXPECT_TRUE(test::waitFor([&] { return s->audioInput("Tone", info) && info.muted; }, kObsWait));
    Object::Ptr volume = test::inputData("Tone");
    volume->set("inputVolumeDb", -6.5);
    ASSERT_TRUE(other.ok("SetInputVolume", volume));
    EXPECT_TRUE(test::waitFor(
        [&] { return s->audioInput("Tone", info) && std::abs(info.volumeDb + 6.5) < 0.01; }, kObsWait));

    // OBS still lists the input in the list asked for at its removal.
    ASSERT_TRUE(other.ok("RemoveInput", test::inputData("Tone")));
    EXPECT_TRUE(test::waitFor([&] { return !s->audioInput("Tone", info); }, kObsWait));
}

TEST_F(ObsStudioTest, DirectorTakeAndRecordingReachOBSAndComeBackInTelemetry) {
    test::TempDir dir;
    test::writeFile(dir.file("settings.json"),
                    std::string(R"({"dhd": {"enabled": false, "host": "127.0.0.1"},)") +
                        R"("director": {"mode": "manual", "wideScene": "Wide"},)" +
                        R"("switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                        std::to_string(kObsPort) + R"(, "obsPassword": ")" + kObsPassword + R"("},)" +
                        R"("channels": [{"id": "wide", "name": "Wide", "targetScene": "Wide"},)" +
                        R"({"id": "host", "name": "Host", "dhdFaderId": 1, "targetScene": "Host"}]})");
    auto store = std::make_shared<SettingsStore>(dir.file("settings.json"));
    ASSERT_TRUE(store->load());
    auto bus = std::make_shared<EventBus>();
    auto dhd = std::make_shared<DhdClient>("127.0.0.1", 1, "");
    DirectorEngine engine(store, bus, dhd);
    auto sub = bus->subscribe();
    engine.reloadSwitcher();
    engine.start();
    // Telemetry until one contains every piece.
    const auto telemetryShows = [&](std::vector<std::string> pieces) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kObsWait);
        while (Clock::now() < deadline) {
            const auto text = sub->pop(200ms);
            if (!text || text->empty()) continue;
            if (std::all_of(pieces.begin(), pieces.end(),
                            [&](const std::string& p) { return text->find(p) != std::string::npos; }))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(telemetryShows({R"("switcherStatus":"Connected")", R"("scenes":["Guest","Host","Wide"])"}));

    std::string error;
    ASSERT_TRUE(engine.manualTake("host", 0, "Host", &error)) << error;
    RawObsClient other(kObsPassword);
    EXPECT_EQ(other.request("GetCurrentProgramScene")
                  ->getObject("responseData")
                  ->getValue<std::string>("currentProgramSceneName"),
              "Host");
    EXPECT_TRUE(telemetryShows({R"("activeCameraId":"host")", R"("activeScene":"Host")",
                                R"("id":"host","levelDb":-125,"name":"Host","onAir":true)"}));

    ASSERT_TRUE(engine.setRecording(true, &error)) << error;
    // OBS answers the start at once and starts the output on its own time. A stop before its
    // muxer writes can leave the muxer hanging on to OBS's listening socket past a restart, so
    // the recording runs until bytes reach the file.
    const auto recordStatus = [&] { return other.request("GetRecordStatus")->getObject("responseData"); };
    EXPECT_TRUE(test::waitFor(
        [&] {
            const auto status = recordStatus();
            return status->getValue<bool>("outputActive") && status->getValue<double>("outputBytes") > 0;
        },
        kObsWait));
    EXPECT_TRUE(telemetryShows({R"("recording":true)"}));
    EXPECT_TRUE(engine.isRecording());
    ASSERT_TRUE(engine.setRecording(false, &error)) << error;
    EXPECT_TRUE(telemetryShows({R"("recording":false)"}));
    EXPECT_TRUE(test::waitFor([&] { return !recordStatus()->getValue<bool>("outputActive"); }, kObsWait));
    EXPECT_FALSE(engine.isRecording());
    engine.stop();
}

// Last: it kills OBS.
TEST_F(ObsStudioTest, ReconnectsAfterOBSIsKilledAndRestarted) {
    // The link's clock moves only when the test moves it: the pause after the loss lasts until
    // then, so the loss is still what the link reports however slowly the machine gets round to
    // looking, and no liveness check falls due while OBS runs.
    test::HandClock clock;
    ObsSwitcher::Timing timing;
    timing.clock = clock.function();
    // An attempt's answer is awaited on that clock too: one outlives many of the moves below.
    timing.sessionTimeout = std::chrono::seconds(60);
    auto s = std::make_unique<ObsSwitcher>("127.0.0.1", kObsPort, kObsPassword, timing);
    s->start();
    ASSERT_TRUE(test::waitFor(
        [&] { return s->sceneState().known && s->recordState().known && !s->sceneList().empty(); }, kObsWait))
        << s->lastConnectError();
    studio->kill();
    EXPECT_TRUE(test::waitFor([&] { return s->connectionState() == 0; }, kObsWait));
    EXPECT_EQ(s->lastConnectError(), "the connection to OBS was lost");
    EXPECT_FALSE(s->cutToScene("Host"));
    EXPECT_EQ(s->lastError(), "not connected to OBS");
    studio->start();
    // Each pause ends when the clock moves; attempts go on until the restarted OBS listens.
    auto nextMove = std::chrono::steady_clock::now();
    EXPECT_TRUE(test::waitFor(
        [&] {
            if (s->connectionState() == 0 && std::chrono::steady_clock::now() >= nextMove) {
                clock.advance(timing.reconnectPause);
                nextMove = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            }
            return s->connectionGeneration() == 2 && s->sceneState().known;
        },
        kObsWait))
        << s->lastConnectError();
    EXPECT_EQ(s->lastConnectError(), "");
    EXPECT_TRUE(s->cutToScene("Guest")) << s->lastError();
}

}  // namespace
}  // namespace lumastra
