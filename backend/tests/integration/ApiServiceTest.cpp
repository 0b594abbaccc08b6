// The JSON API of the service program as a browser or a script meets it: the program runs as a
// process of its own on a free port, with every device address on 127.0.0.1.

#include "fakes/ApiTestServer.h"
#include "fakes/FakeObsServer.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/PeerListeners.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;
using test::RawReply;
using test::ServiceProcess;

constexpr auto kStartWait = 20000ms;
constexpr auto kStopWait = 10000ms;

// Throws when the text is not JSON or its top level is not an object, which fails the calling
// test.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// One service run on a free port: settings folder, $PROGRAMDATA of its own, OBS on obsPort.
class ApiServiceRun {
public:
    // By default nothing listens on the OBS port, so the service finds its video mixer refusing
    // connections. The folders must exist before launch() writes the settings file into one of
    // them.
    explicit ApiServiceRun(unsigned short obsPort = test::freePort()) : obsPort_(obsPort) {
        Poco::File(settingsDir()).createDirectories();
        Poco::File(dir_.file("programdata")).createDirectories();
        launch();
    }
    ~ApiServiceRun() {
        // Asks for an orderly end first; a service still running after the wait is killed when
        // process_ is destroyed.
        process_->signal(SIGTERM);
        process_->waitExit(kStopWait);
    }

    // True once the service listens. A port that another test took in the meantime (exit code 69)
    // is given up for a new one.
    bool started() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (process_->waitForOutput("Web UI available at", kStartWait)) return true;
            // Tells the two reasons for a missing line apart: a service still running after this
            // wait is a failure, and so is any exit code but 69.
            const auto end = process_->waitExit(kStopWait);
            if (!end || end->exitCode != 69) return false;
            launch();
        }
        return false;
    }
    std::string output() const { return process_->out() + process_->err(); }
    unsigned short port() const { return port_; }
    unsigned short obsPort() const { return obsPort_; }
    std::string settingsDir() const { return dir_.file("settings"); }
    std::string settingsFile() const { return Poco::Path(settingsDir(), "settings.json").toString(); }

    RawReply exchange(const std::string& method, const std::string& target, const std::string& body = "") {
        RawHttpClient client(port_, Poco::Timespan(60, 0));  // a password being set takes seconds under load
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // A POST announces its length even when the body is empty, as "Content-Length: 0", so the
        // service knows where the request ends.
        if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        client.send(text + "\r\n" + body);
        // A HEAD reply has no body to wait for, whatever length its header gives.
        return client.readReply(method == "HEAD");
    }

    // A stream opened and read up to its reconnection hint.
    std::unique_ptr<RawHttpClient> openStream(RawReply* header = nullptr) {
        // Events come several times a second; the time-out only ends a test whose service hangs.
        auto client = std::make_unique<RawHttpClient>(port_, Poco::Timespan(60, 0));
        client->send("GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // A stream has no end to read to, so just the header is taken here and the events are left
        // for readUntil.
        const RawReply reply = client->readReply(true);
        if (header) *header = reply;
        if (reply.status == 200) {
            // Taking the hint off the stream here leaves it at the start of an item, as nextEvent
            // expects.
            EXPECT_EQ(client->readUntil("\n\n"), "retry: 2000\n\n");
        }
        return client;
    }

private:
    // Each launch takes a new port and rewrites the settings file with it. The work folder stays
    // the same and its output files are truncated, so output() shows the latest launch alone.
    void launch() {
        port_ = test::freePort();
        test::writeFile(settingsFile(), R"({"httpPort": )" + std::to_string(port_) + R"(,
  "brightsign": {"enabled": false, "ip": "127.0.0.1", "port": 9},
  "dhd": {"enabled": false, "host": "127.0.0.1", "port": 9},
  "obsbotCameras": [], "osc": {"enabled": false}, "ptzCameras": [],
  "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                                            std::to_string(obsPort_) + R"(},
  "channels": [
    {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetInput": 4, "targetScene": "Studio Wide"},
    {"id": "host", "name": "Host", "dhdFaderId": 1, "targetInput": 2, "targetScene": "Cam Host"}]})");
        process_ = std::make_unique<ServiceProcess>(
            LUMASTRA_BINARY, std::vector<std::string>{"-c", settingsFile()}, dir_.path(),
            std::map<std::string, std::string>{{"PROGRAMDATA", dir_.file("programdata")}});
    }

    // Declared before process_, so it is destroyed after it: the service is gone by the time its
    // folder is removed.
    test::TempDir dir_;
    unsigned short port_ = 0;
    unsigned short obsPort_;
    std::unique_ptr<ServiceProcess> process_;
};

// Reads events until one whose "type" is `type` and that satisfies `wanted`; gives its text, or
// none once `deadline` has passed. Bounded by time, not by a count: the director's telemetry
// comes twenty times a second, so a count of events would be a short time limit in disguise.
std::string nextEvent(RawHttpClient& stream, const std::string& type,
                      const std::function<bool(const Poco::JSON::Object::Ptr&)>& wanted = {},
                      std::chrono::milliseconds deadline = 120000ms) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The deadline is looked at between items; while the stream is silent, the client's own
    // time-out bounds the wait.
    while (std::chrono::steady_clock::now() < end) {
        const std::string item = stream.readUntil("\n\n");
        if (item.rfind("data: ", 0) != 0) continue;  // a ping
        // Cuts the 6 characters of "data: " and the two line feeds at the end: "data: {}\n\n" is
        // 10 long, and 10 - 8 leaves the 2 of "{}".
        const std::string text = item.substr(6, item.size() - 8);
        const auto event = parse(text);
        // Returns the text as sent, so that tests can compare it exactly. Items passed over are
        // used up: a later call cannot find them again.
        if (event->getValue<std::string>("type") == type && (!wanted || wanted(event))) return text;
    }
    // Empty text stands for a missed deadline, which is what the callers' empty() checks look for.
    return {};
}

bool countIs(const Poco::JSON::Object::Ptr& event, int n) {
    return event->getValue<int>("count") == n;
}

TEST(ApiService, AStreamStartsWithTheHintAndTheClientsEventThatCountsIt) {
    ApiServiceRun run;
    ASSERT_TRUE(run.started()) << run.output();
    RawReply header;
    auto stream = run.openStream(&header);
    EXPECT_EQ(header.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(header.header("content-type"), "text/event-stream; charset=utf-8");
    // The director's telemetry may come first; the clients event is among the first few.
    EXPECT_EQ(nextEvent(*stream, "clients"),
              R"({"clients":[{"id":"1","ip":"127.0.0.1","local":true}],"count":1,"type":"clients"})");

    // Another stream opens and closes: the first one hears of both.
    auto second = run.openStream();
    // Waiting for the count of 2 makes sure the service has registered the second stream before it
    // is dropped.
    EXPECT_FALSE(nextEvent(*stream, "clients", [](auto& e) { return countIs(e, 2); }).empty());
    second.reset();
    EXPECT_EQ(nextEvent(*stream, "clients", [](auto& e) { return countIs(e, 1); }),
              R"({"clients":[{"id":"1","ip":"127.0.0.1","local":true}],"count":1,"type":"clients"})");
    // Not waited for: the line is expected in the log by the time the event has arrived.
    EXPECT_NE(run.output().find("client left: 127.0.0.1 (#2, 1 open)"), std::string::npos) << run.output();

    // A director action shows in the telemetry.
    EXPECT_EQ(run.exchange("POST", "/api/director/mode", R"({"mode":"manual"})").body,
              R"({"ok":true,"saved":true})");
    // Telemetry from before the change may still be queued on the stream, so events are skipped
    // until one shows the new mode.
    EXPECT_FALSE(nextEvent(*stream, "telemetry", [](auto& e) {
                     // `template` is required because e has a deduced type, and without it the '<'
                     // would be read as less-than.
                     return e->getObject("director")->template getValue<std::string>("mode") == "manual";
                 }).empty());
}

TEST(ApiService, TheStreamPastTheLimitIsRefused) {
    ApiServiceRun run;
    ASSERT_TRUE(run.started()) << run.output();
    // Holds all 16 streams open; a client that went out of scope would close its connection and
    // make room for the next.
    std::vector<std::unique_ptr<RawHttpClient>> streams;
    for (int i = 0; i < 16; ++i)
        streams.push_back(run.openStream());
    // exchange() can be used here, as a refusal is a complete reply and not an endless stream.
    const RawReply refused = run.exchange("GET", "/api/events/stream");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_TRUE(refused.body.empty());
    // The refused request must not be counted: 16 clients, not 17.
    EXPECT_EQ(parse(run.exchange("GET", "/api/clients").body)->getValue<int>("count"), 16);
}

TEST(ApiService, DirectorEndpointsReadOddBodiesSafely) {
    ApiServiceRun run;
    ASSERT_TRUE(run.started()) << run.output();
    struct Case {
        std::string path;
        std::string body;
        std::string reply;
    };
    // The cases share one service and run in this order. "go" follows the preview with a null
    // channel and a text input, and its reply shows that this left nothing in preview. The last
    // reply contains )" in its text, which would end a plain raw string, hence the j delimiter.
    const Case cases[] = {
        {"/api/director/mode", R"({"mode":"AUTO"})", R"({"ok":false,"saved":true})"},
        {"/api/director/mode", "[]", R"({"ok":false,"saved":true})"},
        {"/api/director/pacing", "{}", R"({"ok":true,"saved":true})"},
        {"/api/director/preview", R"({"channelId":null,"input":"x"})", R"({"ok":true})"},
        {"/api/director/take", R"({"cameraId":{},"input":[1]})",
         R"({"error":"video mixer not connected","ok":false})"},
        {"/api/director/go", "", R"({"error":"nothing in preview","ok":false})"},
        {"/api/director/record", R"({"record":"true"})",
         R"({"error":"\"record\" must be true or false","ok":false,"recording":false})"},
        {"/api/director/record", R"({"record":false})",
         R"({"error":"not connected (Connection refused: 127.0.0.1:)" + std::to_string(run.obsPort()) +
             R"j()","ok":false,"recording":false})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        const RawReply reply = run.exchange("POST", c.path, c.body);
        // A refusal is told by "ok" in the body; the HTTP status is 200 for each of these cases.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
    }
    EXPECT_EQ(run.exchange("GET", "/api/director/go").status, 405);
}

TEST(ApiService, SettingsRoundTripAndRefusal) {
    ApiServiceRun run;
    ASSERT_TRUE(run.started()) << run.output();
    const unsigned short oscPort = test::freePort();
    EXPECT_EQ(run.exchange("POST", "/api/settings",
                           R"({"osc":{"enabled":true,"port":)" + std::to_string(oscPort) + "}}")
                  .body,
              R"({"ok":true,"saved":true})");
    // In force at once: the OSC server listens on the new port.
    EXPECT_TRUE(test::waitUntil([&] {
        // Polled, because the reply to the update does not say that the listener is already open.
        return run.output().find("OSC listening on UDP " + std::to_string(oscPort)) != std::string::npos;
    })) << run.output();
    const std::string shown = run.exchange("GET", "/api/settings").body;
    EXPECT_EQ(parse(shown)->getObject("osc")->getValue<int>("port"), oscPort);
    // What the API shows and what the file holds must be the same text, byte for byte. This text
    // is also the reference for the refused update below.
    EXPECT_EQ(shown, test::readFile(run.settingsFile()));

    // A refused update must change nothing, so the running settings and the file are both compared
    // with the earlier text.
    EXPECT_EQ(run.exchange("POST", "/api/settings", R"({"osc":{"port":0},"httpPort":1})").body,
              R"({"ok":false})");
    EXPECT_EQ(run.exchange("GET", "/api/settings").body, shown);
    EXPECT_EQ(test::readFile(run.settingsFile()), shown);
    EXPECT_NE(run.output().find("Settings refused: "), std::string::npos);

    // A folder where the file should be: the update is in force, but not saved.
    Poco::File(run.settingsFile()).remove();
    // A folder at this path stops the file from being written even for root, whom read-only
    // permissions would not stop.
    Poco::File(run.settingsFile()).createDirectories();
    EXPECT_EQ(run.exchange("POST", "/api/settings", R"({"osc":{"port":9312}})").body,
              R"({"ok":true,"saved":false})");
    // The service answers from the settings in force, so the new port shows although saving
    // failed.
    EXPECT_EQ(parse(run.exchange("GET", "/api/settings").body)->getObject("osc")->getValue<int>("port"),
              9312);
}

TEST(ApiService, ACameraAddedBySettingsServesTheNextCutWithoutARestart) {
    // Both fakes are declared before the service, which needs the OBS port in its settings; they
    // are also destroyed after it. The scene names match those of the two channels written by
    // launch().
    test::FakeObsServer obs;
    obs.setScenes({"Studio Wide", "Cam Host"}, "Studio Wide");
    test::UdpRecorder camera;
    ApiServiceRun run(obs.port());
    ASSERT_TRUE(run.started()) << run.output();
    // A take before the mixer is connected would be answered with an error, so the connection is
    // awaited first.
    ASSERT_TRUE(test::waitUntil(
        [&] { return parse(run.exchange("GET", "/api/status").body)->getValue<bool>("obsConnected"); },
        10000ms));

    const std::string update = test::hostOnNewPtzCamera(camera.port());
    ASSERT_EQ(run.exchange("POST", "/api/settings", update).body, R"({"ok":true,"saved":true})");
    EXPECT_EQ(run.exchange("POST", "/api/director/take", R"({"cameraId":"host","scene":"Cam Host"})").body,
              R"({"ok":true})");
    const auto datagrams = camera.waitFor(1, 5s);
    // Must stop the test when it fails, since the first element is read next.
    ASSERT_EQ(datagrams.size(), 1u) << run.output();
    const std::string bytes = test::hex(datagrams[0].bytes);
    const std::string& recall = test::kViscaRecallPreset3;
    // Just the end is compared, so the datagram may carry other bytes ahead of the recall command.
    EXPECT_EQ(bytes.substr(bytes.size() - recall.size()), recall) << bytes;
}

// ---------------------------------------------------------------------------------------------
// A remote client: a second network namespace joined by a veth pair, inside a private namespace
// of the test's own, so that nothing leaves this machine.

// Runs a shell command; false when it fails.
bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

TEST(ApiService, ARemoteClientCanBeDisconnectedButThisComputerCannot) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process number keeps test programs running at the same time from using the same
    // namespace name.
    const std::string peer = "lm-api-peer-" + std::to_string(getpid());
    // The child changes its own namespace and leaves the test program's alone. Its result comes
    // back as an exit code, with the failed checks as text on its error output.
    const test::ChildStatus status = test::runInChild([&]() -> int {
        std::vector<std::string> failures;
        // Notes a failure and goes on, so one run can report several; the returned value lets a
        // caller skip what depends on it.
        auto check = [&](bool ok, const std::string& what) {
            if (!ok) failures.push_back(what);
            return ok;
        };
        // Exit code 2 sets a missing namespace apart from failed checks, which give 1.
        if (unshare(CLONE_NEWNET) != 0) return 2;
        // Writing to a connection the other side has closed then gives an error instead of ending
        // the child.
        std::signal(SIGPIPE, SIG_IGN);
        // The chain stops at the first command that fails. One end of the veth pair stays here and
        // the other moves to the peer, with both addresses in the same /24 so that no route is
        // needed.
        const bool netOk =
            sh("ip link set lo up") && sh("ip netns add " + peer) &&
            sh("ip link add v0 type veth peer name v1 && ip link set v1 netns " + peer) &&
            sh("ip addr add 10.211.0.1/24 dev v0 && ip link set v0 up") &&
            sh("ip netns exec " + peer +
               " sh -c 'ip addr add 10.211.0.2/24 dev v1 && ip link set v1 up && ip link set lo up'");
        if (check(netOk, "network set-up")) try {
                ApiServiceRun run;
                if (check(run.started(), "service start: " + run.output())) {
                    // Another computer needs the UI password, set here on this one.
                    const std::string password = "Studio-Remote-7781";
                    const RawReply set =
                        run.exchange("POST", "/api/password", R"({"password":")" + password + R"("})");
                    check(set.status == 200, "password set: " + set.body);
                    auto local = run.openStream();
                    // Uses up the event for the local stream's own arrival. This stream was opened
                    // first and has id 1, so the remote one becomes 2, the id in the disconnect
                    // request below.
                    nextEvent(*local, "clients", [](auto& e) { return countIs(e, 1); });
                    // A folder apart from the service's, whose stdout.txt and stderr.txt would
                    // otherwise be overwritten by curl's.
                    test::TempDir curlDir;
                    // With -N curl passes events on as they come, which waitForOutput depends on;
                    // --max-time ends a curl that would hang.
                    ServiceProcess remote(
                        "/usr/sbin/ip",
                        {"netns", "exec", peer, "curl", "-sN", "--max-time", "600", "-H",
                         "X-Custom-Auth-Token: " + password,
                         "http://10.211.0.1:" + std::to_string(run.port()) + "/api/events/stream"},
                        curlDir.path());
                    const std::string listed =
                        nextEvent(*local, "clients", [](auto& e) { return countIs(e, 2); });
                    check(listed.find(R"({"id":"2","ip":"10.211.0.2","local":false})") != std::string::npos,
                          "remote client listed: " + listed);
                    // The local event shows that the service lists the remote client; this shows
                    // that the client itself receives events before it is cut off.
                    check(remote.waitForOutput("\"ip\":\"10.211.0.2\"", 100000ms),
                          "remote stream: " + remote.out());

                    const RawReply done = run.exchange("POST", "/api/clients/2/disconnect");
                    check(done.status == 200 && done.body == R"({"ok":true})", "disconnect: " + done.body);
                    const std::string after =
                        nextEvent(*local, "clients", [](auto& e) { return countIs(e, 1); });
                    // The whole event is compared, so the remaining client must be the local one
                    // with its id unchanged.
                    check(
                        after ==
                            R"({"clients":[{"id":"1","ip":"127.0.0.1","local":true}],"count":1,"type":"clients"})",
                        "clients event after the disconnect: " + after);
                    // curl sees the stream end, not its own time limit (which would exit with 28).
                    const auto end = remote.waitExit(120000ms);
                    check(end && end->exited && end->exitCode == 0, "remote stream ended");
                    check(run.output().find("client 10.211.0.2 (#2) disconnected by 127.0.0.1") !=
                              std::string::npos,
                          "disconnect logged: " + run.output());
                    // A forced disconnect has a log line of its own, and the line for a client
                    // that leaves by itself must not appear as well.
                    check(run.output().find("client left: 10.211.0.2") == std::string::npos,
                          "no client-left line");

                    // Id 1 is the local stream: the request is refused with a conflict status, and
                    // the stream is then read to show that it survived.
                    const RawReply refused = run.exchange("POST", "/api/clients/1/disconnect");
                    check(refused.status == 409 &&
                              refused.body == R"({"error":"the machine itself cannot be disconnected"})",
                          "local refusal: " + refused.body);
                    bool stillOpen = false;
                    try {
                        // Stays false both when the read throws and when it returns nothing, so
                        // either counts as a closed stream.
                        stillOpen = !local->readUntil("\n\n").empty();  // an event or a ping
                    } catch (const std::exception&) {
                    }
                    check(stillOpen, "the local stream keeps running");
                }
            } catch (const std::exception& e) {
                // Turned into a failed check, so that the clean-up below still runs.
                failures.push_back(std::string("exception: ") + e.what());
            }
        // Runs after a failed set-up too, when there may be no such namespace, so its error text
        // is dropped.
        sh("ip netns del " + peer + " 2>/dev/null");
        for (const auto& f : failures)
            std::cerr << "FAILED: " << f << "\n";
        return failures.empty() ? 0 : 1;
    });
    // False when a signal ended the child, a case in which the exit code below would mean nothing.
    EXPECT_TRUE(status.exited) << status.errorOutput;
    EXPECT_EQ(status.exitCode, 0) << status.errorOutput;
}

}  // namespace
}  // namespace lumastra
