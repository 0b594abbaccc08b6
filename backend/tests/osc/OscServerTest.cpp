// The OSC server's lifecycle and receive loop, in process with real UDP sockets on 127.0.0.1, and
// once with a sender on a second address in network namespaces of the test's own.

#include "osc/OscServer.h"
#include "osc/OscStudio.h"

#include "core/NetAddress.h"
#include "core/SettingsStore.h"
#include "fakes/ChildProcess.h"
#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

namespace lumastra::test {
namespace {

using namespace std::chrono_literals;
// A deadline for an event that comes, however busy the machine: never reached when all is well.
constexpr auto kEventWait = 60s;
using Poco::Net::DatagramSocket;
using Poco::Net::SocketAddress;

void sendTo(DatagramSocket& from, uint16_t port, const std::string& bytes) {
    from.sendTo(bytes.data(), static_cast<int>(bytes.size()), SocketAddress("127.0.0.1", port));
}

// A settings store of its own, an OSC server on it, and a clock the test can move forward.
struct ServerFixture {
    TempDir dir;
    std::shared_ptr<SettingsStore> store = std::make_shared<SettingsStore>(dir.file("settings.json"));
    std::atomic<int64_t> skewMs{0};
    std::function<bool(std::string_view)> isThisComputer;  // empty: the real test
    std::unique_ptr<OscServer> server;

    explicit ServerFixture(std::function<bool(std::string_view)> local = nullptr)
        : isThisComputer(std::move(local)) {
        OscServer::Options options;
        // Time moves only when the test moves it.
        options.now = [this] {
            return std::chrono::steady_clock::time_point(std::chrono::hours(1)) +
                   std::chrono::milliseconds(skewMs.load());
        };
        options.isThisComputer = isThisComputer;
        server = std::make_unique<OscServer>(store, nullptr, options);
    }

    void configure(bool enabled, uint16_t port, const std::string& allow = "[]") {
        const std::string update = R"({"osc":{"enabled":)" + std::string(enabled ? "true" : "false") +
                                   R"(,"port":)" + std::to_string(port) + R"(},"remote":{"allow":)" + allow +
                                   "}}";
        ASSERT_TRUE(store->applyUpdate(update)) << update;
        server->applySettings();
    }
};

bool portIsTaken(uint16_t port) {
    try {
        DatagramSocket probe(SocketAddress::IPv4);
        probe.bind(SocketAddress("0.0.0.0", port), false, false);
        return false;
    } catch (const Poco::Net::NetException&) {
        return true;
    }
}

TEST(OscServerTest, StartsStopsAndMovesWithTheSettings) {
    LogCapture log("OscServer");
    ServerFixture f;
    f.server->applySettings();  // factory settings: off
    EXPECT_FALSE(f.server->isRunning());
    EXPECT_EQ(f.server->port(), 0);
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    const uint16_t first = freeUdpPort();
    f.configure(true, first);
    EXPECT_TRUE(f.server->isRunning());
    EXPECT_EQ(f.server->port(), first);
    EXPECT_TRUE(portIsTaken(first));
    EXPECT_EQ(log.texts(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"OSC listening on UDP " + std::to_string(first)});

    log.clear();
    f.configure(true, first);  // same port: nothing happens
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    const uint16_t second = freeUdpPort();
    f.configure(true, second);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_INFORMATION),
              (std::vector<std::string>{"OSC stopped", "OSC listening on UDP " + std::to_string(second)}));
    EXPECT_FALSE(portIsTaken(first));
    EXPECT_TRUE(portIsTaken(second));

    log.clear();
    f.configure(false, second);
    EXPECT_FALSE(f.server->isRunning());
    EXPECT_EQ(f.server->port(), 0);
    EXPECT_FALSE(portIsTaken(second));
    EXPECT_EQ(log.texts(Poco::Message::PRIO_INFORMATION), std::vector<std::string>{"OSC stopped"});

    log.clear();
    f.server->shutdown();  // nothing runs: nothing to say
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

TEST(OscServerTest, ABusyPortIsReportedAndRetriedOnTheNextChange) {
    LogCapture log("OscServer");
    ServerFixture f;
    const uint16_t port = freeUdpPort();
    auto holder = std::make_unique<DatagramSocket>(SocketAddress::IPv4);
    holder->bind(SocketAddress("0.0.0.0", port), false, false);

    const std::string failure = "OSC: cannot listen on UDP " + std::to_string(port) + ": ";
    f.configure(true, port);
    EXPECT_FALSE(f.server->isRunning());
    EXPECT_EQ(log.countStartingWith(failure), 1) << log.dump();
    EXPECT_TRUE(log.contains(failure, Poco::Message::PRIO_ERROR));
    f.server->applySettings();
    EXPECT_EQ(log.countStartingWith(failure), 2) << log.dump();

    holder.reset();
    f.server->applySettings();
    EXPECT_TRUE(f.server->isRunning());
    EXPECT_TRUE(log.contains("OSC listening on UDP " + std::to_string(port)));
}

TEST(OscServerTest, ASocketThatCannotBeMadeIsReportedLikeABusyPort) {
    // No descriptor left for the socket: in a child, whose lowered limit the test run never sees.
    const ChildStatus status = runInChild([]() -> int {
        LogCapture log("OscServer");
        // The first line through a logger may need a descriptor of the sanitizers' own: written
        // before there is none left.
        Poco::Logger::get("OscServer").warning("before");
        log.clear();
        ServerFixture f;
        const uint16_t port = freeUdpPort();
        f.configure(false, port);
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        // Every descriptor up to a lowered limit in use.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
        std::vector<int> taken{open("/dev/null", O_RDONLY)};
        if (taken.front() < 0) return 3;
        for (int fd; (fd = dup(taken.front())) >= 0;)
            taken.push_back(fd);
        f.configure(true, port);  // must not throw
        for (const int fd : taken)
            close(fd);
        if (f.server->isRunning()) return 4;
        if (log.countStartingWith("OSC: cannot listen on UDP " + std::to_string(port) + ": ") != 1) {
            std::cerr << log.dump() << std::endl;
            return 5;
        }
        // With descriptors back, the next update starts it.
        f.server->applySettings();
        if (!f.server->isRunning()) return 6;
        f.server->shutdown();
        return 0;
    });
    EXPECT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.exitCode, 0) << status.errorOutput;
}

TEST(OscServerTest, WarnsAboutDatagramsThatAreNotOscOncePer10Seconds) {
    LogCapture log("OscServer");
    // The server asks about every new sender address once, in the order the datagrams arrive.
    std::atomic<bool> markerAsked{false};
    ServerFixture f([&](std::string_view address) {
        if (address == "127.0.0.2") markerAsked = true;
        return lumastra::isThisComputer(address);
    });
    const uint16_t port = freeUdpPort();
    f.configure(true, port);
    ASSERT_TRUE(f.server->isRunning());

    DatagramSocket sender(SocketAddress("127.0.0.1", 0));
    const std::string from = "127.0.0.1:" + std::to_string(sender.address().port());
    sendTo(sender, port, "hello");
    ASSERT_TRUE(waitUntil([&] { return log.countStartingWith("OSC: datagram from") == 1; }, kEventWait))
        << log.dump();
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"OSC: datagram from " + from + " is not OSC"});

    // A hundred more, and a valid message from a second address after them: once the server asks
    // about that address, all of them were read (one receive thread), however slow the machine.
    for (int i = 0; i < 100; ++i)
        sendTo(sender, port, std::string("#bundle\0", 8));  // too short for a bundle
    f.skewMs = 9999;
    sendTo(sender, port, "x");
    DatagramSocket marker(SocketAddress("127.0.0.2", 0));
    sendTo(marker, port, encodeOscMessage({"/info", {}}));
    ASSERT_TRUE(waitUntil([&] { return markerAsked.load(); }, kEventWait)) << log.dump();
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING).size(), 1u) << log.dump();

    f.skewMs = 10000;
    sendTo(sender, port, "hello again");
    ASSERT_TRUE(waitUntil([&] { return log.texts(Poco::Message::PRIO_WARNING).size() == 2; }, kEventWait))
        << log.dump();
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING)[1],
              "OSC: datagram from " + from + " is not OSC (101 more since the last report)");
}

TEST(OscServerTest, ARefusedSenderCostsNoParseAndNoWarningOfTheServer) {
    LogCapture serverLog("OscServer");
    LogCapture accessLog("RemoteAccess");
    // Loopback plays another computer here; the namespace test below uses a real one.
    ServerFixture f([](std::string_view) { return false; });
    const uint16_t port = freeUdpPort();
    f.configure(true, port);
    DatagramSocket sender(SocketAddress("127.0.0.1", 0));
    sendTo(sender, port, "hello");
    ASSERT_TRUE(
        waitUntil([&] { return accessLog.countStartingWith("OSC: refused 127.0.0.1") == 1; }, kEventWait))
        << accessLog.dump();
    EXPECT_EQ(serverLog.countStartingWith("OSC: datagram from"), 0);

    f.configure(true, port, R"(["127.0.0.*"])");
    sendTo(sender, port, "hello");
    EXPECT_TRUE(waitUntil([&] { return serverLog.countStartingWith("OSC: datagram from") == 1; }, kEventWait))
        << serverLog.dump();
}

// ---------------------------------------------------------------------------------------------
// A real second computer: a network namespace joined to the test's own private one by a veth
// pair. Runs in a forked child that leaves the machine's network and mounts untouched.

int fail(const std::string& why) {
    std::cerr << why << std::endl;
    return 1;
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

TEST(OscServerTest, AdmitsASenderOnAnotherComputerOnlyOnceARuleMatchesIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const ChildStatus status = runInChild([]() -> int {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare failed");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("mount private failed");
        const std::string peer = "lmosc" + std::to_string(getpid());
        const std::string here = "lmo0-" + std::to_string(getpid() % 1000000);
        const std::string there = "lmo1-" + std::to_string(getpid() % 1000000);
        const int setup = run("ip link set lo up && ip netns add " + peer + " && ip link add " + here +
                              " type veth peer name " + there + " && ip link set " + there + " netns " +
                              peer + " && ip addr add 10.211.0.1/24 dev " + here + " && ip link set " + here +
                              " up && ip netns exec " + peer + " ip addr add 10.211.0.2/24 dev " + there +
                              " && ip netns exec " + peer + " ip link set " + there +
                              " up && ip netns exec " + peer + " ip link set lo up");
        if (setup != 0) return fail("namespace set-up failed");

        LogCapture serverLog("OscServer");
        LogCapture accessLog("RemoteAccess");
        ServerFixture f;  // the real this-computer test
        const uint16_t port = freeUdpPort();
        f.configure(true, port);
        if (!f.server->isRunning()) return fail("server did not start: " + serverLog.dump());
        const auto sendFromPeer = [&](const std::string& text) {
            return run("ip netns exec " + peer + " bash -c 'printf " + text + " > /dev/udp/10.211.0.1/" +
                       std::to_string(port) + "'");
        };

        // Refused, reported at once with the count 1; then only counted for 10 s.
        if (sendFromPeer("hello") != 0) return fail("send failed");
        const std::string refused = "OSC: refused 10.211.0.2 -- not on the allow list ";
        if (!waitUntil([&] { return accessLog.count(refused + "(1 refused since the last report)") == 1; },
                       kEventWait))
            return fail("no refusal report: " + accessLog.dump());
        for (int i = 0; i < 3; ++i)
            sendFromPeer("hello");
        // Loopback is this computer: admitted without a rule. Its datagram comes after the three
        // in the socket's queue, so once it is parsed the three were counted.
        DatagramSocket local(SocketAddress("127.0.0.1", 0));
        sendTo(local, port, "hello");
        if (!waitUntil([&] { return serverLog.count("OSC: datagram from 127.0.0.1:") == 1; }, kEventWait))
            return fail("loopback not admitted: " + serverLog.dump());
        if (accessLog.count(refused) != 1) return fail("reported within 10 s: " + accessLog.dump());
        f.skewMs = 10000;
        sendFromPeer("hello");
        if (!waitUntil([&] { return accessLog.count(refused + "(4 refused since the last report)") == 1; },
                       kEventWait))
            return fail("no second report: " + accessLog.dump());
        if (serverLog.count("OSC: datagram from 10.211.0.2") != 0) return fail("a refused datagram was parsed");

        f.skewMs = 20000;
        f.configure(true, port, R"(["10.211.0.*"])");
        sendFromPeer("hello");
        if (!waitUntil([&] { return serverLog.count("OSC: datagram from 10.211.0.2:") == 1; }, kEventWait))
            return fail("admitted sender not parsed: " + serverLog.dump());
        f.server->shutdown();
        run("ip netns del " + peer);
        return 0;
    });
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;
}

}  // namespace
}  // namespace lumastra::test
