/*
 * Tests the OSC client on two levels: the exact bytes of a built message, and what really arrives
 * over loopback on UDP and TCP. A client is built per case with host, port, device index, model
 * and transport word, then one command is called and three things are compared: the received data,
 * the online flag and the captured log lines. Raw recorders show framing and connections, while
 * the oscdump fixture shows messages as parsed text. The fixture's receivers are shared between
 * its tests, so they must be cleared before each use.
 */
#include "devices/ObsbotOscClient.h"

#include "fakes/LogCapture.h"
#include "fakes/OscDump.h"
#include "fakes/PeerListeners.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using test::Bytes;
using test::bytesOf;
using test::hex;
using Strings = std::vector<std::string>;

// Adds no terminating zero, so the expected values have to spell out every padding byte.
Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// OSC strings end in at least one zero and are padded to a multiple of four. An address whose
// length is already a multiple of four, like the 32-byte one here or "/abc", therefore gets four
// more zeros: 32 + 4 + 4 (tags) + 4 (argument) = 44.
TEST(ObsbotOscMessage, ThreeShapes) {
    // The wake command: 32-byte address, 4 zero bytes, ",i" and two zeros, then 1.
    const Bytes wake = buildObsbotOscMessage("/OBSBOT/WebCam/General/WakeSleep", 1);
    EXPECT_EQ(wake.size(), 44u);
    EXPECT_EQ(hex(wake), hex(concat({ascii("/OBSBOT/WebCam/General/WakeSleep"), bytesOf({0, 0, 0, 0}),
                                     bytesOf({',', 'i', 0, 0, 0, 0, 0, 1})})));

    // Without arguments the type tag string is still sent, as a lone comma padded to four bytes,
    // which gives 8 + 4 = 12 bytes.
    EXPECT_EQ(hex(buildObsbotOscMessage("/ping")),
              hex(concat({ascii("/ping"), bytesOf({0, 0, 0, ',', 0, 0, 0})})));

    // Two arguments, negative values in two's complement.
    EXPECT_EQ(hex(buildObsbotOscMessage("/abc", 2, -2)),
              hex(concat({ascii("/abc"), bytesOf({0, 0, 0, 0, ',', 'i', 'i', 0}), bytesOf({0, 0, 0, 2}),
                          bytesOf({0xFF, 0xFF, 0xFF, 0xFE})})));
}

// The transport word is lowercased but not trimmed, and an empty word becomes "udp". Only an exact
// "tcp" after lowercasing selects TCP: "tcp " with its trailing space is stored unchanged and
// still sends over UDP.
TEST(ObsbotOscClient, TransportWords) {
    struct Case {
        const char* word;
        const char* stored;
        bool tcp;
    };
    const Case cases[] = {
        {"", "udp", false},    {"TCP", "tcp", true}, {"tcp ", "tcp ", false},
        {"Udp", "udp", false}, {"tcp", "tcp", true},
    };
    for (const auto& c : cases) {
        // One port number serves both recorders, so a message sent over the wrong transport would
        // be recorded too and the emptiness checks below can notice it.
        test::DualRecorder camera;
        ObsbotOscClient client("cam", "Cam", "127.0.0.1", camera.port(), 0, "tail_air", c.word);
        EXPECT_EQ(client.transport(), c.stored) << "'" << c.word << "'";
        ASSERT_TRUE(client.setWakeSleep(true)) << "'" << c.word << "'";
        const Bytes wake = buildObsbotOscMessage("/OBSBOT/WebCam/General/WakeSleep", 1);
        if (c.tcp) {
            const auto got = camera.tcp->waitFor(1);
            // ASSERT rather than EXPECT, because got[0] is read next and would be out of range on
            // an empty result.
            ASSERT_EQ(got.size(), 1u) << "'" << c.word << "'";
            // 4-byte big-endian length, then the message, on a connection of its own.
            EXPECT_EQ(hex(got[0]), hex(concat({bytesOf({0, 0, 0, 44}), wake}))) << "'" << c.word << "'";
            EXPECT_TRUE(camera.udp->received().empty()) << "'" << c.word << "'";
        } else {
            const auto got = camera.udp->waitFor(1);
            ASSERT_EQ(got.size(), 1u) << "'" << c.word << "'";
            // A UDP datagram keeps its own boundaries, so the message goes out without the length
            // prefix that TCP needs.
            EXPECT_EQ(hex(got[0].bytes), hex(wake)) << "'" << c.word << "'";
            EXPECT_TRUE(camera.tcp->connections().empty()) << "'" << c.word << "'";
        }
    }
}

// oscdump, a real OSC receiver, parses what the client sends; one per transport for the whole suite.
class ObsbotOscDump : public ::testing::Test {
protected:
    // Runs once before the first test of the suite; each test then reuses the same two receivers.
    static void SetUpTestSuite() {
        udp_ = std::make_unique<test::OscDump>(test::OscDump::Transport::Udp);
        tcp_ = std::make_unique<test::OscDump>(test::OscDump::Transport::Tcp);
    }
    static void TearDownTestSuite() {
        udp_.reset();
        tcp_.reset();
    }
    // Drops what an earlier test left in the shared receivers, which would otherwise count as this
    // test's messages.
    void SetUp() override {
        udp_->clear();
        tcp_->clear();
    }
    static std::unique_ptr<test::OscDump> udp_;
    static std::unique_ptr<test::OscDump> tcp_;
};
std::unique_ptr<test::OscDump> ObsbotOscDump::udp_;
std::unique_ptr<test::OscDump> ObsbotOscDump::tcp_;

// Presets count from 1 for the caller and from 0 on the wire, with a floor at 0: preset 4 sends 3,
// while 0 and -4 both send 0. The tail models get two addresses, the tiny group one, and an
// unknown or empty model gets the TailAir and Tiny addresses. The device index is added only when
// positive and only on the Tiny address, so "tail" with index 5 still sends a single argument.
TEST_F(ObsbotOscDump, RecallPresetPerModelGroup) {
    struct Case {
        std::string model;
        int deviceIndex;
        int preset;
        Strings expected;
    };
    const std::string tailAir = "/OBSBOT/Camera/TailAir/TriggerPreset";
    const std::string tail = "/OBSBOT/Camera/Tail/TriggerPreset";
    const std::string tiny = "/OBSBOT/WebCam/Tiny/TriggerPreset";
    const std::vector<Case> cases = {
        {"tail_air", 0, 1, {tailAir + " i 0", tail + " i 0"}},
        {"tail_2", 0, 4, {tailAir + " i 3", tail + " i 3"}},
        {"tail", 5, 0, {tailAir + " i 0", tail + " i 0"}},
        {"tiny", 0, 3, {tiny + " i 2"}},
        {"meet", 2, 3, {tiny + " ii 2 2"}},
        {"center", -1, -4, {tiny + " i 0"}},
        // Letter case counts: Tail_Air is no tail model.
        {"Tail_Air", 0, 2, {tailAir + " i 1", tiny + " i 1"}},
        {"", 0, 7, {tailAir + " i 6", tiny + " i 6"}},
    };
    for (const auto& c : cases) {
        for (auto* dump : {udp_.get(), tcp_.get()}) {
            dump->clear();
            const bool overTcp = dump == tcp_.get();
            ObsbotOscClient client("cam", "Cam", "127.0.0.1", dump->port(), c.deviceIndex, c.model,
                                   overTcp ? "tcp" : "udp");
            EXPECT_TRUE(client.recallPreset(c.preset));
            EXPECT_TRUE(client.isOnline());
            auto got = dump->waitFor(c.expected.size());
            // A copy, since the case table is const and the TCP branch has to sort the list.
            auto expected = c.expected;
            if (overTcp) {
                // Each message has its own connection, and the receiver may serve them in either order;
                // the order is checked over UDP.
                std::sort(got.begin(), got.end());
                std::sort(expected.begin(), expected.end());
            }
            EXPECT_EQ(got, expected) << "model '" << c.model << "' preset " << c.preset
                                     << (overTcp ? " over TCP" : " over UDP");
        }
    }
}

// Each command sends one message and logs one information line. Tail models have no separate lock
// address here: the lock is sent as SetAiMode with 1. An unknown model uses the Tiny address
// alone, unlike a preset recall, which addresses both groups.
TEST_F(ObsbotOscDump, OtherCommandsPerModelGroup) {
    struct Case {
        std::string model;
        std::function<bool(ObsbotOscClient&)> command;
        std::string expected;
        std::string logLine;
    };
    const auto aiMode3 = [](ObsbotOscClient& c) { return c.setAiMode(3); };
    const auto aiLock = [](ObsbotOscClient& c) { return c.toggleAiLock(); };
    const std::string modeLine = "Setting OBSBOT AI mode 3 on Cam";
    const std::string lockLine = "Toggling OBSBOT AI lock on Cam";
    const std::vector<Case> cases = {
        {"tail_air", aiMode3, "/OBSBOT/Camera/TailAir/SetAiMode i 3", modeLine},
        {"tail_air", aiLock, "/OBSBOT/Camera/TailAir/SetAiMode i 1", lockLine},
        {"tiny", aiMode3, "/OBSBOT/WebCam/Tiny/SetAiMode i 3", modeLine},
        {"tiny", aiLock, "/OBSBOT/WebCam/Tiny/ToggleAILock i 1", lockLine},
        {"other", aiMode3, "/OBSBOT/WebCam/Tiny/SetAiMode i 3", modeLine},
        {"other", aiLock, "/OBSBOT/WebCam/Tiny/ToggleAILock i 1", lockLine},
        {"tail", [](ObsbotOscClient& c) { return c.resetGimbal(); }, "/OBSBOT/WebCam/General/ResetGimbal",
         "Resetting OBSBOT gimbal on Cam"},
        {"meet", [](ObsbotOscClient& c) { return c.setWakeSleep(true); },
         "/OBSBOT/WebCam/General/WakeSleep i 1", "Setting OBSBOT wake/sleep (Wake) on Cam"},
        {"meet", [](ObsbotOscClient& c) { return c.setWakeSleep(false); },
         "/OBSBOT/WebCam/General/WakeSleep i 0", "Setting OBSBOT wake/sleep (Sleep) on Cam"},
    };
    test::LogCapture log("ObsbotOscClient");
    for (const auto& c : cases) {
        udp_->clear();
        log.clear();
        // The empty transport word selects UDP, so the shared UDP receiver gets the message.
        ObsbotOscClient client("cam", "Cam", "127.0.0.1", udp_->port(), 0, c.model, "");
        EXPECT_TRUE(c.command(client)) << c.expected;
        EXPECT_EQ(udp_->waitFor(1), Strings{c.expected}) << "model " << c.model;
        // Compares the whole list, so an extra information line fails the test as much as a
        // missing one. This is why the log is cleared for each case.
        EXPECT_EQ(log.texts(Poco::Message::PRIO_INFORMATION), Strings{c.logLine}) << log.dump();
    }
}

TEST_F(ObsbotOscDump, UdpProbeSendsPing) {
    ObsbotOscClient client("cam", "Cam", "127.0.0.1", udp_->port(), 0, "tail_air", "udp");
    // A new client counts as offline until a send or probe has succeeded.
    EXPECT_FALSE(client.isOnline());
    EXPECT_TRUE(client.probe());
    EXPECT_TRUE(client.isOnline());
    EXPECT_EQ(udp_->waitFor(1), Strings{"/ping"});
}

TEST(ObsbotOscClient, TcpProbeConnectsAndSendsNothing) {
    test::TcpRecorder camera;
    ObsbotOscClient client("cam", "Cam", "127.0.0.1", camera.port(), 0, "tail_air", "TCP");
    EXPECT_TRUE(client.probe());
    EXPECT_TRUE(client.isOnline());
    // The recorder lists a connection even when it carried no bytes, so one empty entry proves
    // both the connect and the silence.
    const auto got = camera.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].empty()) << hex(got[0]);
}

// Both transports write the same online flag, and the last attempt decides its value.
TEST(ObsbotOscClient, OnlineFollowsTheLastSendOrProbe) {
    test::LogCapture log("ObsbotOscClient");
    const test::ClosedPort refusing;
    const uint16_t closed = refusing.port();
    ObsbotOscClient client("cam", "Stage", "127.0.0.1", closed, 0, "tail_air", "tcp");

    EXPECT_FALSE(client.probe());
    EXPECT_FALSE(client.isOnline());
    // The expected text stops before the error detail, which is left open.
    EXPECT_TRUE(log.contains("Connection probe failed for Stage (127.0.0.1:" + std::to_string(closed) + "): ",
                             Poco::Message::PRIO_WARNING))
        << log.dump();

    EXPECT_FALSE(client.resetGimbal());
    EXPECT_FALSE(client.isOnline());
    EXPECT_TRUE(log.contains("Network error sending TCP OSC to 127.0.0.1:" + std::to_string(closed) + " (",
                             Poco::Message::PRIO_WARNING))
        << log.dump();

    // The same client becomes online with the next successful send, and offline with the next failure.
    ObsbotOscClient udpClient("cam", "Stage", "127.0.0.1", closed, 0, "tail_air", "udp");
    // UDP has no handshake, so a send counts as successful although nothing confirms that it was
    // received.
    EXPECT_TRUE(udpClient.setWakeSleep(false));
    EXPECT_TRUE(udpClient.isOnline());
    // An empty message is refused without touching the flag.
    EXPECT_FALSE(udpClient.sendUdp({}));
    EXPECT_FALSE(udpClient.sendTcp({}));
    EXPECT_TRUE(udpClient.isOnline());
    // The client was set up for "udp", but sendTcp can be called on it directly; the refused
    // connection turns the shared flag off.
    EXPECT_FALSE(udpClient.sendTcp(buildObsbotOscMessage("/x")));
    EXPECT_FALSE(udpClient.isOnline());
    EXPECT_TRUE(udpClient.sendUdp(buildObsbotOscMessage("/x")));
    EXPECT_TRUE(udpClient.isOnline());
}

TEST(ObsbotOscClient, RecallResultIsThatOfTheFirstMessage) {
    test::LogCapture log("ObsbotOscClient");
    {
        // A listener with a full accept queue: the first connection is queued, the second connect is
        // dropped and times out. The recall still succeeds, and the camera counts as offline afterwards.
        Poco::Net::ServerSocket camera;
        // Port 0 lets the system choose a free port, which is read back through address() below.
        camera.bind(Poco::Net::SocketAddress("127.0.0.1", 0), false, false);
        camera.listen(0);
        ObsbotOscClient client("cam", "Cam", "127.0.0.1", camera.address().port(), 0, "tail_air", "tcp");
        EXPECT_TRUE(client.recallPreset(2));
        EXPECT_FALSE(client.isOnline());
        // A connect timeout is logged with a different text from a refused connection, because
        // Poco's TimeoutException is not a NetException.
        EXPECT_TRUE(log.contains("Poco exception in TCP OSC send: ", Poco::Message::PRIO_WARNING))
            << log.dump();

        // The system completed this handshake and buffered the data while the recall was running,
        // so the connection can still be accepted and read now.
        Poco::Net::StreamSocket first = camera.acceptConnection();
        first.setReceiveTimeout(Poco::Timespan(3, 0));
        Bytes got(256);
        int n = 0, total = 0;
        // Reads until the client's close yields 0. The expected 4 + 48 = 52 bytes fit well inside
        // the buffer, and the timeout set above keeps a connection left open from blocking the
        // test forever.
        while ((n = first.receiveBytes(got.data() + total, static_cast<int>(got.size()) - total)) > 0)
            total += n;
        // Cuts off the unused zero bytes of the buffer before comparing.
        got.resize(static_cast<std::size_t>(total));
        const Bytes message = buildObsbotOscMessage("/OBSBOT/Camera/TailAir/TriggerPreset", 1);
        EXPECT_EQ(hex(got), hex(concat({bytesOf({0, 0, 0, static_cast<int>(message.size())}), message})));
    }
    {
        const test::ClosedPort refusing;
        const uint16_t closed = refusing.port();
        ObsbotOscClient client("cam", "Cam", "127.0.0.1", closed, 0, "tail_air", "tcp");
        // The first client logged the same recall line, so without clearing, the last check could
        // pass on that old entry.
        log.clear();
        // The first message is refused here, so the recall reports failure.
        EXPECT_FALSE(client.recallPreset(2));
        // Both messages were tried.
        int warnings = 0;
        for (const auto& line : log.lines())
            if (line.text.find("Network error sending TCP OSC") != std::string::npos) ++warnings;
        // One warning for each of the two tail addresses: a failed first message does not stop the
        // second.
        EXPECT_EQ(warnings, 2) << log.dump();
        // The log shows the preset as the caller gave it, 2, beside the index that is sent, 1.
        EXPECT_TRUE(log.contains("Recalling OBSBOT OSC preset 2 (idx 1) on Cam (127.0.0.1)",
                                 Poco::Message::PRIO_INFORMATION))
            << log.dump();
    }
}

}  // namespace
}  // namespace lumastra
