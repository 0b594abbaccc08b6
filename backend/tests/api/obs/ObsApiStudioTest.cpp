// The mixer views of the running service against a real OBS Studio: the service program on
// loopback with OBS as its video mixer (ObsStudioHarness.h puts this program, the service and OBS
// into a private network namespace), asked over HTTP while a client of the test's own changes
// OBS and reads back what OBS holds.

#include "fakes/HttpTestSupport.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"
#include "integration/obs/ObsStudioHarness.h"

#include <Poco/File.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Poco::JSON::Array;
using Poco::JSON::Object;
using test::inputData;
using test::kObsPassword;
using test::kObsPort;
using test::RawObsClient;
using test::sceneData;
using Strings = std::vector<std::string>;

// A generous bound on waits only: a sanitizer build on a shared machine.
constexpr auto kStateWait = 60000ms;

Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Object::Ptr>();
}

Strings names(const Array::Ptr& list, const std::string& key = {}) {
    Strings out;
    for (std::size_t i = 0; list && i < list->size(); ++i)
        out.push_back(key.empty() ? list->getElement<std::string>(static_cast<unsigned>(i))
                                  : list->getObject(static_cast<unsigned>(i))->getValue<std::string>(key));
    return out;
}

// The scene names as OBS lists them itself.
Strings obsScenes(RawObsClient& obs) {
    return names(obs.request("GetSceneList")->getObject("responseData")->getArray("scenes"), "sceneName");
}

// The service with OBS as its mixer, the director in manual mode, every other device off and on
// loopback; perspectives on OBS's three scenes.
class ObsApiStudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(test::studio, nullptr);
        Object::Ptr off = new Object;
        off->set("studioModeEnabled", false);
        ASSERT_TRUE(obs_.ok("SetStudioModeEnabled", off));
        ASSERT_TRUE(obs_.ok("SetCurrentProgramScene", sceneData("Wide")));
        service_.start();
    }

    void TearDown() override { service_.stop(); }

    std::string output() const { return service_.output(); }

    test::RawReply exchange(const std::string& method, const std::string& target,
                            const std::string& body = "") {
        test::RawHttpClient client(service_.port(), Poco::Timespan(60, 0));
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        client.send(request + "\r\n" + body);
        return client.readReply();
    }
    Object::Ptr get(const std::string& target) {
        const test::RawReply reply = exchange("GET", target);
        EXPECT_EQ(reply.status, 200) << reply.body;
        return parse(reply.body);
    }
    // The reply once `done` holds for it; the last one otherwise.
    Object::Ptr getWhen(const std::string& target, const std::function<bool(const Object&)>& done) {
        Object::Ptr reply;
        test::waitUntil(
            [&] {
                reply = get(target);
                return done(*reply);
            },
            kStateWait);
        return reply;
    }

    RawObsClient obs_{kObsPassword};
    test::StudioService service_{LUMASTRA_BINARY};
};

TEST_F(ObsApiStudioTest, ScenesInObsOrderWithProgramAndPreviewAfterATakeAndARefreshedList) {
    // The link reports itself connected a moment before the scene list has arrived.
    Object::Ptr scenes = getWhen("/api/obs/scenes", [](const Object& r) {
        return r.getValue<bool>("connected") && r.getArray("scenes")->size() > 0;
    });
    EXPECT_TRUE(scenes->getValue<bool>("connected")) << output();
    EXPECT_EQ(scenes->getValue<std::string>("endpoint"), "127.0.0.1:" + std::to_string(kObsPort));
    EXPECT_EQ(names(scenes->getArray("scenes")), obsScenes(obs_));
    EXPECT_EQ(names(scenes->getArray("scenes")).size(), 3u);

    // Studio mode is on beforehand: switched on by the preview right after the take, the OBS
    // Studio here now and then ended with an exception in one of its worker threads.
    Object::Ptr studioMode = new Object;
    studioMode->set("studioModeEnabled", true);
    ASSERT_TRUE(obs_.ok("SetStudioModeEnabled", studioMode));
    // A take and a preview by hand, as the web UI sends them.
    EXPECT_EQ(exchange("POST", "/api/director/take", R"({"cameraId":"host","scene":"Host"})").body,
              R"({"ok":true})");
    EXPECT_EQ(exchange("POST", "/api/director/preview", R"({"channelId":"guest"})").body, R"({"ok":true})");
    scenes = get("/api/obs/scenes");
    EXPECT_EQ(scenes->getValue<std::string>("currentProgram"), "Host");
    EXPECT_EQ(scenes->getValue<std::string>("currentPreview"), "Guest");
    EXPECT_EQ(obs_.request("GetCurrentProgramScene")
                  ->getObject("responseData")
                  ->getValue<std::string>("currentProgramSceneName"),
              "Host");

    // Another client adds a scene; a refresh waits for OBS's list, so the reply already has it.
    ASSERT_TRUE(obs_.ok("CreateScene", sceneData("Late Guest")));
    scenes = get("/api/obs/scenes?refresh=1");
    EXPECT_FALSE(scenes->has("error")) << scenes->getValue<std::string>("error");
    const Strings listed = names(scenes->getArray("scenes"));
    EXPECT_EQ(listed, obsScenes(obs_));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "Late Guest"), listed.end());
    ASSERT_TRUE(obs_.ok("RemoveScene", sceneData("Late Guest")));
}

TEST_F(ObsApiStudioTest, AudioInputsShowATonesMeterAndTheMuteAndVolumeSetElsewhere) {
    test::TempDir toneDir;
    const std::string tone = test::makeTone(toneDir);
    Object::Ptr settings = new Object;
    settings->set("local_file", tone);
    settings->set("looping", true);
    Object::Ptr create = inputData("Tone");
    create->set("sceneName", "Wide");  // on program, so it plays
    create->set("inputKind", "ffmpeg_source");
    create->set("inputSettings", settings);
    ASSERT_TRUE(obs_.ok("CreateInput", create));

    const auto toneOf = [](const Object& reply) -> Object::Ptr {
        const Array::Ptr inputs = reply.getArray("inputs");
        for (std::size_t i = 0; inputs && i < inputs->size(); ++i) {
            Object::Ptr input = inputs->getObject(static_cast<unsigned>(i));
            if (input->getValue<std::string>("name") == "Tone") return input;
        }
        return nullptr;
    };
    // The meter makes it active; its volume arrives with the states the mixer asks for.
    Object::Ptr audio = getWhen("/api/obs/audio?refresh=1", [&](const Object& r) {
        const Object::Ptr t = toneOf(r);
        return t && t->getValue<bool>("active") && t->has("volumeDb");
    });
    EXPECT_TRUE(audio->getValue<bool>("connected"));
    EXPECT_TRUE(audio->getValue<bool>("known"));
    EXPECT_FALSE(audio->has("error"));
    Object::Ptr input = toneOf(*audio);
    ASSERT_TRUE(input) << output();
    EXPECT_TRUE(input->getValue<bool>("active"));
    EXPECT_FALSE(input->getValue<bool>("muted"));
    EXPECT_FALSE(input->getValue<bool>("special"));
    EXPECT_EQ(input->getValue<double>("volumeDb"), 0.0);

    Object::Ptr mute = inputData("Tone");
    mute->set("inputMuted", true);
    ASSERT_TRUE(obs_.ok("SetInputMute", mute));
    Object::Ptr volume = inputData("Tone");
    volume->set("inputVolumeDb", -6.5);
    ASSERT_TRUE(obs_.ok("SetInputVolume", volume));
    audio = getWhen("/api/obs/audio", [&](const Object& r) {
        const Object::Ptr t = toneOf(r);
        return t && t->getValue<bool>("muted") && std::abs(t->getValue<double>("volumeDb") + 6.5) < 0.01;
    });
    input = toneOf(*audio);
    ASSERT_TRUE(input);
    EXPECT_TRUE(input->getValue<bool>("muted"));
    EXPECT_NEAR(input->getValue<double>("volumeDb"), -6.5, 0.01);

    ASSERT_TRUE(obs_.ok("RemoveInput", inputData("Tone")));
    audio = getWhen("/api/obs/audio", [&](const Object& r) { return !toneOf(r); });
    EXPECT_FALSE(toneOf(*audio));
}

}  // namespace
}  // namespace lumastra
