// The mixer views through the real router on a loopback listener, with a director engine whose
// video mixer is the fake one, so that every list, state and refresh outcome can be set.

#include "api/ObsApi.h"

#include "fakes/ApiTestServer.h"
#include "fakes/DirectorHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumastra {
namespace {

using test::ApiTestServer;
using test::FakeSwitcher;
using test::RawReply;

// Wires a settings file, a director and a fake mixer behind a test server, so that a test sets
// state on the fake and reads the result from the HTTP reply. Members are destroyed in reverse
// order of declaration: the server goes first, the temporary folder last.
class ObsApiTest : public ::testing::Test {
protected:
    ObsApiTest() {
        test::writeFile(
            dir_.file("settings.json"),
            R"({"switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": 4455},)"
            R"( "dhd": {"enabled": false, "host": "127.0.0.1"}, "ptzCameras": [], "obsbotCameras": [],)"
            R"( "brightsign": {"enabled": false, "ip": "127.0.0.1"},)"
            R"( "channels": [{"id": "host", "name": "Host", "targetScene": "Host"},)"
            R"( {"id": "guest", "name": "Guest", "targetScene": "Guest"}]})");
        store_ = std::make_shared<SettingsStore>(dir_.file("settings.json"));
        store_->load();
        test::requireLoopbackDevices(*store_);
        director_ = std::make_shared<DirectorEngine>(store_, nullptr, nullptr);
        // The fixture keeps its own pointer to the same fake, so a test can change the mixer's
        // state after the director has it.
        director_->setSwitcher(mixer_);
        ServiceContext context;
        context.settingsStore = store_;
        context.director = director_;
        server_ = std::make_unique<ApiTestServer>(context);
    }

    // The mixer connected, as the director's next step sees it.
    void connectMixer() {
        mixer_->setConnected(true, 1);
        director_->runStep();
    }

    RawReply get(const std::string& target) { return server_->exchange("GET", target); }

    test::TempDir dir_;
    std::shared_ptr<SettingsStore> store_;
    std::shared_ptr<FakeSwitcher> mixer_ = std::make_shared<FakeSwitcher>();
    std::shared_ptr<DirectorEngine> director_;
    std::unique_ptr<ApiTestServer> server_;
};

TEST_F(ObsApiTest, OnlyGetIsServedAndAnyOtherMethodTouchesNothing) {
    connectMixer();
    // Connecting runs a director step, so the record is emptied first; the check at the end then
    // covers the refused requests alone.
    mixer_->clearCalls();
    for (const std::string path : {"/api/obs/scenes", "/api/obs/audio"}) {
        // Method names are case-sensitive in HTTP, so "get" is a different method from GET and is
        // refused like the rest.
        for (const std::string method : {"HEAD", "POST", "PUT", "DELETE", "get"}) {
            SCOPED_TRACE(method + " " + path);
            // The query asks for a refresh so that a method let through by mistake would leave a
            // call in the mixer's record.
            const RawReply reply =
                server_->exchange(method, path + "?refresh=1", method == "POST" ? "{}" : "");
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
            EXPECT_EQ(reply.body, "");
        }
    }
    EXPECT_TRUE(mixer_->calls().empty());
}

TEST_F(ObsApiTest, TheRefreshParameterAsksTheMixerUnlessItIsExactlyZero) {
    connectMixer();
    mixer_->setRefreshResult(true);
    struct Case {
        std::string query;
        bool refresh;
    };
    // The value is compared as decoded text, not as a number: "%30" decodes to "0" and asks for
    // nothing, while "00" does ask. The name must match in case. With a repeated parameter, one
    // value other than "0" is enough, in either order.
    const std::vector<Case> cases = {
        {"", false},
        {"?refresh=0", false},
        {"?refresh=%30", false},  // decoded "0"
        {"?Refresh=1", false},
        {"?other=1", false},
        {"?refresh", true},
        {"?refresh=", true},
        {"?refresh=1", true},
        {"?refresh=no", true},
        {"?refresh=00", true},
        {"?refresh=1&refresh=0", true},  // a later "0" does not take it back
        {"?refresh=0&refresh=1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // Without this the calls of earlier cases would pile up and the exact comparison below
        // would fail from the second refreshing case on.
        mixer_->clearCalls();
        EXPECT_EQ(get("/api/obs/scenes" + c.query).status, 200);
        EXPECT_EQ(get("/api/obs/audio" + c.query).status, 200);
        // Both views are fetched for each case, so a refreshing query leaves two calls in request
        // order: the scenes view asks for the scene list, the audio view for the inputs. Neither
        // view refreshes the other's list.
        EXPECT_EQ(mixer_->calls(), c.refresh ? (std::vector<std::string>{"refreshSceneList", "refreshInputs"})
                                             : std::vector<std::string>{});
    }
}

TEST_F(ObsApiTest, ScenesShowTheMixersListInItsOrderWithTheDirectorsProgramAndPreview) {
    connectMixer();
    mixer_->setSceneList({"Wide", "Host", "Guest", "Bühne"});
    std::string error;
    ASSERT_TRUE(director_->manualTake("host", 0, "Host", &error)) << error;
    director_->manualPreview("guest", "", 0, "");

    const RawReply reply = get("/api/obs/scenes");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    // The whole body is compared as text, so the order of the members matters too: the expected
    // object has them sorted by name.
    EXPECT_EQ(
        reply.body,
        R"({"connected":true,"currentPreview":"Guest","currentProgram":"Host","endpoint":"127.0.0.1:4455",)"
        R"("ok":true,"scenes":["Wide","Host","Guest","Bühne"]})");
}

TEST_F(ObsApiTest, ARefreshThatFailsStillAnswersWithTheListsAsLastKnownAndTheReason) {
    // Both lists are set before any connection exists, to show that they are still served, with
    // "ok":true, while "connected" is false.
    mixer_->setSceneList({"Wide"});
    mixer_->setAudioInputs({{"mic1", true, false, false, false, 0.0, -160.0}}, true);

    // Never connected: the reason the mixer keeps for that, or none. The program is the director's
    // own: the wide shot it starts with.
    mixer_->setLastConnectError("connection refused");
    director_->runStep();
    // The raw string needs its own delimiter here because the text contains a closing parenthesis
    // followed by a quote, which would end a plain R"(...)" early.
    EXPECT_EQ(
        get("/api/obs/scenes?refresh=1").body,
        R"({"connected":false,"currentPreview":"","currentProgram":"Studio Wide","endpoint":"127.0.0.1:4455",)"
        R"json("error":"not connected (connection refused)","ok":true,"scenes":["Wide"]})json");
    // With no stored reason the text must shrink to "not connected", without an empty pair of
    // parentheses.
    mixer_->setLastConnectError("");
    EXPECT_EQ(
        get("/api/obs/audio?refresh").body,
        R"({"connected":false,"endpoint":"127.0.0.1:4455","error":"not connected",)"
        R"("inputs":[{"active":false,"muted":false,"name":"mic1","special":true}],"known":true,"ok":true})");
    // Not asked to refresh: no reason, whatever the mixer's state.
    EXPECT_EQ(get("/api/obs/scenes").body.find("error"), std::string::npos);

    // Connected, but the mixer did not answer: its own reason.
    connectMixer();
    // The text given here is what the failed refresh below has to report, word for word.
    mixer_->refuseCuts(false, "OBS did not answer GetSceneList within 1500 ms");
    const std::string scenes = get("/api/obs/scenes?refresh=1").body;
    EXPECT_NE(scenes.find(R"("connected":true)"), std::string::npos) << scenes;
    EXPECT_NE(scenes.find(R"("error":"OBS did not answer GetSceneList within 1500 ms")"), std::string::npos)
        << scenes;

    // An answered refresh leaves no "error".
    mixer_->setRefreshResult(true);
    EXPECT_EQ(get("/api/obs/scenes?refresh=1").body.find("error"), std::string::npos);
}

TEST_F(ObsApiTest, AudioInputsCarryTheirVolumeOnlyOnceItIsKnown) {
    connectMixer();
    // After the name come special, active, muted and whether the volume is known, then the volume;
    // the last number does not appear in the reply. "Tone" has a known 0.0 and shows "volumeDb":0,
    // while "Guest mic" has the same 0.0 but unknown, so its member is left out.
    mixer_->setAudioInputs({{"desktop1", true, true, false, true, -3.5, -20.0},
                            {"Tone", false, true, true, true, 0.0, -12.0},
                            {"Guest mic", false, false, false, false, 0.0, -160.0}},
                           true);
    EXPECT_EQ(
        get("/api/obs/audio").body,
        R"({"connected":true,"endpoint":"127.0.0.1:4455","inputs":[)"
        R"({"active":true,"muted":false,"name":"desktop1","special":true,"volumeDb":-3.5},)"
        R"({"active":true,"muted":true,"name":"Tone","special":false,"volumeDb":0},)"
        R"({"active":false,"muted":false,"name":"Guest mic","special":false}],"known":true,"ok":true})");

    // The second argument comes back as "known", which lets a client tell an empty list that was
    // really received from one that has not arrived yet.
    mixer_->setAudioInputs({}, false);
    EXPECT_EQ(get("/api/obs/audio").body,
              R"({"connected":true,"endpoint":"127.0.0.1:4455","inputs":[],"known":false,"ok":true})");
}

TEST(ObsApiWithoutHandles, NoDirectorAndNoSettingsGiveEmptyViewsAndNoRefreshError) {
    // With neither handle set, "endpoint" is absent rather than empty, and the requested refresh
    // adds no "error".
    ApiTestServer server{ServiceContext{}};
    EXPECT_EQ(server.exchange("GET", "/api/obs/scenes?refresh=1").body,
              R"({"connected":false,"currentPreview":"","currentProgram":"","ok":true,"scenes":[]})");
    EXPECT_EQ(server.exchange("GET", "/api/obs/audio?refresh=1").body,
              R"({"connected":false,"inputs":[],"known":false,"ok":true})");
}

TEST(ObsApiWithoutHandles, ADirectorWithoutAMixerSaysSoWhenARefreshIsAsked) {
    ServiceContext context;
    // The director has no settings store, hence no "endpoint", and setSwitcher is not called,
    // hence the error. The program scene is the director's own and is shown even so.
    context.director = std::make_shared<DirectorEngine>(nullptr, nullptr, nullptr);
    ApiTestServer server(context);
    EXPECT_EQ(server.exchange("GET", "/api/obs/scenes?refresh=1").body,
              R"({"connected":false,"currentPreview":"","currentProgram":"Studio Wide",)"
              R"("error":"no video mixer configured",)"
              R"("ok":true,"scenes":[]})");
}

}  // namespace
}  // namespace lumastra
