/*
 * Reads from an in-process WebSocket server whose handler scripts the frames the peer sends, and
 * checks what WsMessageReader makes of them. receive() hands out one event per call, a message,
 * ping, pong or close, while receiveMessage() answers pings itself and goes on to the message.
 * Unfinished fragments are kept in the reader between calls, so a connection needs the same reader
 * throughout. Handlers that must not drop the connection end in holdOpen(), which reaches the
 * server through a pointer set before the client connects.
 */
#include "devices/WsMessageReader.h"

#include "fakes/FakeWsServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace lumastra {
namespace {

using Poco::Net::WebSocket;
using test::FakeWsServer;
using namespace std::chrono_literals;

// The largest single frame and the largest whole message, in bytes: eight full frames fill a
// message exactly.
constexpr std::size_t kFrame = 1024 * 1024;
constexpr std::uint64_t kLimit = 8 * 1024 * 1024;

// One call sends one frame. The flags carry the opcode and, if set, FIN; without FIN the message
// stays open for continuations.
void send(WebSocket& ws, const std::string& payload, int flags) {
    ws.sendFrame(payload.data(), static_cast<int>(payload.size()), flags);
}
constexpr int kFin = WebSocket::FRAME_FLAG_FIN;
constexpr int kText = WebSocket::FRAME_OP_TEXT;  // first fragment
constexpr int kCont = WebSocket::FRAME_OP_CONT;  // middle fragment
constexpr int kLast = kFin | kCont;              // last fragment
// Poco's FRAME_TEXT already contains the FIN bit, unlike FRAME_OP_TEXT.
constexpr int kWhole = WebSocket::FRAME_TEXT;
constexpr int kPing = kFin | WebSocket::FRAME_OP_PING;
constexpr int kPong = kFin | WebSocket::FRAME_OP_PONG;

// Keeps a session open until the client has finished reading (or the server stops).
void holdOpen(const FakeWsServer& server, WebSocket& ws) {
    char buffer[256];
    int flags = 0;
    // The short timeout of 50 ms brings the loop back to look at stopping(); without it a silent
    // client could hold the server up.
    ws.setReceiveTimeout(Poco::Timespan(0, 50'000));
    while (!server.stopping()) {
        try {
            // Zero bytes together with zero flags means the peer has closed the connection. An
            // empty frame also yields zero bytes, but its flags are not zero, so the loop goes on.
            if (ws.receiveFrame(buffer, sizeof buffer, flags) <= 0 && flags == 0) return;
        } catch (const Poco::TimeoutException&) {
        }
    }
}

TEST(WsMessageReaderTest, PingAndPongBetweenFragmentsAreReportedAndTheMessageStaysIntact) {
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        send(ws, "hel", kText);
        send(ws, "pp", kPing);
        send(ws, "a pong", kPong);
        send(ws, "lo w", kCont);
        send(ws, "orld", kLast);
        holdOpen(*self, ws);
    });
    // Has to happen before the connect below, because the handler dereferences the pointer once a
    // session runs.
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    WsMessageReader reader(kFrame, kLimit);
    std::string out;
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Ping);
    EXPECT_EQ(out, "pp");
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Pong);
    // The ping overwrote the caller's string with "pp" in the middle of the message, yet "hel",
    // "lo w" and "orld" still join up: the parts are not gathered in that string.
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out, "hello world");
    ws.shutdown();
}

TEST(WsMessageReaderTest, ReceiveMessageAnswersPingsWithTheirPayload) {
    std::string pongPayload;
    std::atomic<int> pongFlags{0};  // set once the payload is in place
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        send(ws, "abc", kPing);
        send(ws, "{\"op\":0}", kWhole);
        char buffer[64];
        int flags = 0;
        // Blocks until the client's pong arrives, which is sent while the client is inside
        // receiveMessage().
        const int n = ws.receiveFrame(buffer, sizeof buffer, flags);
        // A negative count would turn into a huge size in the cast, hence the floor of zero.
        pongPayload.assign(buffer, static_cast<std::size_t>(std::max(n, 0)));
        // Stored after the payload: the client thread reads the plain string only once it sees
        // flags other than zero, so this atomic store is what makes that read free of a race.
        pongFlags = flags;
        holdOpen(*self, ws);
    });
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    WsMessageReader reader(kFrame, kLimit);
    std::string out;
    // A single call gets past the ping and returns the message behind it.
    EXPECT_TRUE(reader.receiveMessage(ws, out));
    EXPECT_EQ(out, "{\"op\":0}");
    ASSERT_TRUE(test::waitFor([&] { return pongFlags != 0; }));
    EXPECT_EQ(pongFlags.load(), WsMessageReader::kPongFrame);
    EXPECT_EQ(pongPayload, "abc");
    ws.shutdown();
}

TEST(WsMessageReaderTest, EmptyMessageCloseAndOrphanContinuation) {
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        send(ws, "", kWhole);        // empty message
        send(ws, "", kWhole);        // empty message for receiveMessage
        send(ws, "orphan", kLast);   // continuation without a first frame
        send(ws, "dropped", kText);  // a first fragment that a new message replaces
        send(ws, "fresh", kWhole);
        send(ws, "half", kText);  // a close in the middle of a message
        ws.shutdown();
        holdOpen(*self, ws);
    });
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    WsMessageReader reader(kFrame, kLimit);
    std::string out = "old";
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out, "");
    // False although the connection is still open, as the next receive() shows. An empty message
    // and a close look the same in this return value.
    EXPECT_FALSE(reader.receiveMessage(ws, out));
    // A continuation with nothing before it is delivered as a message of its own, not rejected.
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out, "orphan");
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out, "fresh");
    // The fragment "half" is never delivered, because the close came before its last part.
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Closed);
}

TEST(WsMessageReaderTest, TheEndOfAConnectionReadsAsClosedWithTheCloseFramesCodeAndReason) {
    struct Case {
        std::optional<std::string> closePayload;  // none: the peer drops the connection
        int code;
        std::string reason;
    };
    // The first two payload bytes are the code, high byte first, and the rest is the reason: 0x0F
    // 0xA9 is 15 * 256 + 169 = 4009. A close frame without a code reads as 1005, which keeps it
    // apart from the 0 of a connection that ended without one.
    const Case cases[] = {
        {std::nullopt, 0, ""},  // no close frame came
        {std::string("\x0F\xA9", 2) + "Authentication failed.", 4009, "Authentication failed."},
        {std::string("\x03\xE8", 2), 1000, ""},
        {"", 1005, ""},  // no status in the frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        FakeWsServer* self = nullptr;
        FakeWsServer server([&](WebSocket& ws) {
            if (!c.closePayload) return;
            send(ws, *c.closePayload, kFin | WebSocket::FRAME_OP_CLOSE);
            holdOpen(*self, ws);
        });
        self = &server;
        // Both ways of reading must leave the same code and reason. Each gets its own connection,
        // for which the handler runs again, and a new reader, so nothing is left over from the
        // round before.
        for (const bool useReceiveMessage : {false, true}) {
            auto ws = test::connectWebSocket(server.port());
            WsMessageReader reader(kFrame, kLimit);
            std::string out;
            if (useReceiveMessage) {
                EXPECT_FALSE(reader.receiveMessage(ws, out));
            } else {
                EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Closed);
            }
            EXPECT_EQ(reader.closeCode(), c.code);
            EXPECT_EQ(reader.closeReason(), c.reason);
        }
    }
}

TEST(WsMessageReaderTest, MessageLimitIsInclusiveAndAFailureStartsTheNextMessageAfresh) {
    const std::string chunk(kFrame, 'x');
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        // The first message is eight full frames. The second has a ninth frame of one byte, and it
        // is this byte that breaks the limit.
        for (const std::uint64_t total : {kLimit, kLimit + 1}) {
            std::uint64_t sent = 0;
            bool first = true;
            while (sent < total) {
                const auto n = std::min<std::uint64_t>(chunk.size(), total - sent);
                // Counted before the send, so that the comparison with total below puts FIN on the
                // last frame.
                sent += n;
                const int op = first ? kText : kCont;
                send(ws, chunk.substr(0, n), op | (sent == total ? kFin : 0));
                first = false;
            }
        }
        send(ws, "tail", kLast);  // a continuation: only delivered alone if `partial` was emptied
        holdOpen(*self, ws);
    });
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    WsMessageReader reader(kFrame, kLimit);
    std::string out;
    ASSERT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out.size(), kLimit);
    try {
        reader.receive(ws, out);
        ADD_FAILURE() << "over-limit message was accepted";
    } catch (const Poco::DataException& e) {
        EXPECT_EQ(e.message(), "WebSocket message exceeds limit");
    }
    // The reader stays usable after the exception: the offending frame was read whole, so the
    // stream stands at the start of the next one.
    ASSERT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out, "tail");
    ws.shutdown();
}

// One byte over the frame size is still far below the message limit, so the error is a
// NetException and not the DataException of an oversized message.
TEST(WsMessageReaderTest, FrameLargerThanTheBufferFailsInTheWebSocketLayer) {
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        const std::string big(kFrame + 1, 'y');
        send(ws, big, kWhole);
        holdOpen(*self, ws);
    });
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    WsMessageReader reader(kFrame, kLimit);
    std::string out;
    EXPECT_THROW(reader.receive(ws, out), Poco::Net::NetException);
    ws.shutdown();
}

TEST(WsMessageReaderTest, QuietIntervalKeepsTheStreamOnAFrameBoundary) {
    std::atomic<bool> clientWaited{false};
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        send(ws, "first ", kText);
        // Holds the second fragment back until the client has seen its timeout; sent at once, it
        // would complete the message and there would be no quiet interval.
        test::waitFor([&] { return clientWaited.load(); });
        send(ws, "second", kLast);
        holdOpen(*self, ws);
    });
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    ws.setReceiveTimeout(Poco::Timespan(3, 0));
    // The quiet interval runs on a clock the test moves: it ends when the clock has passed it.
    test::HandClock clock;
    WsMessageReader reader(kFrame, kLimit, Poco::Timespan(0, 100'000), clock.function());
    // The first fragment is here (it may have come with the upgrade, into the WebSocket's buffer).
    ASSERT_TRUE(test::waitFor([&] { return ws.available() > 0; }));
    std::string out;
    // receive() blocks, so it runs on another thread while this one moves the clock. The socket
    // and the string are not touched here again until get() has returned.
    auto quiet = std::async(std::launch::async, [&] { return reader.receive(ws, out); });
    ASSERT_TRUE(clock.waitForReads(3));  // past the first fragment, waiting for the next
    clock.advance(99ms);
    // Lets the reader look at the clock after the move, so that "still waiting" is its verdict at
    // 99 ms and not just a thread that has not run yet. One more millisecond then reaches the 100.
    ASSERT_TRUE(clock.waitForReads(3));
    EXPECT_EQ(quiet.wait_for(0s), std::future_status::timeout);  // still waiting
    clock.advance(1ms);
    EXPECT_THROW(quiet.get(), Poco::TimeoutException);  // nothing more for 100 ms
    clientWaited = true;
    // The timeout cost nothing: "first " was kept in the reader and the next call adds "second" to
    // it.
    EXPECT_EQ(reader.receive(ws, out), WsMessageReader::Message);
    EXPECT_EQ(out, "first second");
    ws.shutdown();
}

TEST(WsMessageReaderTest, StallInsideAFrameIsANetworkErrorNotAQuietInterval) {
    FakeWsServer* self = nullptr;
    FakeWsServer server([&](WebSocket& ws) {
        // Header for 100 bytes, then only 10 of them.
        FakeWsServer::sendRaw(ws, FakeWsServer::frameHeader(0x81, 100) + std::string(10, 'z'));
        holdOpen(*self, ws);
    });
    self = &server;
    auto ws = test::connectWebSocket(server.port());
    // The socket timeout of 300 ms is longer than the quiet interval of 100 ms, and both are short
    // because this test waits in real time.
    ws.setReceiveTimeout(Poco::Timespan(0, 300'000));
    WsMessageReader reader(kFrame, kLimit, Poco::Timespan(0, 100'000));
    std::string out;
    try {
        reader.receive(ws, out);
        ADD_FAILURE() << "a stalled frame was not reported";
    } catch (const Poco::Net::NetException& e) {
        // The type matters to a caller. After a TimeoutException it may simply call again, as the
        // quiet test does; here part of a frame has been consumed, so the stream is no longer on a
        // frame boundary. A TimeoutException is not a NetException and would escape this catch.
        EXPECT_EQ(e.message(), "WebSocket peer stalled inside a frame");
    }
    ws.shutdown();
}

}  // namespace
}  // namespace lumastra
