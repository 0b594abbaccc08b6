// The status and settings endpoints, through the service's router on a real listener, with a
// director engine on a fake video mixer and a settings store on a temporary folder.

#include "api/StatusSettingsApi.h"
#include "app/SettingsInForce.h"
#include "core/BuildInfo.h"
#include "fakes/ApiTestServer.h"
#include "fakes/DirectorHarness.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerListeners.h"
#include "fakes/ServiceProcess.h"
#include "osc/OscServer.h"

#include <Poco/File.h>
#include <Poco/Net/DatagramSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::ApiTestServer;
using test::DirectorHarness;
using test::FakeSwitcher;
using test::RawReply;

std::string buildKeys() {
    return R"("buildTime":")" + std::string(buildinfo::buildTime()) + R"(","gitHash":")" +
           std::string(buildinfo::gitHash()) + R"(")";
}

std::string q(const std::string& text) {
    return "\"" + text + "\"";
}

struct StatusSettings : ::testing::Test {
    DirectorHarness h{test::kThreePerspectiveStudio};
    std::shared_ptr<FakeSwitcher> mixer = std::make_shared<FakeSwitcher>();
    std::shared_ptr<DirectorEngine> engine{h.engine.get(), [](DirectorEngine*) {}};
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
    test::EngineLog directorLog{"DirectorEngine"};
    std::shared_ptr<OscServer> osc = std::make_shared<OscServer>(h.store, engine);
    std::unique_ptr<ApiTestServer> api = serve(h.store, engine);

    std::unique_ptr<ApiTestServer> serve(std::shared_ptr<SettingsStore> store,
                                         std::shared_ptr<DirectorEngine> director) {
        ServiceContext context;
        context.settingsStore = std::move(store);
        context.eventBus = h.bus;
        context.director = std::move(director);
        context.oscServer = osc;
        context.shuttingDown = stopping;
        // As the service host registers it.
        context.settingsApplied = settingsInForce(context.director, osc, stopping);
        return std::make_unique<ApiTestServer>(context);
    }

    std::string fileText() const { return test::readFile(h.dir.file("settings.json")); }
    RawReply postSettings(const std::string& body) { return api->exchange("POST", "/api/settings", body); }
    int reloads() const { return static_cast<int>(directorLog.lines("Reloaded ").size()); }
};

TEST_F(StatusSettings, StatusNamesTheBuildAndTheDirectorsState) {
    // A scene name with characters that JSON text escapes, and some that it keeps.
    mixer->setSceneList({"Cam Host", "Studio Wide", "Q&A \"live\" \\ a/b\t\x01\x1F\xC3\xA9"});
    mixer->setScenes(true, "Studio Wide", "");
    h.engine->setSwitcher(mixer);
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        mixer->setConnected(connected, 1);
        h.step();
        const DirectorState s = h.engine->currentState();
        ASSERT_EQ(s.switcherStatus == "Connected", connected) << s.switcherStatus;
        const std::string expected =
            R"({"activeCamera":)" + q(s.activeCameraId) + R"(,"activeShotType":)" + q(s.activeShotType) +
            R"(,"buildTime":)" + q(std::string(buildinfo::buildTime())) +
            R"(,"dhdConnected":false,"directorMode":)" + q(s.mode) + R"(,"gitHash":)" +
            q(std::string(buildinfo::gitHash())) + R"(,"obsConnected":)" + (connected ? "true" : "false") +
            R"(,"scenes":["Cam Host","Studio Wide","Q&A \"live\" \\ a/b\t\u0001\u001F)" "\xC3\xA9" +
            R"("],"service":"Quenfeld Lumastra","switcherStatus":)" +
            q(s.switcherStatus) + R"(,"target":"linux-x64","version":"35.1210"})";
        for (const std::string method : {"GET", "POST"}) {
            const RawReply reply = api->exchange(method, "/api/status");
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK") << method;
            EXPECT_EQ(reply.body, expected) << method;
        }
    }

    api = serve(nullptr, nullptr);
    EXPECT_EQ(
        api->exchange("GET", "/api/status").body,
        "{" + buildKeys() + R"(,"service":"Quenfeld Lumastra","target":"linux-x64","version":"35.1210"})");
}

TEST_F(StatusSettings, StatusTellsOfAnUnusableSettingsFile) {
    test::TempDir dir;
    test::writeFile(dir.file("settings.json"), "{ not json");
    auto broken = std::make_shared<SettingsStore>(dir.file("settings.json"));
    broken->load();
    ASSERT_TRUE(broken->factoryFallback());
    ASSERT_FALSE(broken->keptCopyPath().empty());
    api = serve(broken, nullptr);
    EXPECT_EQ(api->exchange("GET", "/api/status").body,
              "{" + buildKeys() + R"(,"service":"Quenfeld Lumastra","settingsBackup":)" +
                  q(broken->keptCopyPath()) +
                  R"(,"settingsBroken":true,"target":"linux-x64","version":"35.1210"})");
    // A normal start names neither.
    api = serve(h.store, nullptr);
    EXPECT_EQ(api->exchange("GET", "/api/status").body.find("settings"), std::string::npos);
}

TEST_F(StatusSettings, AnAcceptedUpdateIsSavedShownAndInForce) {
    const RawReply before = api->exchange("GET", "/api/settings");
    EXPECT_EQ(before.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(before.header("cache-control"), "no-cache");
    EXPECT_EQ(before.body, h.store->toJsonText());

    const unsigned short oscPort = test::freePort();
    EXPECT_EQ(postSettings(R"({"osc":{"enabled":true,"port":)" + std::to_string(oscPort) + "}}").body,
              R"({"ok":true,"saved":true})");
    EXPECT_EQ(h.store->osc().port, oscPort);
    EXPECT_EQ(osc->port(), oscPort) << "the OSC server listens on the new port at once";
    const RawReply after = api->exchange("GET", "/api/settings");
    EXPECT_NE(after.body, before.body);
    EXPECT_EQ(after.body, fileText());
    EXPECT_EQ(reloads(), 1);
}

TEST_F(StatusSettings, ARefusedUpdateChangesNothing) {
    const std::string file = fileText();
    const std::string shown = api->exchange("GET", "/api/settings").body;
    for (const std::string body : {"", "[]", "{ not json", R"({"osc":{"port":70000}})",
                                   R"({"osc":{"port":9300},"remote":{"allow":["abc"]}})"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(postSettings(body).body, R"({"ok":false})");
        EXPECT_EQ(fileText(), file);
        EXPECT_EQ(api->exchange("GET", "/api/settings").body, shown);
    }
    EXPECT_EQ(reloads(), 0);
    for (const std::string method : {"HEAD", "PUT", "get"})
        EXPECT_EQ(api->exchange(method, "/api/settings", "{}").status, 405) << method;
}

// A document whose body ends before its Content-Length (here the client closes its side mid-body)
// never reaches the settings parser, even when what arrived is a document of its own.
TEST_F(StatusSettings, ADocumentCutShortIsRefusedUnread) {
    test::LogCapture storeLog("SettingsStore");
    const std::string file = fileText();
    const std::string whole = R"({"osc":{"enabled":true,"port":)" + std::to_string(test::freePort()) + "}}";
    for (const std::string& sent : {whole, whole.substr(0, 12)}) {
        SCOPED_TRACE(sent);
        test::RawHttpClient client(api->port());
        client.send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(whole.size() + 8) + "\r\n\r\n" + sent);
        client.socket().shutdownSend();
        const RawReply reply = client.readReply();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body, R"({"error":"request body incomplete","ok":false})");
        EXPECT_EQ(reply.header("connection"), "Close");
    }
    EXPECT_EQ(fileText(), file);
    EXPECT_FALSE(osc->isRunning());
    EXPECT_EQ(reloads(), 0);
    EXPECT_TRUE(storeLog.lines().empty()) << storeLog.dump();
}

TEST_F(StatusSettings, AnUpdateThatCannotBeWrittenIsStillInForce) {
    // A folder where the settings file should be: every save fails.
    Poco::File(h.dir.file("settings.json")).remove();
    Poco::File(h.dir.file("settings.json")).createDirectories();
    const unsigned short oscPort = test::freePort();
    EXPECT_EQ(postSettings(R"({"osc":{"enabled":true,"port":)" + std::to_string(oscPort) + "}}").body,
              R"({"ok":true,"saved":false})");
    EXPECT_EQ(h.store->osc().port, oscPort);
    EXPECT_EQ(osc->port(), oscPort);
    EXPECT_EQ(reloads(), 1);
}

TEST_F(StatusSettings, AnUpdateStartsTheOscServerOnceAndABusyPortIsReportedOnce) {
    test::LogCapture oscLog("OscServer");
    const uint16_t port = test::freeUdpPort();
    Poco::Net::DatagramSocket holder(Poco::Net::SocketAddress::IPv4);
    holder.bind(Poco::Net::SocketAddress("0.0.0.0", port), false, false);
    EXPECT_EQ(postSettings(R"({"osc":{"enabled":true,"port":)" + std::to_string(port) + "}}").body,
              R"({"ok":true,"saved":true})");
    EXPECT_FALSE(osc->isRunning());
    EXPECT_EQ(oscLog.countStartingWith("OSC: cannot listen on UDP " + std::to_string(port) + ": "), 1)
        << oscLog.dump();

    // Once the port is free, one update starts the server with one line.
    holder.close();
    oscLog.clear();
    EXPECT_EQ(postSettings(R"({"osc":{"targets":[]}})").body, R"({"ok":true,"saved":true})");
    EXPECT_EQ(osc->port(), port);
    EXPECT_EQ(oscLog.texts(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"OSC listening on UDP " + std::to_string(port)});
}

TEST_F(StatusSettings, WhileStoppingAnUpdateIsSavedButNotPutInForce) {
    // The router refuses a stopping service's POST before any handler; an update already routed
    // when the stop begins meets the host's own test. Served here without the router.
    const ServiceContext context{h.store, h.bus, engine, nullptr, osc, nullptr, stopping,
                                 settingsInForce(engine, osc, stopping), nullptr};
    Poco::SharedPtr<test::FunctionHandlerFactory> handlers = new test::FunctionHandlerFactory(
        [context](const Poco::Net::HTTPServerRequest&) { return new ApiSettingsHandler(context); });
    test::HttpTestServer server(handlers);
    stopping->store(true);
    test::RawHttpClient client(server.port());
    client.send(ApiTestServer::request("POST", "/api/settings", R"({"osc":{"enabled":true,"port":9202}})"));
    EXPECT_EQ(client.readReply().body, R"({"ok":true,"saved":true})");
    EXPECT_NE(fileText().find("9202"), std::string::npos);
    EXPECT_EQ(reloads(), 0);
    EXPECT_FALSE(osc->isRunning());
}

TEST_F(StatusSettings, ACameraAddedByUpdateServesTheNextCut) {
    test::UdpRecorder camera;
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    h.engine->setSwitcher(mixer);
    h.step();
    const std::string update = test::hostOnNewPtzCamera(camera.port());
    ASSERT_EQ(postSettings(update).body, R"({"ok":true,"saved":true})");
    EXPECT_EQ(api->exchange("POST", "/api/director/take", R"({"cameraId":"host","scene":"Cam Host"})").body,
              R"({"ok":true})");
    const auto datagrams = camera.waitFor(1, 3s);
    ASSERT_EQ(datagrams.size(), 1u);
    const std::string bytes = test::hex(datagrams[0].bytes);
    const std::string& recall = test::kViscaRecallPreset3;
    ASSERT_GE(bytes.size(), recall.size());
    EXPECT_EQ(bytes.substr(bytes.size() - recall.size()), recall) << bytes;
}

}  // namespace
}  // namespace lumastra
