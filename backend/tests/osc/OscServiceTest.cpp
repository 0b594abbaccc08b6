// The service program with OSC enabled in its settings file: it listens from the start, reads
// datagrams and stops its OSC server in the stop sequence.

#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <gtest/gtest.h>

#include <signal.h>

namespace lumastra::test {
namespace {

using namespace std::chrono_literals;

uint16_t freeUdpPort() {
    Poco::Net::DatagramSocket s(Poco::Net::SocketAddress::IPv4);
    s.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
    return s.address().port();
}

TEST(OscService, ListensWhileRunningAndStopsInTheStopSequence) {
    TempDir dir;
    Poco::File(dir.file("settings")).createDirectories();
    Poco::File(dir.file("programdata")).createDirectories();
    const uint16_t oscPort = freeUdpPort();
    const std::string settings = dir.file("settings") + "/settings.json";
    writeFile(settings, R"({"httpPort": )" + std::to_string(freePort()) + R"(,
  "brightsign": {"enabled": false, "ip": "127.0.0.1"}, "dhd": {"enabled": false, "host": "127.0.0.1"},
  "obsbotCameras": [], "ptzCameras": [],
  "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                            std::to_string(freePort()) + R"(},
  "osc": {"enabled": true, "port": )" +
                            std::to_string(oscPort) + "}}");
    ServiceProcess p(LUMASTRA_BINARY, {"-c", settings}, dir.path(),
                     {{"PROGRAMDATA", dir.file("programdata")}});
    const std::string listening = "OSC listening on UDP " + std::to_string(oscPort);
    ASSERT_TRUE(p.waitForOutput("Web UI available at", 20000ms)) << p.out() << p.err();
    EXPECT_NE((p.out() + p.err()).find(listening), std::string::npos) << p.out() << p.err();

    Poco::Net::DatagramSocket sender(Poco::Net::SocketAddress("127.0.0.1", 0));
    sender.sendTo("hello", 5, Poco::Net::SocketAddress("127.0.0.1", oscPort));
    EXPECT_TRUE(p.waitForOutput(
        "OSC: datagram from 127.0.0.1:" + std::to_string(sender.address().port()) + " is not OSC", 5000ms))
        << p.out();

    p.signal(SIGTERM);
    auto end = p.waitExit(10000ms);
    ASSERT_TRUE(end) << p.out() << p.err();
    EXPECT_EQ(end->exitCode, 0);
    const std::string out = p.out() + p.err();
    const auto stopped = out.find("OSC stopped");
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(out.find("Shutting down Quenfeld Lumastra..."), stopped);
    EXPECT_LT(stopped, out.find("Quenfeld Lumastra shutdown complete."));
}

}  // namespace
}  // namespace lumastra::test
