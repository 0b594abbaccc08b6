// The service program: the settings API switches its OSC server on, moves it and switches it off;
// a mode set over HTTP reaches an OSC subscriber; the stop sequence stops the server.

#include "osc/OscStudio.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <signal.h>

namespace lumastra::test {
namespace {

using namespace std::chrono_literals;

// Deadlines for what the service program does on the real clock: generous, since the machine may
// be busy; a run where all is well never reaches them.
constexpr std::chrono::milliseconds kProcessWait = 60000ms;

// Each test gets a process of its own, started from a settings file in a temporary directory and
// observed from outside only: requests go in over HTTP or UDP, and results are read from the log
// lines or the OSC replies.
class OscService : public ::testing::Test {
protected:
    void SetUp() override {
        Poco::File(dir.file("settings")).createDirectories();
        Poco::File(dir.file("programdata")).createDirectories();
        // The file is written before the process starts because its path is passed with -c. It has
        // no "osc" entry, so a test begins with whatever the program does by default and must
        // switch OSC on itself.
        writeFile(settings(), R"({"httpPort": )" + std::to_string(httpPort) + R"(,
  "brightsign": {"enabled": false, "ip": "127.0.0.1"}, "dhd": {"enabled": false, "host": "127.0.0.1"},
  "obsbotCameras": [], "ptzCameras": [], "director": {"mode": "manual"},
  "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                                  std::to_string(freePort()) + R"(},
  "channels": [{"id": "wide", "name": "Wide", "targetScene": "Wide"}]})");
        service = std::make_unique<ServiceProcess>(
            LUMASTRA_BINARY, std::vector<std::string>{"-c", settings()}, dir.path(),
            std::map<std::string, std::string>{{"PROGRAMDATA", dir.file("programdata")}});
        // The tests post to the HTTP port at once, so they must not begin before this line
        // appears. A failure here skips the test body, but TearDown still runs and stops the
        // process.
        ASSERT_TRUE(service->waitForOutput("Web UI available at", kProcessWait)) << output();
    }
    void TearDown() override {
        // Null when a test has already ended the process and reset the pointer, or when SetUp did
        // not get as far as starting it.
        if (!service) return;
        service->signal(SIGTERM);
        EXPECT_TRUE(service->waitExit(kProcessWait)) << output();
    }
    std::string settings() const { return dir.file("settings") + "/settings.json"; }
    std::string output() const { return service ? service->out() + service->err() : std::string(); }
    // Counts over everything printed since the start, on both output streams. Counts therefore
    // only grow, and a second occurrence of an event is awaited as n = 2, not as a new 1.
    int count(const std::string& text) const {
        const std::string out = output();
        int n = 0;
        for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    }
    // Satisfied by n or more occurrences; where the exact number matters, the tests compare
    // count() afterwards.
    bool waitForCount(const std::string& text, int n) {
        return waitUntil([&] { return count(text) >= n; }, kProcessWait);
    }
    RawReply post(const std::string& path, const std::string& body) {
        RawHttpClient client(httpPort);
        client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                    body);
        return client.readReply();
    }
    // Checks only that the settings were accepted. That reply is expected even when the UDP port
    // cannot be opened, so whether the server listens has to be read from the log.
    void applyOsc(bool enabled, uint16_t port) {
        const auto reply =
            post("/api/settings", R"({"osc": {"enabled": )" + std::string(enabled ? "true" : "false") +
                                      R"(, "port": )" + std::to_string(port) + "}}");
        EXPECT_NE(reply.body.find(R"("ok":true)"), std::string::npos) << reply.body;
    }

    // Declared before the process so that it is destroyed after it: the directory holds the
    // settings file and is the path handed to the process.
    TempDir dir;
    unsigned short httpPort = freePort();
    std::unique_ptr<ServiceProcess> service;
};

TEST_F(OscService, TheSettingsApiStartsMovesAndStopsTheServer) {
    EXPECT_EQ(count("OSC"), 0) << "factory settings: nothing listens, nothing is logged";

    const uint16_t first = freeUdpPort();
    applyOsc(true, first);
    ASSERT_TRUE(waitForCount("OSC listening on UDP " + std::to_string(first), 1)) << output();

    // A mode set over HTTP reaches a subscriber.
    OscController subscriber(first);
    subscriber.send("/subscribe");
    // Subscribing brings 13 messages. They must all be in before the mode is changed, and drain()
    // then discards stragglers for 60 ms, so that the next messages read come from the change
    // alone.
    ASSERT_EQ(subscriber.messages(9 + 4, kProcessWait).size(), 13u);
    subscriber.drain();
    const auto reply = post("/api/director/mode", R"({"mode": "auto"})");
    ASSERT_NE(reply.body.find(R"("ok":true)"), std::string::npos) << reply.body;
    // The settings file starts the director in manual mode, so switching to auto changes both
    // flags: auto goes to 1 and manual to 0, after the mode's name.
    EXPECT_EQ(subscriber.messages(3, kProcessWait),
              (std::vector<std::string>{"/mode s auto", "/mode/auto i 1", "/mode/manual i 0"}));

    // A port held by another socket: the error, and a retry with the next change.
    const uint16_t busy = freeUdpPort();
    // The socket is bound on all interfaces without address or port reuse, and before the settings
    // name the port, so the server's own bind must fail.
    auto holder = std::make_unique<Poco::Net::DatagramSocket>(Poco::Net::SocketAddress::IPv4);
    holder->bind(Poco::Net::SocketAddress("0.0.0.0", busy), false, false);
    applyOsc(true, busy);
    const std::string failure = "OSC: cannot listen on UDP " + std::to_string(busy) + ": ";
    ASSERT_TRUE(waitForCount(failure, 1)) << output();
    // The one stop belongs to the first port: moving closes the old server even though the new
    // port then fails. The failed attempt adds no stop line of its own.
    EXPECT_EQ(count("OSC stopped"), 1);
    // The same values again, with nothing changed: a server that is not running is tried again all
    // the same, which gives the second failure line.
    applyOsc(true, busy);
    ASSERT_TRUE(waitForCount(failure, 2)) << output();
    // Releases the port, so the third identical request succeeds where two failed.
    holder.reset();
    applyOsc(true, busy);
    ASSERT_TRUE(waitForCount("OSC listening on UDP " + std::to_string(busy), 1)) << output();

    applyOsc(false, busy);
    ASSERT_TRUE(waitForCount("OSC stopped", 2)) << output();
    service->signal(SIGTERM);
    // Waiting for the exit first makes the count below final: a stop line printed late in the
    // shutdown would be included.
    ASSERT_TRUE(service->waitExit(kProcessWait));
    EXPECT_EQ(count("OSC stopped"), 2) << "nothing left to stop";
    // Tells TearDown that there is no process left to signal.
    service.reset();
}

TEST_F(OscService, TheStopSequenceStopsARunningServer) {
    const uint16_t port = freeUdpPort();
    applyOsc(true, port);
    ASSERT_TRUE(waitForCount("OSC listening on UDP " + std::to_string(port), 1)) << output();
    service->signal(SIGTERM);
    ASSERT_TRUE(service->waitExit(kProcessWait)) << output();
    // Taken once after the exit, so that the positions compared below all refer to the same
    // finished text.
    const std::string out = output();
    const auto stopped = out.find("OSC stopped");
    ASSERT_NE(stopped, std::string::npos) << out;
    // The server has to stop inside the shutdown: after its opening line and before its closing
    // one.
    EXPECT_LT(out.find("Shutting down Quenfeld Lumastra..."), stopped);
    EXPECT_LT(stopped, out.find("Quenfeld Lumastra shutdown complete."));
    service.reset();
}

}  // namespace
}  // namespace lumastra::test
