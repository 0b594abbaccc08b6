#include "devices/ObsSwitcher.h"

#include "fakes/FakeObsServer.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerListeners.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Poco::JSON::Object;
using test::FakeObsServer;
using test::LogCapture;
using test::waitFor;
using Clock = std::chrono::steady_clock;

constexpr int kFirstFragment = 0x01;
constexpr int kMiddleFragment = 0x00;
constexpr int kLastFragment = 0x80;
constexpr int kPing = 0x89;

ObsSwitcher::Timing fastTiming() {
    ObsSwitcher::Timing t;
    t.reconnectPause = 50ms;
    // Generous: on a loaded machine a shorter limit drops sessions in tests about other things;
    // the tests about these limits set their own.
    t.sessionTimeout = 10000ms;
    t.quietInterval = 50ms;
    t.stallTimeout = 10000ms;
    t.refreshUnit = 10s;  // no refresh unless a test asks for one
    // No liveness check unless a test asks for one: the fake's own pauses are no fault.
    t.livenessQuiet = 24h;
    t.livenessWait = 24h;
    return t;
}

// The fast timing on a clock that only the test moves: no time-out, pause or check happens until
// the test moves the clock past it.
ObsSwitcher::Timing handTiming(test::HandClock& clock) {
    auto t = fastTiming();
    t.clock = clock.function();
    return t;
}

Object::Ptr parse(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

Object::Ptr sceneEvent(const std::string& name) {
    Object::Ptr d = new Object;
    d->set("sceneName", name);
    return d;
}

Object::Ptr studioModeEvent(bool on) {
    Object::Ptr d = new Object;
    d->set("studioModeEnabled", on);
    return d;
}

// A fake OBS with three scenes, and a started switcher connected to it.
struct Link {
    explicit Link(FakeObsServer::Options options = {}, ObsSwitcher::Timing timing = fastTiming(),
                  const std::string& password = "")
        : obs(std::move(options)) {
        obs.setScenes({"Wide", "Host", "Guest"}, "Wide");
        switcher = std::make_unique<ObsSwitcher>("127.0.0.1", obs.port(), password, std::move(timing));
    }
    // Starts and waits until the first answers are mirrored.
    void connect() {
        switcher->start();
        ASSERT_TRUE(waitFor([&] { return switcher->isConnected(); })) << switcher->lastConnectError();
        ASSERT_TRUE(waitFor([&] { return switcher->sceneState().known && switcher->recordState().known; }));
    }
    // Returns once OBS has answered a request sent after everything the link sent so far: OBS
    // answers in order, so whatever the link sent before has arrived by then.
    // `counted` names a request the test counts, which the flush must not send itself.
    void flush(const std::string& counted = "") {
        if (counted == "GetInputList") {
            ASSERT_TRUE(switcher->refreshSceneList()) << switcher->lastError();
        } else {
            ASSERT_TRUE(switcher->refreshInputs()) << switcher->lastError();
        }
    }
    FakeObsServer obs;
    std::unique_ptr<ObsSwitcher> switcher;
};

// A hung OBS on a clock the test moves: the link checks a quiet connection after livenessQuiet,
// drops it when nothing arrives within livenessWait and is back after the pause once OBS runs.
ObsSwitcher::Timing livenessTiming(test::HandClock& clock) {
    auto t = handTiming(clock);
    t.livenessQuiet = 2000ms;
    t.livenessWait = 2000ms;
    t.reconnectPause = 1000ms;
    t.cutWait = 1000ms;
    return t;
}

TEST(ObsAuthTest, FollowsTheProtocolsTwoStepDigest) {
    // Computed independently: base64(sha256(base64(sha256(password + salt)) + challenge)).
    EXPECT_EQ(obsAuthString("supersecretpassword", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                            "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
              "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
    EXPECT_EQ(sha256Base64(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(ObsSwitcherTest, NewSwitcherReportsNothingKnown) {
    ObsSwitcher s("10.0.0.5", 4455, "");
    EXPECT_EQ(s.kind(), "obs");
    EXPECT_EQ(s.displayName(), "OBS Studio (10.0.0.5:4455)");
    EXPECT_EQ(s.connectionState(), 0);
    EXPECT_FALSE(s.isConnected());
    EXPECT_EQ(s.currentProgramScene(), "None");
    EXPECT_EQ(s.currentPreviewScene(), "None");
    EXPECT_TRUE(s.sceneList().empty());
    const auto scene = s.sceneState();
    EXPECT_FALSE(scene.known);
    EXPECT_EQ(scene.program, "");
    EXPECT_EQ(scene.preview, "");
    EXPECT_FALSE(s.recordState().known);
    EXPECT_FALSE(s.recordState().recording);
    EXPECT_FALSE(s.inputsKnown());
    EXPECT_EQ(s.connectionGeneration(), 0u);
    EXPECT_EQ(s.lastError(), "");
    EXPECT_EQ(s.lastConnectError(), "");
    for (const int input : {-1, 0, 1, 8}) {
        EXPECT_FALSE(s.cutToInput(input));
        EXPECT_FALSE(s.previewInput(input));
    }
}

TEST(ObsSessionTest, IdentifiesAndMirrorsTheInitialState) {
    LogCapture log("ObsSwitcher");
    Link link;
    link.obs.setStudioMode(true, "Host");
    link.connect();
    const auto identify = parse(link.obs.lastIdentify());
    EXPECT_EQ(identify->getValue<int>("op"), 1);
    const auto d = identify->getObject("d");
    EXPECT_EQ(d->getValue<int>("rpcVersion"), 1);
    EXPECT_EQ(d->getValue<int>("eventSubscriptions"), 66653);
    EXPECT_FALSE(d->has("authentication"));  // the Hello asked for none

    ASSERT_TRUE(link.obs.waitForRequests("GetSpecialInputs"));
    const auto requests = link.obs.requests();
    const std::vector<std::string> initial = {"GetSceneList",           "GetCurrentProgramScene",
                                              "GetCurrentPreviewScene", "GetRecordStatus",
                                              "GetInputList",           "GetSpecialInputs"};
    ASSERT_GE(requests.size(), initial.size());
    for (std::size_t i = 0; i < initial.size(); ++i) {
        EXPECT_EQ(requests[i].type, initial[i]);
        EXPECT_EQ(requests[i].id, std::to_string(i + 1));
        EXPECT_EQ(requests[i].data->size(), 0u);
    }
    EXPECT_EQ(link.switcher->sceneList(), (std::vector<std::string>{"Guest", "Host", "Wide"}));
    EXPECT_EQ(link.switcher->currentProgramScene(), "Wide");
    EXPECT_EQ(link.switcher->currentPreviewScene(), "Host");
    EXPECT_EQ(link.switcher->connectionGeneration(), 1u);
    EXPECT_EQ(link.switcher->connectionState(), 2);
    EXPECT_TRUE(waitFor([&] {
        return log.contains("Connected to OBS Studio at 127.0.0.1:" + std::to_string(link.obs.port()));
    }));
    EXPECT_TRUE(waitFor([&] { return log.contains("OBS discovered 3 scenes"); }));
}

TEST(ObsSessionTest, HelloWithoutRpcVersionAndWithAuthentication) {
    FakeObsServer::Options noVersion;
    noVersion.helloRpcVersion = false;
    noVersion.helloText = R"({"op":0,"d":{"rpcVersion":"7"}})";
    Link echoed(noVersion);
    echoed.connect();
    EXPECT_EQ(parse(echoed.obs.lastIdentify())->getObject("d")->getValue<int>("rpcVersion"), 7);

    FakeObsServer::Options bare;
    bare.helloText = R"({"op":0,"d":{}})";
    Link defaulted(bare);
    defaulted.connect();
    EXPECT_EQ(parse(defaulted.obs.lastIdentify())->getObject("d")->getValue<int>("rpcVersion"), 1);

    FakeObsServer::Options secured;
    secured.password = "studio-pw";
    Link right(secured, fastTiming(), "studio-pw");
    right.connect();
    EXPECT_TRUE(parse(right.obs.lastIdentify())->getObject("d")->has("authentication"));
}

TEST(ObsSessionTest, FailedHandshakesLeaveTheirReason) {
    struct Case {
        const char* what;
        FakeObsServer::Options options;
        std::string password;
        std::string reason;
        std::string logPrefix;
    };
    FakeObsServer::Options wrongPassword;
    wrongPassword.password = "right";
    FakeObsServer::Options closes;
    closes.closeAfterIdentify = true;
    FakeObsServer::Options closesWithCode = closes;
    closesWithCode.closeCode = 4010;
    closesWithCode.closeReason = "Your RPC version is not supported\n[Fatal] forged";
    FakeObsServer::Options wrongOp;
    wrongOp.identifiedOp = 3;
    FakeObsServer::Options badOp;
    badOp.helloText = R"({"op":2,"d":{}})";
    FakeObsServer::Options noD;
    noD.helloText = R"({"op":0})";
    FakeObsServer::Options array;
    array.helloText = "[1,2]";
    FakeObsServer::Options empty;
    empty.helloText = " ";
    const std::vector<Case> cases = {
        {"wrong password", wrongPassword, "wrong", "OBS refused the password (4009)",
         "OBS connect failed: OBS refused the password (4009)"},
        {"close frame after identify", closesWithCode, "",
         "OBS closed the connection (4010: Your RPC version is not supported\n[Fatal] forged)",
         "OBS connect failed: OBS closed the connection (4010: Your RPC version is not supported\\x0A[Fatal] "
         "forged)"},
        {"connection ends after identify", closes, "", "Exception: OBS: Empty Identified frame",
         "Poco exception in OBS connect: "},
        {"identified op 3", wrongOp, "", "Exception: OBS: Failed to identify (wrong password?)",
         "Poco exception in OBS connect: "},
        {"hello op 2", badOp, "", "Exception: OBS: Invalid Hello", "Poco exception in OBS connect: "},
        {"hello without d", noD, "", "Exception: OBS: Hello missing 'd'", "Poco exception in OBS connect: "},
        {"hello is an array", array, "", "", "Poco exception in OBS connect: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("ObsSwitcher");
        // The clock stands still while an attempt runs: no handshake wait can time out, however
        // slowly the machine answers, so each attempt ends with the server's own reason.
        test::HandClock clock;
        Link link(c.options, handTiming(clock), c.password);
        link.switcher->start();
        ASSERT_TRUE(waitFor([&] { return !link.switcher->lastConnectError().empty(); }));
        ASSERT_TRUE(clock.waitForReads());  // in the pause
        clock.advance(fastTiming().reconnectPause);
        ASSERT_TRUE(waitFor([&] { return link.obs.connections() >= 2; }));  // it keeps trying
        EXPECT_FALSE(link.switcher->isConnected());
        EXPECT_EQ(link.switcher->connectionState(), 1);
        const auto reason = link.switcher->lastConnectError();
        if (!c.reason.empty()) {
            EXPECT_EQ(reason, c.reason);
        } else {
            EXPECT_FALSE(reason.empty());
        }
        link.switcher->stop();
        EXPECT_EQ(log.count(c.logPrefix), 1);  // throttled: once however many attempts
    }
}

TEST(ObsSessionTest, ConnectFailuresAreThrottledPerTextUntilTheClockMoves) {
    const test::ClosedPort closedPort;
    test::HandClock clock;
    auto timing = handTiming(clock);
    timing.reconnectPause = 10ms;
    LogCapture log("ObsSwitcher");
    ObsSwitcher s("127.0.0.1", closedPort.port(), "", timing);
    s.start();
    ASSERT_TRUE(waitFor([&] { return log.count("OBS connect failed: ") == 1; }));
    EXPECT_EQ(s.lastConnectError(), "Connection refused: 127.0.0.1:" + std::to_string(closedPort.port()));
    // Each move lets one pause end and one more attempt fail; the reads show it was made.
    for (int i = 0; i < 5; ++i) {
        clock.advance(10ms);
        ASSERT_TRUE(clock.waitForReads(12));
    }
    EXPECT_EQ(log.count("OBS connect failed: "), 1);  // many more attempts, all silent
    clock.advance(59s - 50ms);
    ASSERT_TRUE(clock.waitForReads(12));
    EXPECT_EQ(log.count("OBS connect failed: "), 1);
    clock.advance(1s);
    EXPECT_TRUE(waitFor([&] { return log.count("OBS connect failed: ") == 2; }));
    s.stop();
    EXPECT_EQ(s.connectionState(), 0);
}

TEST(ObsSessionTest, StopCutsASilentHandshakeShortWithoutALogLine) {
    FakeObsServer::Options silent;
    silent.sendHello = false;
    // The clock stands still: no time-out of the attempt can end it, only the stop.
    test::HandClock clock;
    LogCapture log("ObsSwitcher");
    Link link(silent, handTiming(clock));
    link.switcher->start();
    ASSERT_TRUE(waitFor([&] { return link.obs.connections() == 1; }));
    ASSERT_TRUE(clock.waitForReads());  // waiting for the Hello, slice by slice
    auto stopped = std::async(std::launch::async, [&] { link.switcher->stop(); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(link.switcher->lastConnectError(), "");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(link.switcher->connectionState(), 0);
}

TEST(ObsSessionTest, SilentServerFailsTheAttemptWithATimeout) {
    FakeObsServer::Options silent;
    silent.sendHello = false;
    LogCapture log("ObsSwitcher");
    test::HandClock clock;
    Link link(silent, handTiming(clock));
    link.switcher->start();
    ASSERT_TRUE(waitFor([&] { return link.obs.connections() == 1; }));
    EXPECT_EQ(link.switcher->lastConnectError(), "");
    // Steps of the Hello wait, far below the upgrade's 10 s: the attempt fails on the Hello.
    for (int i = 0; i < 100 && link.switcher->lastConnectError().empty(); ++i) {
        clock.advance(fastTiming().quietInterval);
        ASSERT_TRUE(clock.waitForReads());
    }
    ASSERT_TRUE(waitFor([&] { return !link.switcher->lastConnectError().empty(); }));
    EXPECT_EQ(link.switcher->lastConnectError(), "Timeout");
    ASSERT_TRUE(clock.waitForReads());  // in the pause
    clock.advance(fastTiming().reconnectPause);
    ASSERT_TRUE(waitFor([&] { return link.obs.connections() >= 2; }));
    EXPECT_EQ(log.count("Poco exception in OBS connect: Timeout"), 1);
}

TEST(ObsSessionTest, EventsMirrorScenesStudioModeAndRecording) {
    LogCapture log("ObsSwitcher");
    test::HandClock clock;
    Link link({}, handTiming(clock));
    link.connect();
    // A scene changed by another client.
    link.obs.sendEvent("CurrentProgramSceneChanged", sceneEvent("Guest"));
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentProgramScene() == "Guest"; }));
    EXPECT_TRUE(waitFor([&] { return log.contains("OBS Event CurrentProgramSceneChanged: Guest"); }));

    // Studio mode switched on elsewhere: the preview is read again at once.
    link.obs.setStudioMode(true, "Host");
    link.obs.clearRequests();
    Object::Ptr on = new Object;
    on->set("studioModeEnabled", true);
    link.obs.sendEvent("StudioModeStateChanged", on);
    ASSERT_TRUE(link.obs.waitForRequests("GetCurrentPreviewScene"));
    EXPECT_TRUE(waitFor(
        [&] { return link.switcher->sceneState().known && link.switcher->currentPreviewScene() == "Host"; }));

    Object::Ptr off = new Object;
    off->set("studioModeEnabled", false);
    link.obs.sendEvent("StudioModeStateChanged", off);
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentPreviewScene() == "None"; }));
    EXPECT_TRUE(link.switcher->sceneState().known);
    EXPECT_TRUE(waitFor([&] { return log.contains("OBS Event StudioModeStateChanged: off"); }));

    // Scene created, renamed, removed: each re-reads the list, once the refresh timer allows.
    for (const char* type : {"SceneCreated", "SceneNameChanged", "SceneRemoved", "SceneListChanged"}) {
        SCOPED_TRACE(type);
        link.obs.clearRequests();
        link.obs.setScenes({"Wide", std::string("New ") + type}, "Wide");
        clock.advance(1000s);  // past the refresh gap and the line's window
        link.obs.sendEvent(type, new Object);
        ASSERT_TRUE(link.obs.waitForRequests("GetSceneList")) << type;
        EXPECT_TRUE(
            waitFor([&] { return link.switcher->sceneList().front() == std::string("New ") + type; }));
        EXPECT_TRUE(waitFor(
            [&] { return log.contains(std::string("OBS Event ") + type + " - refreshing scene list"); }))
            << log.dump();
    }
}

TEST(ObsSessionTest, ListEventsInALoopCostALineAndARequestPerRefreshGap) {
    struct Case {
        const char* event;
        const char* request;
        const char* line;
    };
    for (const Case& c :
         {Case{"SceneListChanged", "GetSceneList", "OBS Event SceneListChanged - refreshing scene list"},
          Case{"InputCreated", "GetInputList", "OBS Event InputCreated - refreshing the audio inputs"}}) {
        SCOPED_TRACE(c.event);
        LogCapture log("ObsSwitcher");
        test::HandClock clock;
        auto timing = handTiming(clock);
        timing.refreshUnit = 5s;
        Link link({}, timing);
        link.connect();
        link.flush();  // every first answer is in: nothing is missing that a refresh would ask for
        link.obs.clearRequests();
        clock.advance(100s);  // the first refresh gap has passed: the first event is answered at once
        // Events and answers are handled in order: once a scene sent after them is on program,
        // everything before it has been read, and the clock may move on.
        int markers = 0;
        const auto settle = [&] {
            const std::string marker = "Marker " + std::to_string(++markers);
            // OBS's own program too: a scene list answered after the event names it as well, so
            // the mark cannot be overwritten before the test sees it.
            link.obs.setScenes({"Wide", "Host", "Guest"}, marker);
            link.obs.sendEvent("CurrentProgramSceneChanged", sceneEvent(marker));
            ASSERT_TRUE(waitFor([&] { return link.switcher->currentProgramScene() == marker; }));
        };
        const auto flood = [&] {
            for (int i = 0; i < 300; ++i)
                link.obs.sendEvent(c.event, new Object);
        };
        flood();
        ASSERT_TRUE(link.obs.waitForRequests(c.request));
        settle();
        link.flush(c.request);
        EXPECT_EQ(link.obs.count(c.request), 1) << "a request per event";
        EXPECT_EQ(log.count(c.line), 1) << log.dump();

        // An event after the answer asks for another read, which waits for the next refresh gap
        // (1 unit); the next line waits for its window.
        link.obs.sendEvent(c.event, new Object);
        settle();
        link.flush(c.request);
        EXPECT_EQ(link.obs.count(c.request), 1);
        clock.advance(5s);
        ASSERT_TRUE(link.obs.waitForRequests(c.request, 2));
        clock.advance(15s);
        flood();
        ASSERT_TRUE(link.obs.waitForRequests(c.request, 3));
        EXPECT_TRUE(waitFor([&] { return log.count(c.line) == 2; })) << log.dump();
        EXPECT_TRUE(log.contains(std::string(c.line) + " (300 more since the last report)")) << log.dump();
        EXPECT_TRUE(link.switcher->isConnected());
    }
}

TEST(ObsSessionTest, RecordStateChangedFollowsTheStateWord) {
    struct Case {
        std::string state;
        std::optional<bool> active;
        bool before;
        bool knownAfter;
        bool recordingAfter;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"OBS_WEBSOCKET_OUTPUT_STARTED", false, false, true, true,
         "OBS Event RecordStateChanged: OBS_WEBSOCKET_OUTPUT_STARTED"},
        {"OBS_WEBSOCKET_OUTPUT_RESUMED", std::nullopt, false, true, true, ""},
        {"OBS_WEBSOCKET_OUTPUT_PAUSED", std::nullopt, false, true, true, ""},
        {"OBS_WEBSOCKET_OUTPUT_STOPPED", true, true, true, false, ""},
        {"OBS_WEBSOCKET_OUTPUT_STARTING", true, false, false, false, ""},
        {"OBS_WEBSOCKET_OUTPUT_STOPPING", false, true, false, true, ""},
        {"SOMETHING_NEW", std::nullopt, true, true, true, ""},
        {"SOMETHING_NEW", false, true, true, false, ""},
        {"", true, false, true, true, "OBS Event RecordStateChanged: ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        LogCapture log("ObsSwitcher");
        ObsSwitcher s("127.0.0.1", 1, "");
        if (c.before) {
            // Bring the state to "recording" without marking it known: a STOPPING event cannot do it.
            s.handleMessage(
                R"({"op":5,"d":{"eventType":"RecordStateChanged","eventData":{"outputState":"X","outputActive":true}}})");
            s.handleMessage(
                R"({"op":5,"d":{"eventType":"RecordStateChanged","eventData":{"outputState":"OBS_WEBSOCKET_OUTPUT_STARTING"}}})");
        }
        const bool knownBefore = s.recordState().known;
        Object::Ptr data = new Object;
        data->set("outputState", c.state);
        if (c.active) data->set("outputActive", *c.active);
        Object::Ptr d = new Object;
        d->set("eventType", "RecordStateChanged");
        d->set("eventData", data);
        Object message;
        message.set("op", 5);
        message.set("d", d);
        std::ostringstream text;
        message.stringify(text);
        s.handleMessage(text.str());
        EXPECT_EQ(s.recordState().known, c.knownAfter || knownBefore);
        EXPECT_EQ(s.recordState().recording, c.recordingAfter);
        if (!c.log.empty()) {
            EXPECT_TRUE(waitFor([&] { return log.contains(c.log); }));
        }
    }
}

TEST(ObsSessionTest, MalformedMessagesAreLoggedAndTheConnectionStays) {
    LogCapture log("ObsSwitcher");
    Link link;
    link.connect();
    for (const std::string bad : {"{not json", "[1,2,3]", "null", "42"}) {
        log.clear();
        link.obs.sendText(bad);
        ASSERT_TRUE(waitFor([&] { return log.count("Error parsing OBS frame: ") == 1; })) << bad;
    }
    // Ignored without a word: no "d", unknown op, event without data.
    log.clear();
    for (const std::string quiet :
         {R"({"op":5})", R"({"op":9,"d":{}})", R"({"op":5,"d":{"eventType":"X"}})"}) {
        link.obs.sendText(quiet);
    }
    link.obs.sendEvent("CurrentProgramSceneChanged", sceneEvent("Host"));
    ASSERT_TRUE(waitFor([&] { return link.switcher->currentProgramScene() == "Host"; }));
    EXPECT_EQ(log.count("Error parsing OBS frame: "), 0);
    EXPECT_EQ(link.switcher->connectionGeneration(), 1u);
    EXPECT_TRUE(link.switcher->isConnected());
}

TEST(ObsSessionTest, PingsAreAnsweredAndFragmentsAssembled) {
    Link link;
    link.connect();
    link.obs.sendFrame("are you there", kPing);
    ASSERT_TRUE(waitFor([&] { return !link.obs.pongs().empty(); }));
    EXPECT_EQ(link.obs.pongs().front(), "are you there");

    const std::string event =
        R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"Guest"}}})";
    link.obs.sendFrame(event.substr(0, 10), kFirstFragment);
    link.obs.sendFrame("x", kPing);
    link.obs.sendFrame(event.substr(10), kLastFragment);
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentProgramScene() == "Guest"; }));
    EXPECT_TRUE(waitFor([&] { return link.obs.pongs().size() == 2; }));
}

TEST(ObsSessionTest, BrokenStreamsEndTheConnectionAndItComesBack) {
    struct Case {
        const char* what;
        std::function<void(FakeObsServer&)> breakIt;
        std::string log;
    };
    const std::string chunk(1024 * 1024, ' ');
    const std::vector<Case> cases = {
        {"message over 8 MiB",
         [&](FakeObsServer& obs) {
             std::vector<std::pair<std::string, int>> frames = {{chunk, kFirstFragment}};
             for (int i = 0; i < 7; ++i)
                 frames.emplace_back(chunk, kMiddleFragment);
             frames.emplace_back("{}", kLastFragment);
             obs.sendFrames(frames);
         },
         "Poco error in OBS receive: Data error: WebSocket message exceeds limit"},
        {"frame over 1 MiB", [&](FakeObsServer& obs) { obs.sendText(chunk + "  "); }, "OBS receive error: "},
        {"stall inside a frame",
         [&](FakeObsServer& obs) { obs.sendRaw(test::FakeWsServer::frameHeader(0x81, 100) + "{\"op\":5"); },
         "OBS receive error: Net Exception: WebSocket peer stalled inside a frame"},
        {"dropped connection", [&](FakeObsServer& obs) { obs.dropConnections(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("ObsSwitcher");
        // The clock moves only for the stall and the pause: however long a loaded machine takes
        // over the big frames, nothing times out on the way, and the test counts the connections.
        test::HandClock clock;
        auto timing = handTiming(clock);
        timing.stallTimeout = 2000ms;
        Link link({}, timing);
        link.connect();
        c.breakIt(link.obs);
        if (std::string(c.what) == "stall inside a frame") {
            // Steps of a quarter of the stall time: the rest of the frame is waited for on the clock.
            for (int i = 0; i < 40 && link.switcher->connectionState() == 2; ++i) {
                clock.advance(timing.stallTimeout / 4);
                ASSERT_TRUE(clock.waitForReads());
            }
        }
        ASSERT_TRUE(waitFor([&] { return link.switcher->connectionState() == 0; })) << log.dump();
        ASSERT_TRUE(clock.waitForReads());  // in the pause
        EXPECT_EQ(link.switcher->connectionGeneration(), 1u);
        clock.advance(timing.reconnectPause);
        ASSERT_TRUE(waitFor(
            [&] { return link.switcher->connectionGeneration() == 2 && link.switcher->isConnected(); }))
            << "generation " << link.switcher->connectionGeneration() << ", state "
            << link.switcher->connectionState() << ", " << link.switcher->lastConnectError() << "\n"
            << log.dump();
        if (!c.log.empty()) {
            EXPECT_EQ(log.count(c.log), 1);
        }
        EXPECT_EQ(link.obs.connections(), 2) << log.dump();
        EXPECT_EQ(link.switcher->lastConnectError(), "");
    }
}

TEST(ObsSessionTest, LostConnectionFailsWaitsAndReconnectsAfterThePause) {
    // The clock stands still until the pause: the cut's wait cannot run out, so the cut fails
    // with the loss, and the link comes back only once the clock has passed the pause.
    test::HandClock clock;
    auto timing = handTiming(clock);
    timing.reconnectPause = 400ms;
    timing.cutWait = 5000ms;
    Link link({}, timing);
    link.connect();
    link.obs.ignore("SetCurrentProgramScene");
    auto cut = std::async(std::launch::async, [&] { return link.switcher->cutToScene("Host"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentProgramScene"));
    link.obs.ignore("GetSceneList");  // the old list stays readable after the reconnection
    link.obs.dropConnections();
    EXPECT_FALSE(cut.get());
    EXPECT_EQ(link.switcher->lastError(), "the connection to OBS was lost");
    EXPECT_TRUE(waitFor([&] { return link.switcher->connectionState() == 0; }));
    // Set right after the state, before the pause.
    EXPECT_TRUE(
        waitFor([&] { return link.switcher->lastConnectError() == "the connection to OBS was lost"; }));
    ASSERT_TRUE(clock.waitForReads());  // in the pause
    clock.advance(399ms);
    ASSERT_TRUE(clock.waitForReads());
    EXPECT_EQ(link.switcher->connectionGeneration(), 1u);
    EXPECT_EQ(link.obs.connections(), 1);
    clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return link.switcher->connectionGeneration() == 2; }));
    EXPECT_EQ(link.switcher->lastConnectError(), "");
    EXPECT_EQ(link.switcher->sceneList(), (std::vector<std::string>{"Guest", "Host", "Wide"}));

    // Request ids keep counting across the reconnection.
    std::set<std::string> ids;
    long long last = 0;
    for (const auto& r : link.obs.requests()) {
        EXPECT_TRUE(ids.insert(r.id).second) << r.id;
        EXPECT_GT(std::stoll(r.id), last);
        last = std::stoll(r.id);
    }
}

TEST(ObsLivenessTest, AHungMixerIsDroppedAfterAnUnansweredCheckAndIsBackOnceItRuns) {
    LogCapture log("ObsSwitcher");
    test::HandClock clock;
    Link link({}, livenessTiming(clock));
    link.connect();
    link.flush();       // every answer to the first requests has been read
    link.obs.freeze();  // the connection stays open; nothing more comes

    // Quiet for less than livenessQuiet: no check yet. The transition request is a marker: it
    // leaves after the loop looked at the clock, so a check sent before would have come first.
    clock.advance(1999ms);
    ASSERT_TRUE(clock.waitForReads());
    link.switcher->triggerTransition();
    ASSERT_TRUE(link.obs.waitForRequests("TriggerStudioModeTransition"));
    EXPECT_EQ(link.obs.count("GetVersion"), 0);
    clock.advance(1ms);
    ASSERT_TRUE(link.obs.waitForRequests("GetVersion"));

    // Unanswered for less than livenessWait: still connected.
    clock.advance(1999ms);
    ASSERT_TRUE(clock.waitForReads());
    EXPECT_TRUE(link.switcher->isConnected());
    clock.advance(1ms);
    ASSERT_TRUE(waitFor([&] { return link.switcher->connectionState() == 0; }));
    EXPECT_FALSE(link.switcher->isConnected());
    EXPECT_EQ(link.switcher->lastConnectError(), "the connection to OBS was lost");
    EXPECT_TRUE(waitFor([&] {
        return log.contains(
            "OBS sent nothing for 4000 ms and did not answer a check: the connection is "
            "taken as lost");
    }));
    EXPECT_EQ(link.obs.count("GetVersion"), 1);

    // OBS runs again during the pause: the link is back once the pause has passed.
    ASSERT_TRUE(clock.waitForReads());  // the pause has begun
    link.obs.resume();
    EXPECT_EQ(link.obs.connections(), 1);
    clock.advance(1000ms);
    ASSERT_TRUE(waitFor([&] { return link.switcher->isConnected(); })) << link.switcher->lastConnectError();
    EXPECT_EQ(link.switcher->connectionGeneration(), 2u);
    EXPECT_EQ(link.obs.connections(), 2);
    EXPECT_EQ(link.switcher->lastConnectError(), "");
}

TEST(ObsLivenessTest, AnUnansweredCutStartsTheCheckAtOnce) {
    test::HandClock clock;
    Link link({}, livenessTiming(clock));
    link.connect();
    link.flush();  // every answer to the first requests has been read
    link.obs.freeze();
    auto cut = std::async(std::launch::async, [&] { return link.switcher->cutToScene("Host"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentProgramScene"));
    clock.advance(1000ms);  // the cut's wait, half the quiet time
    EXPECT_FALSE(cut.get());
    EXPECT_EQ(link.switcher->lastError(), "OBS did not answer SetCurrentProgramScene within 1000 ms");
    ASSERT_TRUE(link.obs.waitForRequests("GetVersion"));
    clock.advance(1999ms);
    ASSERT_TRUE(clock.waitForReads());
    EXPECT_TRUE(link.switcher->isConnected());
    clock.advance(1ms);
    EXPECT_TRUE(waitFor([&] { return link.switcher->connectionState() == 0; }));
    EXPECT_EQ(link.switcher->lastConnectError(), "the connection to OBS was lost");
}

TEST(ObsLivenessTest, AMixerWhoseRequestsWaitButWhoseNetworkAnswersPingsStays) {
    test::HandClock clock;
    Link link({}, livenessTiming(clock));
    link.connect();
    link.flush();
    link.obs.ignore("GetVersion");  // its program thread is busy: the check's request waits
    clock.advance(2000ms);
    ASSERT_TRUE(link.obs.waitForRequests("GetVersion"));
    // The pong has gone out to the link once it is counted; the link reads what came before it
    // takes a connection as lost.
    ASSERT_TRUE(waitFor([&] { return link.obs.pingsAnswered() == 1; }));
    ASSERT_TRUE(clock.waitForReads());  // the link has read it, on the time of the first check
    // From here on the mixer answers no ping either.
    link.obs.freeze();
    // Where the check would have run out: the pong kept the link, and the quiet time counted
    // from it has passed too, so the next check goes out.
    clock.advance(2000ms);
    ASSERT_TRUE(link.obs.waitForRequests("GetVersion", 2));
    EXPECT_TRUE(link.switcher->isConnected());
    EXPECT_EQ(link.switcher->connectionGeneration(), 1u);
    // Nothing answers that one.
    clock.advance(2000ms);
    EXPECT_TRUE(waitFor([&] { return link.switcher->connectionState() == 0; }));
    EXPECT_EQ(link.obs.pingsAnswered(), 1);
}

TEST(ObsLivenessTest, ABusyMixerThatAnswersLateOrSendsAnythingStays) {
    struct Case {
        const char* what;
        std::function<void(FakeObsServer&)> sign;             // what OBS sends before the check runs out
        std::function<bool(ObsSwitcher&, LogCapture&)> seen;  // the link has read it
    };
    const std::vector<Case> cases = {
        {"the late answers", [](FakeObsServer& obs) { obs.resume(); },
         [](ObsSwitcher&, LogCapture& log) {
             // Answered after the check, in order: once this shows, the check's answer was read.
             return log.contains("OBS request TriggerStudioModeTransition rejected (code 506)");
         }},
        {"a meter event",
         [](FakeObsServer& obs) {
             obs.sendText(R"({"op":5,"d":{"eventType":"InputVolumeMeters","eventData":{"inputs":[)"
                          R"({"inputName":"Mic","inputLevelsMul":[[0.5]]}]}}})");
         },
         [](ObsSwitcher& switcher, LogCapture&) {
             AudioInputInfo info;
             return switcher.audioInput("Mic", info);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("ObsSwitcher");
        test::HandClock clock;
        Link link({}, livenessTiming(clock));
        link.connect();
        link.flush();  // every answer to the first requests has been read
        link.obs.freeze();
        clock.advance(2000ms);
        ASSERT_TRUE(link.obs.waitForRequests("GetVersion"))
            << "state " << link.switcher->connectionState() << ", generation "
            << link.switcher->connectionGeneration() << "\n"
            << log.dump();
        link.switcher->triggerTransition();
        ASSERT_TRUE(link.obs.waitForRequests("TriggerStudioModeTransition"));
        clock.advance(1999ms);
        ASSERT_TRUE(clock.waitForReads());
        c.sign(link.obs);
        ASSERT_TRUE(waitFor([&] { return c.seen(*link.switcher, log); })) << log.dump();
        clock.advance(1ms);  // where the check would have run out
        ASSERT_TRUE(clock.waitForReads());
        EXPECT_TRUE(link.switcher->isConnected());
        // The quiet time counts from what arrived: the next check follows it.
        clock.advance(2000ms);
        ASSERT_TRUE(link.obs.waitForRequests("GetVersion", 2));
        link.obs.resume();
        EXPECT_TRUE(link.switcher->cutToScene("Guest")) << link.switcher->lastError();
        EXPECT_TRUE(link.switcher->isConnected());
        EXPECT_EQ(link.switcher->connectionGeneration(), 1u);
        EXPECT_EQ(link.obs.connections(), 1);
        EXPECT_EQ(log.count("did not answer a check"), 0);
    }
}

TEST(ObsSessionTest, StopFailsWaitsSendsACloseFrameAndCanStartAgain) {
    test::HandClock clock;  // standing still: the cut's wait can only end with the stop
    auto timing = handTiming(clock);
    timing.cutWait = 5000ms;
    Link link({}, timing);
    link.connect();
    link.obs.ignore("SetCurrentProgramScene");
    auto cut = std::async(std::launch::async, [&] { return link.switcher->cutToScene("Host"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentProgramScene"));
    link.switcher->stop();
    EXPECT_FALSE(cut.get());
    EXPECT_EQ(link.switcher->lastError(), "disconnected");
    EXPECT_EQ(link.switcher->connectionState(), 0);
    EXPECT_TRUE(waitFor([&] { return link.obs.closeFramesReceived() == 1; }));
    EXPECT_TRUE(link.switcher->start());
    EXPECT_TRUE(waitFor([&] { return link.switcher->connectionGeneration() == 2; }));
}

TEST(ObsSessionTest, RefreshBacksOffWhileSomethingIsMissingAndStopsWhenAllIsKnown) {
    // The refresh timer runs on the link's clock, which this test moves by hand: each gap is checked
    // where the link decides, untouched by how late a loaded machine delivers the requests.
    LogCapture log("ObsSwitcher");
    test::HandClock clock;
    const Clock::time_point start = clock.now();
    auto setClock = [&](Clock::time_point t) { clock.set(t); };
    auto timing = handTiming(clock);
    timing.refreshUnit = 1000ms;

    Link link({}, timing);
    link.obs.refuse("GetSceneList", 205, "busy");
    link.switcher->start();
    // The answers are read by the receive loop, which set its first due time before reading any.
    ASSERT_TRUE(waitFor([&] { return link.switcher->recordState().known; }));
    ASSERT_EQ(link.obs.count("GetSceneList"), 1);
    // The first refresh comes one unit after the start; the gaps after it are 1, 2, 4, 8, then 10.
    const int units[] = {1, 1, 2, 4, 8, 10};
    Clock::time_point last = start;
    for (int k = 0; k < 6; ++k) {
        SCOPED_TRACE(k);
        const Clock::time_point due = last + timing.refreshUnit * units[k];
        setClock(due - 1ms);
        ASSERT_TRUE(clock.waitForReads());
        link.flush();
        EXPECT_EQ(link.obs.count("GetSceneList"), k + 1);  // not yet
        setClock(due);
        ASSERT_TRUE(link.obs.waitForRequests("GetSceneList", k + 2))
            << "state " << link.switcher->connectionState() << ", generation "
            << link.switcher->connectionGeneration() << ", connections " << link.obs.connections() << "\n"
            << log.dump();
        last = due;
    }
    link.switcher->stop();
    EXPECT_EQ(link.obs.count("GetSceneList"), 7);  // the initial one and six refreshes
    EXPECT_TRUE(link.switcher->sceneList().empty());

    // Now with everything answered: after the first answers, nothing more is asked however long
    // the clock runs on.
    setClock(start);
    Link quiet({}, timing);
    quiet.connect();
    ASSERT_TRUE(waitFor([&] { return quiet.switcher->inputsKnown(); }));
    for (int k = 1; k <= 3; ++k) {
        setClock(start + 100 * timing.refreshUnit * k);
        ASSERT_TRUE(clock.waitForReads());
    }
    quiet.flush();
    EXPECT_EQ(quiet.obs.count("GetSceneList"), 1);
    EXPECT_EQ(quiet.obs.count("GetRecordStatus"), 1);
}

TEST(ObsMixerTest, CutWaitsForTheAnswerAndReportsEveryFailure) {
    LogCapture log("ObsSwitcher");
    Poco::Logger::get("ObsSwitcher").setLevel(Poco::Message::PRIO_DEBUG);  // the capture restores it
    test::HandClock clock;
    auto timing = handTiming(clock);
    timing.cutWait = 300ms;
    Link link({}, timing);
    link.connect();
    EXPECT_TRUE(link.switcher->cutToScene("Host"));
    EXPECT_EQ(link.switcher->currentProgramScene(), "Host");
    EXPECT_EQ(link.switcher->lastError(), "");
    EXPECT_EQ(link.obs.program(), "Host");
    const auto cut = link.obs.requests().back();
    EXPECT_EQ(cut.type, "SetCurrentProgramScene");
    EXPECT_EQ(cut.data->getValue<std::string>("sceneName"), "Host");
    EXPECT_TRUE(waitFor([&] { return log.contains("OBS cutToScene: Host"); }));

    // Refused: the reason carries OBS's code and comment; no warning, the waiter has it.
    EXPECT_FALSE(link.switcher->cutToScene("Nowhere"));
    EXPECT_EQ(link.switcher->lastError(),
              "OBS refused SetCurrentProgramScene (code 600): No source was found by the name of `Nowhere`.");
    EXPECT_EQ(log.count("OBS request "), 0);
    EXPECT_EQ(link.switcher->currentProgramScene(), "Host");

    // No answer in time (the clock passes the wait); the link checks at once that OBS still
    // answers, and the late refusal is then logged as an unawaited failure.
    link.obs.ignore("SetCurrentProgramScene");
    auto unanswered = std::async(std::launch::async, [&] { return link.switcher->cutToScene("Guest"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentProgramScene", 3));
    const auto unansweredId = link.obs.requests().back().id;
    clock.advance(300ms);
    EXPECT_FALSE(unanswered.get());
    EXPECT_EQ(link.switcher->lastError(), "OBS did not answer SetCurrentProgramScene within 300 ms");
    EXPECT_EQ(link.switcher->currentProgramScene(), "Host");
    EXPECT_TRUE(link.obs.waitForRequests("GetVersion"));
    link.obs.sendText(R"({"op":7,"d":{"requestType":"SetCurrentProgramScene","requestId":")" + unansweredId +
                      R"(","requestStatus":{"result":false,"code":605,"comment":"too late"}}})");
    EXPECT_TRUE(waitFor(
        [&] { return log.count("OBS request SetCurrentProgramScene rejected (code 605): too late") == 1; }));

    // Nothing is sent for an empty name.
    EXPECT_FALSE(link.switcher->cutToScene(""));
    link.flush();
    EXPECT_EQ(link.obs.count("SetCurrentProgramScene"), 3);
    EXPECT_TRUE(link.switcher->isConnected());
}

TEST(ObsMixerTest, RequestsWithoutAConnectionFailAtOnce) {
    LogCapture log("ObsSwitcher");
    ObsSwitcher s("127.0.0.1", 1, "");
    EXPECT_FALSE(s.cutToScene("Host"));
    EXPECT_EQ(s.lastError(), "not connected to OBS");
    EXPECT_TRUE(waitFor([&] {
        return log.contains("Cannot send OBS request SetCurrentProgramScene: not connected to OBS");
    }));
    EXPECT_FALSE(s.refreshSceneList());
    EXPECT_FALSE(s.refreshInputs());
    EXPECT_FALSE(s.previewSceneWithStudioMode("Host"));
    EXPECT_FALSE(s.triggerTransition());
    EXPECT_FALSE(s.setRecording(true));
    // The status check failed as well; the reason is the start's.
    EXPECT_EQ(s.lastError(), "not connected to OBS");
    EXPECT_TRUE(waitFor(
        [&] { return log.contains("Cannot send OBS request GetRecordStatus: not connected to OBS"); }));
}

TEST(ObsMixerTest, TwoWaitersGetTheirOwnOutcomes) {
    test::HandClock clock;  // standing still: neither wait can run out
    auto timing = handTiming(clock);
    timing.cutWait = 2000ms;
    Link link({}, timing);
    link.connect();
    link.obs.ignore("SetCurrentProgramScene");
    auto cut = std::async(std::launch::async, [&] { return link.switcher->cutToScene("Guest"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentProgramScene"));
    link.obs.refuse("GetSceneList", 702, "nope");
    EXPECT_FALSE(link.switcher->refreshSceneList());
    EXPECT_EQ(link.switcher->lastError(), "OBS refused GetSceneList (code 702): nope");
    // Now answer the cut by hand.
    link.obs.sendText(R"({"op":7,"d":{"requestType":"SetCurrentProgramScene","requestId":")" +
                      link.obs.requests()[link.obs.requests().size() - 2].id +
                      R"(","requestStatus":{"result":true,"code":100}}})");
    EXPECT_TRUE(cut.get());
    EXPECT_EQ(link.switcher->lastError(), "");
    link.obs.answerNormally("GetSceneList");
    EXPECT_TRUE(link.switcher->refreshSceneList());
}

TEST(ObsMixerTest, PreviewFollowsStudioMode) {
    LogCapture log("ObsSwitcher");
    Link link;
    link.connect();
    // Studio mode off: nothing is sent.
    EXPECT_FALSE(link.switcher->previewSceneIfStudioMode("Host"));
    EXPECT_FALSE(link.switcher->previewSceneIfStudioMode(""));
    EXPECT_FALSE(link.switcher->previewSceneWithStudioMode(""));
    link.flush();
    EXPECT_EQ(link.obs.count("SetCurrentPreviewScene"), 0);
    EXPECT_EQ(link.obs.count("SetStudioModeEnabled"), 0);

    // With studio mode switched on by the preview.
    EXPECT_TRUE(link.switcher->previewSceneWithStudioMode("Host"));
    // The studio-mode event makes the link read the preview, and that answer may still name the
    // preview OBS had before the new one was set: the mirror settles on the new one.
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentPreviewScene() == "Host"; }))
        << link.switcher->currentPreviewScene();
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentPreviewScene"));
    EXPECT_EQ(link.obs.count("SetStudioModeEnabled"), 1);
    EXPECT_TRUE(waitFor([&] { return link.obs.preview() == "Host"; }));
    EXPECT_TRUE(link.switcher->previewSceneIfStudioMode("Guest"));
    EXPECT_TRUE(waitFor([&] { return link.obs.preview() == "Guest"; }));
    EXPECT_TRUE(link.switcher->triggerTransition());
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentProgramScene() == "Guest"; }));

    // A refusal for studio mode being off empties the preview without a warning.
    link.obs.setStudioMode(false);
    EXPECT_TRUE(link.switcher->previewSceneIfStudioMode("Host"));
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentPreviewScene() == "None"; }));
    EXPECT_TRUE(link.switcher->sceneState().known);
    EXPECT_EQ(log.count("OBS request "), 0);
}

TEST(ObsMixerTest, StudioModePreviewWaitsForStudioModeUnlessItIsKnownToBeOn) {
    // The studio-mode wait runs out only when the test moves the clock.
    test::HandClock clock;
    auto timing = handTiming(clock);
    timing.studioModeWait = 2000ms;
    Link link({}, timing);
    link.connect();
    link.obs.ignore("SetStudioModeEnabled");
    link.obs.refuse("GetSceneList", 702, "a failure of earlier");
    ASSERT_FALSE(link.switcher->refreshSceneList());
    const std::string earlier = link.switcher->lastError();

    // Studio mode off: the preview leaves only once OBS has answered that studio mode is on.
    auto preview =
        std::async(std::launch::async, [&] { return link.switcher->previewSceneWithStudioMode("Host"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetStudioModeEnabled"));
    const auto studioModeId = link.obs.requests().back().id;
    // A marker that leaves the last error alone: whatever the link sent before it has arrived.
    link.switcher->triggerTransition();
    ASSERT_TRUE(link.obs.waitForRequests("TriggerStudioModeTransition"));
    EXPECT_EQ(link.obs.count("SetCurrentPreviewScene"), 0);
    link.obs.setStudioMode(true, "Wide");
    link.obs.sendText(R"({"op":7,"d":{"requestType":"SetStudioModeEnabled","requestId":")" + studioModeId +
                      R"(","requestStatus":{"result":true,"code":100}}})");
    EXPECT_TRUE(preview.get());
    ASSERT_TRUE(link.obs.waitForRequests("SetCurrentPreviewScene"));
    EXPECT_TRUE(waitFor([&] { return link.obs.preview() == "Host"; }));
    EXPECT_EQ(link.switcher->lastError(), earlier);  // the waited request leaves the last error alone

    // Known to be on (OBS's preview read back): the preview goes alone. The preview was "Host"
    // already, so the read-back request is what shows that the event was handled.
    link.obs.clearRequests();
    link.obs.sendEvent("StudioModeStateChanged", studioModeEvent(true));
    ASSERT_TRUE(link.obs.waitForRequests("GetCurrentPreviewScene"));
    EXPECT_TRUE(waitFor(
        [&] { return link.switcher->sceneState().known && link.switcher->currentPreviewScene() == "Host"; }));
    link.obs.clearRequests();
    EXPECT_TRUE(link.switcher->previewSceneWithStudioMode("Guest"));
    EXPECT_TRUE(waitFor([&] { return link.obs.preview() == "Guest"; }));
    EXPECT_EQ(link.obs.count("SetStudioModeEnabled"), 0);

    // No answer at all: the preview is sent after the wait all the same.
    link.obs.setStudioMode(false);
    link.obs.sendEvent("StudioModeStateChanged", studioModeEvent(false));
    EXPECT_TRUE(waitFor([&] { return link.switcher->currentPreviewScene() == "None"; }));
    link.obs.clearRequests();
    auto unanswered =
        std::async(std::launch::async, [&] { return link.switcher->previewSceneWithStudioMode("Wide"); });
    ASSERT_TRUE(link.obs.waitForRequests("SetStudioModeEnabled"));
    clock.advance(1999ms);
    link.flush();
    EXPECT_EQ(link.obs.count("SetCurrentPreviewScene"), 0);  // still waiting
    clock.advance(1ms);
    EXPECT_TRUE(unanswered.get());
    EXPECT_EQ(link.obs.count("SetStudioModeEnabled"), 1);
    EXPECT_TRUE(link.obs.waitForRequests("SetCurrentPreviewScene"));
}

TEST(ObsMixerTest, RefusedPreviewIsReadAgainInsteadOfKeepingTheGuess) {
    LogCapture log("ObsSwitcher");
    Link link;
    link.obs.setStudioMode(true, "Host");
    link.connect();
    ASSERT_EQ(link.switcher->currentPreviewScene(), "Host");
    link.obs.clearRequests();
    EXPECT_TRUE(link.switcher->previewSceneIfStudioMode("Missing"));  // sent; OBS refuses with 600
    ASSERT_TRUE(link.obs.waitForRequests("GetCurrentPreviewScene"));
    EXPECT_TRUE(waitFor(
        [&] { return link.switcher->sceneState().known && link.switcher->currentPreviewScene() == "Host"; }));
    EXPECT_EQ(log.count("OBS request SetCurrentPreviewScene rejected (code 600): "), 1);
}

TEST(ObsMixerTest, RecordingStartsStopsAndChecksTheStateAfterAFailure) {
    LogCapture log("ObsSwitcher");
    Link link;
    link.connect();
    EXPECT_TRUE(link.switcher->setRecording(true));
    EXPECT_TRUE(link.obs.recording());
    EXPECT_TRUE(link.switcher->recordState().recording);
    EXPECT_TRUE(waitFor([&] { return log.contains("OBS StartRecord"); }));
    // Already recording: nothing is sent.
    link.obs.clearRequests();
    EXPECT_TRUE(link.switcher->setRecording(true));
    EXPECT_EQ(link.obs.requests().size(), 0u);
    EXPECT_EQ(link.switcher->lastError(), "");

    EXPECT_TRUE(link.switcher->setRecording(false));
    EXPECT_FALSE(link.obs.recording());
    EXPECT_TRUE(waitFor([&] { return log.contains("OBS StopRecord"); }));

    // A refused start whose status check shows OBS not recording fails with the start's reason.
    link.obs.refuse("StartRecord", 500, "Output already starting");
    EXPECT_FALSE(link.switcher->setRecording(true));
    EXPECT_EQ(link.switcher->lastError(), "OBS refused StartRecord (code 500): Output already starting");
    EXPECT_EQ(link.obs.count("GetRecordStatus"), 1);
}

TEST(ObsMixerTest, RefusedStopWhileTheStateIsUnknownStillSucceedsWhenOBSIsStopped) {
    FakeObsServer::Options options;
    Link link(options);
    link.obs.ignore("GetRecordStatus");
    link.switcher->start();
    ASSERT_TRUE(waitFor([&] { return link.switcher->sceneState().known; }));
    ASSERT_FALSE(link.switcher->recordState().known);
    link.obs.answerNormally("GetRecordStatus");
    link.obs.refuse("StopRecord", 501, "not running");
    EXPECT_TRUE(link.switcher->setRecording(false));
    EXPECT_EQ(link.switcher->lastError(), "");
    EXPECT_TRUE(link.switcher->recordState().known);
    EXPECT_FALSE(link.switcher->recordState().recording);
}

TEST(ObsMixerTest, RefreshesWaitForTheirLists) {
    Link link;
    link.obs.setInputs({{"Mic", true, -6.0, false}});
    link.connect();
    link.obs.setScenes({"A", "B"}, "A");
    EXPECT_TRUE(link.switcher->refreshSceneList());
    EXPECT_EQ(link.switcher->sceneList(),
              (std::vector<std::string>{"B", "A"}));  // applied before the wait ends
    link.obs.setInputs({{"Mic", true, -6.0, false}, {"Desk", true, 0.0, true}});
    EXPECT_TRUE(link.switcher->refreshInputs());
    AudioInputInfo info;
    EXPECT_TRUE(link.switcher->audioInput("Desk", info));
}

// Meter and input messages fed straight into a switcher, with a clock the test moves.
struct AudioFixture {
    AudioFixture() {
        auto timing = fastTiming();
        timing.clock = [this] { return base + std::chrono::milliseconds(offsetMs.load()); };
        switcher = std::make_unique<ObsSwitcher>("127.0.0.1", 1, "", timing);
    }
    void meters(const std::string& inputsJson) {
        switcher->handleMessage(R"({"op":5,"d":{"eventType":"InputVolumeMeters","eventData":{"inputs":)" +
                                inputsJson + "}}}");
    }
    void inputList(const std::string& inputsJson) {
        switcher->handleMessage(
            R"({"op":7,"d":{"requestType":"GetInputList","requestId":"","requestStatus":{"result":true,"code":100},"responseData":{"inputs":)" +
            inputsJson + "}}}");
    }
    void special(const std::string& dataJson) {
        switcher->handleMessage(
            R"({"op":7,"d":{"requestType":"GetSpecialInputs","requestId":"","requestStatus":{"result":true,"code":100},"responseData":)" +
            dataJson + "}}");
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& info : switcher->audioInputs())
            result.push_back(info.name);
        return result;
    }
    Clock::time_point base = Clock::now();
    std::atomic<long long> offsetMs{0};
    std::unique_ptr<ObsSwitcher> switcher;
};

TEST(ObsAudioTest, MeterLevelIsThePeakOfTheLoudestChannel) {
    struct Case {
        const char* levels;
        double db;
    };
    const std::vector<Case> cases = {
        {"[[0.5,0.4,0.25]]", 20.0 * std::log10(0.25)},
        {"[[1.0]]", 0.0},
        {"[[0.3,0.7]]", 20.0 * std::log10(0.7)},
        {"[[0]]", -160.0},
        {"[[1e-8,1e-8,1e-8]]", -160.0},
        {"[[0.1,0.1,0.1],[0.5,0.5,0.5]]", 20.0 * std::log10(0.5)},
        {"[[0.5,0.5,\"x\"]]", -160.0},
        {"[[], 5, [0.01, 0.01, 0.01]]", -40.0},
        {"[]", -160.0},
        {"null", -160.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        AudioFixture f;
        f.meters(std::string(R"([{"inputName":"Mic","inputLevelsMul":)") + c.levels + "}]");
        AudioInputInfo info;
        ASSERT_TRUE(f.switcher->audioInput("Mic", info));
        EXPECT_TRUE(info.active);
        EXPECT_NEAR(info.levelDb, c.db, 1e-9);
    }
}

TEST(ObsAudioTest, ReadingsAgeOutAfterHalfASecond) {
    AudioFixture f;
    f.inputList(R"([{"inputName":"Mic"},{"inputName":"Quiet"}])");
    f.meters(R"([{"inputName":"Mic","inputLevelsMul":[[0.5,0.5,0.5]]},{"noName":1},7])");
    AudioInputInfo info;
    f.offsetMs = 400;
    ASSERT_TRUE(f.switcher->audioInput("Mic", info));
    EXPECT_TRUE(info.active);
    EXPECT_NEAR(info.levelDb, -6.0206, 1e-3);
    f.offsetMs = 500;
    ASSERT_TRUE(f.switcher->audioInput("Mic", info));
    EXPECT_FALSE(info.active);
    EXPECT_EQ(info.levelDb, -160.0);
    ASSERT_TRUE(f.switcher->audioInput("Quiet", info));  // never metered
    EXPECT_FALSE(info.active);
    EXPECT_EQ(info.levelDb, -160.0);
    EXPECT_FALSE(f.switcher->audioInput("mic", info));  // the name's case counts
    EXPECT_FALSE(f.switcher->audioInput("", info));
}

TEST(ObsAudioTest, SpecialInputsComeFirstInSlotOrderThenTheOthersByName) {
    AudioFixture f;
    f.inputList(
        R"([{"inputName":"zoom"},{"inputName":"Mic"},{"inputName":"Camera"},{"inputName":"Desk"},{"inputName":""}])");
    EXPECT_TRUE(f.switcher->inputsKnown());
    f.special(R"({"desktop1":"Desk","desktop2":null,"mic1":"Mic","mic2":7})");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Desk", "Mic", "Camera", "zoom"}));
    const auto list = f.switcher->audioInputs();
    EXPECT_TRUE(list[0].special);
    EXPECT_TRUE(list[1].special);
    EXPECT_FALSE(list[2].special);
    // A name under two keys takes the later key's slot.
    f.special(R"({"desktop1":"Camera","mic1":"Desk","mic2":"Desk","mic3":"zoom"})");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Camera", "Desk", "zoom", "Mic"}));
    // A meter reading adds an unknown input; the next list drops it again.
    f.meters(R"([{"inputName":"Stray","inputLevelsMul":[[1.0]]}])");
    AudioInputInfo info;
    EXPECT_TRUE(f.switcher->audioInput("Stray", info));
    f.inputList(R"([{"inputName":"Mic"}])");
    EXPECT_FALSE(f.switcher->audioInput("Stray", info));
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Mic"}));
}

TEST(ObsAudioTest, StatesAreQueriedAndFollowedAndVideoSourcesDropOut) {
    LogCapture log("ObsSwitcher");
    auto timing = fastTiming();
    timing.refreshUnit = 40ms;
    Link link({}, timing);
    link.obs.setInputs({{"Mic", true, -6.0, true}, {"Cam", false}, {"Desk", true, -3.5, false}},
                       {{"desktop1", "Desk"}});
    link.obs.refuse("GetInputVolume", 207, "not ready");
    link.connect();
    ASSERT_TRUE(waitFor([&] { return link.switcher->inputsKnown(); }));
    // Not ready: asked again at a later refresh.
    ASSERT_TRUE(link.obs.waitForRequests("GetInputVolume", 6));
    link.obs.answerNormally("GetInputVolume");
    AudioInputInfo mic;
    ASSERT_TRUE(waitFor([&] { return link.switcher->audioInput("Mic", mic) && mic.volumeKnown; }));
    EXPECT_EQ(mic.volumeDb, -6.0);
    EXPECT_TRUE(mic.muted);
    EXPECT_TRUE(waitFor([&] { return link.switcher->audioInputs().size() == 2; }));  // Cam refused its volume
    AudioInputInfo cam;
    EXPECT_FALSE(link.switcher->audioInput("Cam", cam));
    EXPECT_EQ(link.switcher->audioInputs().front().name, "Desk");
    EXPECT_EQ(log.count("OBS request GetInputVolume rejected"), 0);  // the audio model's own answers

    // OBS changes first and then tells: a query still on its way is answered with the new state.
    link.obs.setInputs({{"Mic", true, -12.5, false}, {"Cam", false}, {"Desk", true, -3.5, false}},
                       {{"desktop1", "Desk"}});
    Object::Ptr mute = new Object;
    mute->set("inputName", "Mic");
    mute->set("inputMuted", false);
    link.obs.sendEvent("InputMuteStateChanged", mute);
    Object::Ptr volume = new Object;
    volume->set("inputName", "Mic");
    volume->set("inputVolumeDb", -12.5);
    link.obs.sendEvent("InputVolumeChanged", volume);
    EXPECT_TRUE(waitFor(
        [&] { return link.switcher->audioInput("Mic", mic) && !mic.muted && mic.volumeDb == -12.5; }));

    link.obs.clearRequests();
    link.obs.setInputs(
        {{"Mic", true, -6.0, true}, {"Cam", false}, {"Desk", true}, {"New", true, -1.0, false}});
    Object::Ptr created = new Object;
    created->set("inputName", "New");
    link.obs.sendEvent("InputCreated", created);
    ASSERT_TRUE(link.obs.waitForRequests("GetInputList"));
    EXPECT_TRUE(waitFor([&] { return link.switcher->audioInput("New", mic) && mic.volumeKnown; }));
    EXPECT_EQ(mic.volumeDb, -1.0);
    EXPECT_TRUE(
        waitFor([&] { return log.contains("OBS Event InputCreated - refreshing the audio inputs"); }));
    EXPECT_EQ(link.obs.count("GetSpecialInputs"), 0);

    // After a reconnection the model starts empty until the new list arrives.
    link.obs.ignore("GetInputList");
    link.obs.dropConnections();
    ASSERT_TRUE(waitFor([&] { return link.switcher->connectionGeneration() == 2; }));
    EXPECT_FALSE(link.switcher->inputsKnown());
    EXPECT_TRUE(link.switcher->audioInputs().empty());
}

TEST(ObsAudioTest, AnInputRemovedInOBSStaysGoneDespiteItsLastMeterReadings) {
    AudioFixture f;
    const auto event = [&](const std::string& type, const std::string& name) {
        f.switcher->handleMessage(R"({"op":5,"d":{"eventType":")" + type + R"(","eventData":{"inputName":")" +
                                  name + R"("}}})");
    };
    const std::string tone = R"([{"inputName":"Tone","inputLevelsMul":[[0.25,0.25,0.25]]}])";
    f.inputList(R"([{"inputName":"Tone"},{"inputName":"Mic"}])");
    f.meters(tone);
    AudioInputInfo info;
    ASSERT_TRUE(f.switcher->audioInput("Tone", info));
    // OBS removes it, still lists it in the list asked for at the removal, and meters it a few
    // times more while it goes away.
    event("InputRemoved", "Tone");
    f.inputList(R"([{"inputName":"Tone"},{"inputName":"Mic"}])");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Mic"}));
    f.meters(tone);
    EXPECT_FALSE(f.switcher->audioInput("Tone", info));
    f.inputList(R"([{"inputName":"Mic"}])");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Mic"}));
    // Created again under the same name: its readings and the next list count.
    event("InputCreated", "Tone");
    f.meters(tone);
    EXPECT_TRUE(f.switcher->audioInput("Tone", info) && info.active);
    f.inputList(R"([{"inputName":"Mic"},{"inputName":"Tone"}])");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Mic", "Tone"}));
    // Another input renamed to a removed name.
    event("InputRemoved", "Tone");
    f.inputList(R"([{"inputName":"Mic"}])");
    event("InputNameChanged", "Tone");
    f.inputList(R"([{"inputName":"Tone"}])");
    EXPECT_EQ(f.names(), (std::vector<std::string>{"Tone"}));
}

TEST(ObsAudioTest, RefusedMuteQueriesKeepTheInputAndNotReadyAsksBothAgain) {
    // Another code than 207: the mute stays unknown, but the input is still an audio input.
    {
        Link link;
        link.obs.setInputs({{"Mic", true, -4.0, true}});
        link.obs.refuse("GetInputMute", 600, "no mute here");
        link.connect();
        AudioInputInfo mic;
        ASSERT_TRUE(waitFor([&] { return link.switcher->audioInput("Mic", mic) && mic.volumeKnown; }));
        ASSERT_TRUE(link.obs.waitForRequests("GetInputMute"));
        EXPECT_FALSE(mic.muted);  // OBS holds it muted, but that was never reported
        EXPECT_EQ(link.switcher->audioInputs().size(), 1u);
    }
    // 207 on the mute query clears both query flags: the next refresh sends both queries again,
    // the volume one too although the volume is known.
    {
        auto timing = fastTiming();
        timing.refreshUnit = 40ms;
        Link link({}, timing);
        link.obs.setInputs({{"Mic", true, -4.0, true}});
        link.obs.refuse("GetInputMute", 207, "not ready");
        link.connect();
        ASSERT_TRUE(link.obs.waitForRequests("GetInputMute", 2));
        EXPECT_GE(link.obs.count("GetInputVolume"), 2);
        link.obs.answerNormally("GetInputMute");
        AudioInputInfo mic;
        EXPECT_TRUE(waitFor([&] { return link.switcher->audioInput("Mic", mic) && mic.muted; }));
        EXPECT_EQ(mic.volumeDb, -4.0);
    }
}

}  // namespace
}  // namespace lumastra
