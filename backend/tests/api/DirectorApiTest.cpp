// The director's hand controls over HTTP, through the service's router on a real listener, with a
// director engine on a fake video mixer.

#include "fakes/ApiTestServer.h"
#include "fakes/DirectorHarness.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using test::ApiTestServer;
using test::DirectorHarness;
using test::FakeSwitcher;
using test::RawReply;

// The 405 test walks this list, so a new director path is covered by it once it is added here.
const char* const kPaths[] = {"/api/director/go",   "/api/director/take",   "/api/director/preview",
                              "/api/director/mode", "/api/director/pacing", "/api/director/record"};

// The order of the members counts: the harness comes first because the others borrow its engine,
// store and bus, and the server comes last so that it is gone before any of them is destroyed.
struct DirectorApi : ::testing::Test {
    DirectorHarness h{test::kThreePerspectiveStudio};
    std::shared_ptr<FakeSwitcher> mixer = std::make_shared<FakeSwitcher>();
    // The harness owns the engine; the record only lends it.
    std::shared_ptr<DirectorEngine> engine{h.engine.get(), [](DirectorEngine*) {}};
    std::unique_ptr<ApiTestServer> api = serve(engine);

    // Also used to replace the fixture's server by one with a null director. The harness's engine
    // goes on existing then, but no request can reach it.
    std::unique_ptr<ApiTestServer> serve(std::shared_ptr<DirectorEngine> director) {
        ServiceContext context;
        context.settingsStore = h.store;
        context.eventBus = h.bus;
        context.director = std::move(director);
        return std::make_unique<ApiTestServer>(context);
    }

    // The mixer is connected and given its scenes before the engine gets it, so the first step
    // finds a shot on air. Clearing the calls last lets a test count from zero.
    void connectMixer() {
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        h.engine->setSwitcher(mixer);
        h.step();  // takes the mixer's shots over
        mixer->clearCalls();
    }

    RawReply post(const std::string& path, const std::string& body) {
        return api->exchange("POST", path, body);
    }
};

// The body asks for auto mode and for recording. With the engine in manual beforehand, a refused
// request that still got through would show as a changed mode or as a mixer call.
TEST_F(DirectorApi, EveryMethodButPostIs405AndCallsNothing) {
    connectMixer();
    ASSERT_TRUE(h.engine->setMode("manual"));
    for (const char* path : kPaths) {
        for (const std::string method : {"GET", "PUT", "HEAD", "post"}) {
            SCOPED_TRACE(method + " " + path);
            const RawReply reply = api->exchange(method, path, R"({"mode":"auto","record":true})");
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
            EXPECT_EQ(reply.header("content-length"), "0");
            EXPECT_TRUE(reply.body.empty());
            EXPECT_FALSE(reply.has("allow"));
        }
    }
    EXPECT_TRUE(mixer->calls().empty());
    EXPECT_EQ(h.engine->currentState().mode, "manual");
}

// Without a scene the mixer still gets a cut to an input, but the reply is an error and the camera
// on air stays as it was. The input defaults to 1; "3" as text is read as 3, while "three" and
// null fall back to 1.
TEST_F(DirectorApi, TakeReadsItsKeysWithDefaults) {
    connectMixer();
    struct Case {
        std::string body;
        std::string reply;
        std::string cut;    // the first mixer call; empty: none at all
        std::string onAir;  // the camera reference on air afterwards; empty: as before
    };
    const std::string noScene = R"({"error":"this perspective has no scene to cut to","ok":false})";
    // The rows run on one engine and build on each other. The number 7 goes on air as the text
    // "7", and the null in the next row brings back the default reference "cam-1", which the later
    // rows then keep.
    const Case cases[] = {
        {"{}", noScene, "cutToInput:1", ""},
        {R"({"scene":"Cam Guest"})", R"({"ok":true})", "cutToScene:Cam Guest", "cam-1"},
        {R"({"cameraId":7,"scene":"Cam Host"})", R"({"ok":true})", "cutToScene:Cam Host", "7"},
        {R"({"cameraId":null,"scene":"Studio Wide","other":1})", R"({"ok":true})", "cutToScene:Studio Wide",
         "cam-1"},
        {R"({"input":"3"})", noScene, "cutToInput:3", ""},
        {R"({"input":"three"})", noScene, "cutToInput:1", ""},
        {R"({"input":null})", noScene, "cutToInput:1", ""},
        // No body object: nothing is called.
        {"", R"({"ok":false})", "", ""},
        {"[1]", R"({"ok":false})", "", ""},
        {"null", R"({"ok":false})", "", ""},
        {"not json", R"({"ok":false})", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        mixer->clearCalls();
        // Read anew for each row, because what is on air depends on the rows before it.
        const std::string before = h.engine->currentState().activeCameraId;
        const RawReply reply = post("/api/director/take", c.body);
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
        EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(reply.body, c.reply);
        // The engine previews the shot it replaced afterwards; only the cut matters here.
        const auto calls = mixer->calls();
        EXPECT_EQ(calls.empty() ? std::string() : calls.front(), c.cut);
        EXPECT_EQ(h.engine->currentState().activeCameraId, c.onAir.empty() ? before : c.onAir);
    }
}

TEST_F(DirectorApi, PreviewAnswersOkForAnyBodyObjectAndGoTakesWhatIsCued) {
    connectMixer();
    // Has to run before the first preview, while nothing is cued.
    EXPECT_EQ(post("/api/director/go", "").body, R"({"error":"nothing in preview","ok":false})");

    EXPECT_EQ(post("/api/director/preview", "").body, R"({"ok":false})");
    EXPECT_TRUE(mixer->calls().empty());
    // An unknown channel and a scene that is no text are still answered with ok; the reply says
    // that a body object was read, not that a shot was cued.
    EXPECT_EQ(post("/api/director/preview", R"({"channelId":"nobody","scene":7})").body, R"({"ok":true})");

    mixer->clearCalls();
    // The channel is enough to find the scene: "guest" cues "Cam Guest", and the unusable input
    // does no harm.
    EXPECT_EQ(post("/api/director/preview", R"({"channelId":"guest","input":"x"})").body, R"({"ok":true})");
    EXPECT_EQ(mixer->calls().at(0), "previewSceneWithStudioMode:Cam Guest");

    mixer->clearCalls();
    // Go does not read its body. It takes the shot cued by the preview above and puts that
    // perspective on air.
    EXPECT_EQ(post("/api/director/go", "ignored").body, R"({"ok":true})");
    EXPECT_EQ(mixer->calls().at(0), "cutToScene:Cam Guest");
    EXPECT_EQ(h.engine->currentState().activeCameraId, "guest");
}

TEST_F(DirectorApi, ModeAndPacingTakeTheirWordsExactly) {
    struct Case {
        std::string path;
        std::string body;
        std::string reply;
        std::string mode;  // afterwards
        std::string pacing;
    };
    // Manual and fast are both different from the defaults auto and normal, so a refused word that
    // was replaced by its default would be noticed.
    ASSERT_TRUE(h.engine->setMode("manual"));
    ASSERT_TRUE(h.engine->setPacing("fast"));
    const std::string refused = R"({"ok":false,"saved":true})";
    const std::string taken = R"({"ok":true,"saved":true})";
    // The state carries over from row to row. An empty object is accepted and sets the default,
    // whereas an empty body or an array is refused. The last row shows that the pacing path
    // ignores a "mode" key: the mode stays manual.
    const Case cases[] = {
        {"/api/director/mode", "", refused, "manual", "fast"},
        {"/api/director/mode", "[]", refused, "manual", "fast"},
        {"/api/director/mode", R"({"mode":"AUTO"})", refused, "manual", "fast"},
        {"/api/director/mode", R"({"mode":" auto"})", refused, "manual", "fast"},
        {"/api/director/mode", R"({"mode":5})", refused, "manual", "fast"},
        {"/api/director/mode", "{}", taken, "auto", "fast"},
        {"/api/director/mode", R"({"mode":"manual"})", taken, "manual", "fast"},
        {"/api/director/pacing", "", refused, "manual", "fast"},
        {"/api/director/pacing", R"({"pacing":"Relaxed"})", refused, "manual", "fast"},
        {"/api/director/pacing", "{}", taken, "manual", "normal"},
        {"/api/director/pacing", R"({"pacing":"relaxed","mode":"auto"})", taken, "manual", "relaxed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        EXPECT_EQ(post(c.path, c.body).body, c.reply);
        EXPECT_EQ(h.engine->currentState().mode, c.mode);
        EXPECT_EQ(h.engine->currentState().pacing, c.pacing);
        // The mode has to match in the store as well as in the engine, after refusals too.
        EXPECT_EQ(h.store->director().mode, c.mode);
    }
}

TEST_F(DirectorApi, ModeInForceButNotSavedSaysSo) {
    // A folder where the settings file should be: every save fails.
    Poco::File(h.dir.file("settings.json")).remove();
    // The folder takes the name of the file just removed, so the store cannot write there. The
    // mode and pacing still take effect, and "saved" reports the failure.
    Poco::File(h.dir.file("settings.json")).createDirectories();
    EXPECT_EQ(post("/api/director/mode", R"({"mode":"manual"})").body, R"({"ok":true,"saved":false})");
    EXPECT_EQ(h.engine->currentState().mode, "manual");
    EXPECT_EQ(post("/api/director/pacing", R"({"pacing":"fast"})").body, R"({"ok":true,"saved":false})");
}

TEST_F(DirectorApi, AHugeRefusedWordIsLoggedEscapedAndCut) {
    test::EngineLog log("DirectorEngine");
    EXPECT_EQ(post("/api/director/mode",
                   R"({"mode":")" + std::string("\\u001b[31m") + std::string(1000000, 'A') + R"("})")
                  .body,
              R"({"ok":false,"saved":true})");
    const auto lines = log.lines("Refused unknown director mode: ");
    ASSERT_EQ(lines.size(), 1u);
    // The whole line stays within 260 characters, prefix included, however long the word was.
    EXPECT_LE(lines[0].size(), 260u);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
    EXPECT_NE(lines[0].find("\\x1B[31mAAA"), std::string::npos) << lines[0].substr(0, 80);
}

// Neither 1, 0 nor the text "true" is converted. The reply carries the current recording state
// even when it refuses.
TEST_F(DirectorApi, RecordWantsAJsonBoolean) {
    const std::string invalid =
        R"({"error":"\"record\" must be true or false","ok":false,"recording":false})";
    for (const std::string body : {"", "[true]", "{}", R"({"record":null})", R"({"record":1})",
                                   R"({"record":0})", R"({"record":"true"})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("/api/director/record", body).body, invalid);
    }
    EXPECT_TRUE(mixer->calls().empty());

    // No mixer at all, then one that is not connected, then one that records.
    EXPECT_EQ(post("/api/director/record", R"({"record":true})").body,
              R"({"error":"no video mixer configured","ok":false,"recording":false})");
    h.engine->setSwitcher(mixer);
    mixer->setLastConnectError("connection refused");
    // The mixer is set but was never connected, so its last connection error appears in the reply.
    // The raw string needs its own delimiter because the text contains a parenthesis followed by a
    // quote, which would end a plain one.
    EXPECT_EQ(post("/api/director/record", R"({"record":true})").body,
              R"j({"error":"not connected (connection refused)","ok":false,"recording":false})j");

    connectMixer();
    mixer->acceptRecording(true);
    EXPECT_EQ(post("/api/director/record", R"({"record":true})").body, R"({"ok":true,"recording":true})");
    // Sent while recording runs: the refusal reports true and adds no call, so the list below
    // holds just the start and the stop.
    EXPECT_EQ(post("/api/director/record", R"({"record":"false"})").body,
              R"({"error":"\"record\" must be true or false","ok":false,"recording":true})");
    EXPECT_EQ(post("/api/director/record", R"({"record":false})").body, R"({"ok":true,"recording":false})");
    EXPECT_EQ(mixer->calls(), (std::vector<std::string>{"setRecording:1", "setRecording:0"}));
}

TEST_F(DirectorApi, WithoutADirectorNothingIsCalled) {
    api = serve(nullptr);
    // Still attaches the mixer to the harness's engine, so a command that reached that engine
    // would leave a call behind.
    connectMixer();
    const std::pair<const char*, const char*> expected[] = {
        {"/api/director/go", R"({"ok":false})"},
        {"/api/director/take", R"({"ok":false})"},
        {"/api/director/preview", R"({"ok":false})"},
        {"/api/director/mode", R"({"ok":false,"saved":true})"},
        {"/api/director/pacing", R"({"ok":false,"saved":true})"},
        {"/api/director/record", R"({"error":"no director","ok":false,"recording":false})"},
    };
    for (const auto& [path, reply] : expected) {
        SCOPED_TRACE(path);
        // One body with valid keys for all the paths, which leaves the absent director as the
        // reason for each refusal.
        EXPECT_EQ(post(path, R"({"scene":"Cam Host","mode":"manual","pacing":"fast","record":true})").body,
                  reply);
    }
    EXPECT_TRUE(mixer->calls().empty());
}

}  // namespace
}  // namespace lumastra
