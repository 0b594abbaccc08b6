/*
 * Runs ViscaPtzClient over loopback UDP against a recorder that plays the camera and compares what
 * arrives byte for byte. Expected datagrams are put together from an eight-byte header and a
 * payload. A new client numbers its packets from 1 and counts up with each one, so the order of
 * calls inside a test decides the expected bytes. Further tests settle which answers count for
 * checks and for commands, and what a failed send returns and logs.
 */
#include "devices/ViscaPtzClient.h"

#include "fakes/LogCapture.h"
#include "fakes/PeerListeners.h"

#include <Poco/Net/DatagramSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumastra {
namespace {

using test::Bytes;
using test::bytesOf;
using test::hex;

// The header of a command or inquiry with a payload of the given length and sequence number.
Bytes header(int type, int length, uint32_t sequence) {
    // High byte first: two bytes of type, two of length, four of sequence. header(0x0110, 5, 1)
    // gives 01 10 00 05 00 00 00 01. The upper bytes of type and length are not masked, so both
    // must fit in 16 bits.
    return bytesOf({type >> 8, type & 0xFF, length >> 8, length & 0xFF, static_cast<int>(sequence >> 24),
                    static_cast<int>((sequence >> 16) & 0xFF), static_cast<int>((sequence >> 8) & 0xFF),
                    static_cast<int>(sequence & 0xFF)});
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ViscaPacket, HeaderIsBigEndian) {
    const uint8_t payload[] = {0x81, 0xFF};
    EXPECT_EQ(hex(buildViscaPacket(0x0110, 0x01020304, payload, sizeof payload)),
              "01 10 00 02 01 02 03 04 81 FF");
    EXPECT_EQ(hex(buildViscaPacket(0x0100, 0xFFFFFFFFu, payload, sizeof payload)),
              "01 00 00 02 FF FF FF FF 81 FF");
}

TEST(ViscaPtzClient, RecallPresetSendsExactDatagrams) {
    test::UdpRecorder camera;
    test::LogCapture log("ViscaPtzClient");
    // The recall line's throttle on a clock the test moves: each case in a window of its own.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    ViscaPtzClient client("cam1", "Desk", "127.0.0.1", camera.port(), false, [&] { return now; });

    struct Case {
        int preset;
        int wireIndex;
    };
    // The wire index is the preset minus one, not below zero, cut to its low byte: 300 becomes 299
    // = 0x12B and goes out as 0x2B, 257 becomes 0x100 and goes out as 0x00. Presets 0 and -3 both
    // end at 0x00.
    const Case cases[] = {{1, 0x00}, {5, 0x04}, {0, 0x00}, {-3, 0x00}, {300, 0x2B}, {256, 0xFF}, {257, 0x00}};
    uint32_t sequence = 1;
    for (const auto& c : cases) {
        now += std::chrono::seconds(10);
        ASSERT_TRUE(client.recallPreset(c.preset)) << c.preset;
        // One datagram goes out per case, so the sequence number is also the count of datagrams
        // recorded so far, and the last one belongs to this case.
        const auto got = camera.waitFor(sequence);
        ASSERT_EQ(got.size(), sequence) << c.preset;
        const Bytes expected =
            concat(header(0x0100, 7, sequence), bytesOf({0x81, 0x01, 0x04, 0x3F, 0x02, c.wireIndex, 0xFF}));
        EXPECT_EQ(hex(got.back().bytes), hex(expected)) << "preset " << c.preset;
        ++sequence;
    }
    // The log names the preset as it was asked for, not the index that was sent: -3 here, although
    // the wire carried 0x00.
    EXPECT_TRUE(log.contains("Recalling VISCA preset -3 on PTZ Desk", Poco::Message::PRIO_INFORMATION))
        << log.dump();
    EXPECT_TRUE(log.contains("Recalling VISCA preset 300 on PTZ Desk")) << log.dump();
}

// Inquiries (type 0x0110) and commands (type 0x0100) draw on one counter: the two checks take 1
// and 4, the commands between them 2 and 3. A counter for each type would repeat numbers.
TEST(ViscaPtzClient, SequenceIsSharedByChecksAndCommands) {
    test::UdpRecorder camera;
    // Without a reply both checks would return false after their wait.
    camera.setReply(bytesOf({0x90, 0x50, 0x02, 0xFF}));
    ViscaPtzClient client("cam1", "Desk", "127.0.0.1", camera.port());

    EXPECT_TRUE(client.check());
    EXPECT_TRUE(client.home());
    EXPECT_TRUE(client.recallPreset(2));
    EXPECT_TRUE(client.check());

    const auto got = camera.waitFor(4);
    ASSERT_EQ(got.size(), 4u);
    const Bytes inquiry = bytesOf({0x81, 0x09, 0x04, 0x00, 0xFF});
    EXPECT_EQ(hex(got[0].bytes), hex(concat(header(0x0110, 5, 1), inquiry)));
    EXPECT_EQ(hex(got[1].bytes), hex(concat(header(0x0100, 5, 2), bytesOf({0x81, 0x01, 0x06, 0x04, 0xFF}))));
    EXPECT_EQ(hex(got[2].bytes),
              hex(concat(header(0x0100, 7, 3), bytesOf({0x81, 0x01, 0x04, 0x3F, 0x02, 0x01, 0xFF}))));
    EXPECT_EQ(hex(got[3].bytes), hex(concat(header(0x0110, 5, 4), inquiry)));
}

TEST(ViscaPtzClient, CheckWithoutAnswerFailsAfterOneSecondSilently) {
    test::UdpRecorder camera;  // records, never answers
    test::LogCapture log("ViscaPtzClient");
    ViscaPtzClient client("cam1", "Desk", "127.0.0.1", camera.port());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.check());
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound sits a little under the second so that timer rounding cannot fail the test. There
    // is no upper bound, since a busy machine may take longer.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_EQ(camera.waitFor(1).size(), 1u);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    // An unanswered check does not turn the client offline.
    EXPECT_TRUE(client.isOnline());
}

TEST(ViscaPtzClient, CheckIgnoresAnswersFromOtherSenders) {
    test::UdpRecorder camera;  // the camera stays silent
    ViscaPtzClient client("cam1", "Desk", "127.0.0.1", camera.port());

    // A third party answers the client's source port as soon as it sees the inquiry leave.
    std::atomic<bool> answered{false};
    // check() blocks while it waits for an answer, so the foreign one has to come from a second
    // thread.
    std::thread intruder([&] {
        const auto got = camera.waitFor(1);
        if (got.empty()) return;
        // A socket of its own means another source port on the same loopback host. The bytes are
        // those that satisfy check() when the camera sends them, so only the sender can be the
        // reason to ignore them.
        Poco::Net::DatagramSocket other(Poco::Net::SocketAddress::IPv4);
        const Bytes fake = bytesOf({0x90, 0x50, 0x02, 0xFF});
        for (int i = 0; i < 3; ++i)
            other.sendTo(fake.data(), static_cast<int>(fake.size()), got[0].from);
        answered = true;
    });
    EXPECT_FALSE(client.check());
    intruder.join();
    // Read after the join. Without it the test would also pass if the foreign answer had never
    // been sent.
    EXPECT_TRUE(answered);
}

TEST(ViscaPtzClient, CheckAcceptsAnyNonEmptyAnswerFromTheCamera) {
    test::UdpRecorder camera;
    camera.setReply(bytesOf({0x42}));  // not a VISCA reply, but it came from the camera
    ViscaPtzClient client("cam1", "Desk", "127.0.0.1", camera.port());
    EXPECT_TRUE(client.check());
}

// The director's clients send and go on; only a client made to await answers waits for one, and
// only the camera's own counts.
TEST(ViscaPtzClient, OnlyAClientThatAwaitsAnswersKnowsWhetherACommandWasAnswered) {
    test::UdpRecorder camera;
    camera.setReply(bytesOf({0x90, 0x41, 0xFF}));
    ViscaPtzClient director("cam1", "Desk", "127.0.0.1", camera.port());
    EXPECT_TRUE(director.recallPreset(2));
    // The camera does answer here, but this client does not wait for it, so false means "not
    // known" rather than "no answer".
    EXPECT_FALSE(director.lastCommandAnswered());

    ViscaPtzClient test("temp", "Test", "127.0.0.1", camera.port(), true);
    EXPECT_TRUE(test.recallPreset(2));
    EXPECT_TRUE(test.lastCommandAnswered());
    // From here on nothing that counts as an answer comes back. home() still returns true because
    // the send worked, and the flag drops from true to false, so it speaks for the latest command
    // only.
    camera.setReply({});
    EXPECT_TRUE(test.home());
    EXPECT_FALSE(test.lastCommandAnswered());
    EXPECT_EQ(camera.waitFor(3).size(), 3u);
}

TEST(ViscaPtzClient, FailedSendIsReportedAsFalse) {
    test::LogCapture log("ViscaPtzClient");
    // Port 0 cannot be sent to: the packet is built, the send fails.
    ViscaPtzClient broken("cam1", "Desk", "127.0.0.1", 0);
    EXPECT_FALSE(broken.recallPreset(1));
    EXPECT_FALSE(broken.home());
    EXPECT_TRUE(broken.isOnline());
    // Which of the two lines appears depends on the kind of exception the failed send raises;
    // either is accepted, as a warning.
    EXPECT_TRUE(log.contains("Network error sending VISCA to 127.0.0.1: ", Poco::Message::PRIO_WARNING) ||
                log.contains("Poco exception in VISCA command: ", Poco::Message::PRIO_WARNING))
        << log.dump();

    // A null payload and a zero length are each refused, even when the other argument is usable.
    EXPECT_FALSE(broken.sendCommand(nullptr, 5));
    const uint8_t payload[] = {0x81, 0xFF};
    EXPECT_FALSE(broken.sendCommand(payload, 0));
}

}  // namespace
}  // namespace lumastra

namespace lumastra {
namespace {

// The line feed in the name is logged as the four characters \x0A, so a name cannot start a log
// line of its own.
TEST(ViscaPtzClient, NamesFromSettingsAreEscapedInLogLines) {
    test::UdpRecorder camera;
    test::LogCapture log("ViscaPtzClient");
    ViscaPtzClient client("cam1", "Desk\nforged line", "127.0.0.1", camera.port());
    EXPECT_TRUE(client.recallPreset(1));
    EXPECT_TRUE(log.contains("on PTZ Desk\\x0Aforged line")) << log.dump();
}

}  // namespace
}  // namespace lumastra
