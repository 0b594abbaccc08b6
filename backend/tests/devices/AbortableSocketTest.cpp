/*
 * Runs AbortableAttemptSocketImpl against real loopback sockets to check how connects, receives
 * and WebSocket handshakes end: with data, by time-out, by a network error, or by the owner
 * clearing its running flag, which must surface as AttemptAborted. A raw pointer to the
 * implementation stays usable while a Poco socket owns it. Time-outs are measured either in real
 * time or on a hand-driven clock that the test advances itself. Stops that must interrupt a
 * blocked call come from a second thread.
 */
#include "devices/AbortableSocket.h"

#include "fakes/FakeWsServer.h"
#include "fakes/PeerListeners.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listener whose accept queue is full, so that further connects get no answer at all (the
// kernel drops their SYNs) until they time out.
class UnansweredListener {
public:
    UnansweredListener() {
        // Port 0 lets the kernel pick a free port, which is read back once the socket listens.
        server_.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        server_.listen(0);
        address_ = Poco::Net::SocketAddress("127.0.0.1", server_.address().port());
        // How many connects a backlog of 0 still admits is up to the kernel, so the loop keeps
        // connecting until one stays unanswered and gives up after 16.
        for (int i = 0; i < 16; ++i) {
            Poco::Net::StreamSocket s;
            s.connectNB(address_);
            // A connect that completes makes the socket writable. Silence for 200'000
            // microseconds, 0.2 s, is taken as the queue being full.
            const bool answered = s.poll(200'000, Poco::Net::Socket::SELECT_WRITE);
            // The copy shares the underlying socket, so it stays open after s leaves scope, the
            // unanswered last one included.
            fillers_.push_back(s);
            if (!answered) return;
        }
        throw std::runtime_error("could not fill the accept queue");
    }
    const Poco::Net::SocketAddress& address() const { return address_; }

private:
    Poco::Net::ServerSocket server_;
    Poco::Net::SocketAddress address_;
    std::vector<Poco::Net::StreamSocket> fillers_;
};

// Sets the flag false after the delay, on its own thread.
class DelayedStop {
public:
    DelayedStop(std::atomic<bool>& flag, std::chrono::milliseconds delay)
        : thread_([&flag, delay] {
              std::this_thread::sleep_for(delay);
              flag = false;
          }) {}
    // Joining here means the flag, captured by reference, is not written once this object is gone.
    // Declare the flag before the stop so that it outlives it.
    ~DelayedStop() { thread_.join(); }

private:
    std::thread thread_;
};

TEST(AttemptAbortedTest, CarriesItsFixedTextsThroughCopyCloneAndRethrow) {
    const AttemptAborted e;
    EXPECT_STREQ(e.name(), "Connection attempt aborted");
    EXPECT_STREQ(e.className(), "lumastra::AttemptAborted");
    EXPECT_EQ(e.message(), "connection attempt aborted");
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.displayText(), "Connection attempt aborted: connection attempt aborted");
    // clone() hands over a new object. The cast shows that its dynamic type is kept, so a handler
    // for AttemptAborted still matches after a rethrow.
    std::unique_ptr<Poco::Exception> clone(e.clone());
    EXPECT_NE(dynamic_cast<AttemptAborted*>(clone.get()), nullptr);
    EXPECT_THROW(clone->rethrow(), AttemptAborted);
    // The owners catch it ahead of the library's family, which it belongs to.
    EXPECT_THROW(e.rethrow(), Poco::Exception);
}

TEST(AbortableConnectTest, StopCutsAnUnansweredConnectShortAndLeavesTheSocketBlocking) {
    UnansweredListener listener;
    std::atomic<bool> running{true};
    // The clock stands still: the 10 s time-out cannot run out, only the stop ends the connect.
    test::HandClock clock;
    auto* impl = new AbortableAttemptSocketImpl(&running, clock.function());
    // The socket takes ownership of impl, so impl must not be deleted and stays valid only while
    // the socket or a copy of it exists.
    Poco::Net::StreamSocket socket(impl);
    {
        DelayedStop stop(running, 50ms);
        EXPECT_THROW(impl->connect(listener.address(), Poco::Timespan(10, 0)), AttemptAborted);
    }
    // Blocking mode has to hold here too, where connect was left by an exception rather than by
    // returning.
    EXPECT_TRUE(impl->getBlocking());
}

TEST(AbortableConnectTest, DeadlineThrowsConnectTimedOutWithTheAddress) {
    UnansweredListener listener;
    // For connect, zero is a limit that has already run out, while for receive it means no limit.
    // The null flag leaves only the deadline to end the attempt.
    for (const auto& timeout : {Poco::Timespan(0), Poco::Timespan(0, 200'000)}) {
        auto* impl = new AbortableAttemptSocketImpl(nullptr);
        Poco::Net::StreamSocket socket(impl);
        try {
            impl->connect(listener.address(), timeout);
            ADD_FAILURE() << "connect did not time out";
        } catch (const Poco::TimeoutException& e) {
            EXPECT_EQ(e.message(), "connect timed out: " + listener.address().toString());
        }
        EXPECT_TRUE(impl->getBlocking());
    }
}

TEST(AbortableConnectTest, RefusedConnectThrowsTheNetworkErrorAndSucceededConnectIsBlocking) {
    const test::ClosedPort closed;
    const Poco::Net::SocketAddress closedPort("127.0.0.1", closed.port());
    std::atomic<bool> running{true};
    auto* refused = new AbortableAttemptSocketImpl(&running);
    Poco::Net::StreamSocket refusedSocket(refused);
    // The refusal must surface as its own type and not be folded into a time-out or an abort.
    EXPECT_THROW(refused->connect(closedPort, Poco::Timespan(3, 0)), Poco::Net::ConnectionRefusedException);
    EXPECT_TRUE(refused->getBlocking());

    Poco::Net::ServerSocket listening;
    listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    listening.listen(8);
    auto* ok = new AbortableAttemptSocketImpl(&running);
    Poco::Net::StreamSocket okSocket(ok);
    ok->connect(listening.address(), Poco::Timespan(3, 0));
    EXPECT_TRUE(ok->getBlocking());
    EXPECT_EQ(okSocket.peerAddress().port(), listening.address().port());
}

// A connected pair: `impl` is the client side, `peer` the accepted server side.
struct ConnectedPair {
    explicit ConnectedPair(const std::atomic<bool>* running) : impl(new AbortableAttemptSocketImpl(running)) {
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(8);
        // Ownership moves to client before the connect, so impl is still released if connect
        // throws.
        client = Poco::Net::StreamSocket(impl);
        impl->connect(listening.address(), Poco::Timespan(3, 0));
        // The kernel completes the connect into the backlog before anyone accepts, which is why
        // one thread can do both in this order.
        peer = listening.acceptConnection();
    }
    Poco::Net::ServerSocket listening;
    AbortableAttemptSocketImpl* impl;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket peer;
};

TEST(AbortableReceiveTest, ZeroTimeOutWaitsForDataOrTheStop) {
    std::atomic<bool> running{true};
    ConnectedPair pair(&running);
    pair.impl->setReceiveTimeout(0);
    // The data comes after 250 ms, so a receive that took zero as "do not wait" would have thrown
    // by then.
    std::thread late([&] {
        std::this_thread::sleep_for(250ms);
        pair.peer.sendBytes("hi", 2);
    });
    char buffer[8] = {};
    EXPECT_EQ(pair.impl->receiveBytes(buffer, sizeof buffer), 2);
    late.join();
    EXPECT_EQ(std::string(buffer, 2), "hi");

    // No more data follows, so only the stop can end this second receive.
    DelayedStop stop(running, 100ms);
    EXPECT_THROW(pair.impl->receiveBytes(buffer, sizeof buffer), AttemptAborted);
}

TEST(AbortableReceiveTest, ReceiveTimeOutThrowsTimeoutWithoutMessage) {
    std::atomic<bool> running{true};
    ConnectedPair pair(&running);
    pair.impl->setReceiveTimeout(Poco::Timespan(0, 150'000));
    char buffer[8];
    const auto start = Clock::now();
    try {
        pair.impl->receiveBytes(buffer, sizeof buffer);
        ADD_FAILURE() << "receive did not time out";
    } catch (const Poco::TimeoutException& e) {
        // Unlike the connect time-out, which names the address, this one carries an empty text.
        EXPECT_EQ(e.message(), "");
    }
    // The bound leaves 10 ms of slack below the 150 ms limit.
    EXPECT_GE(Clock::now() - start, 140ms);
}

TEST(AbortableReceiveTest, TimeOutsRunOnTheOwnersClockAlsoOnceEstablished) {
    // Both receive paths must measure time on the given clock: clearing abortable drops the stop
    // flag, not the clock.
    for (const bool abortable : {true, false}) {
        SCOPED_TRACE(abortable ? "abortable" : "established");
        std::atomic<bool> running{true};
        test::HandClock clock;
        auto* impl = new AbortableAttemptSocketImpl(&running, clock.function());
        Poco::Net::ServerSocket listening;
        listening.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listening.listen(8);
        Poco::Net::StreamSocket client(impl);
        impl->connect(listening.address(), Poco::Timespan(3, 0));
        Poco::Net::StreamSocket peer = listening.acceptConnection();
        impl->abortable = abortable;
        impl->setReceiveTimeout(Poco::Timespan(2, 0));
        char buffer[8] = {};
        // The receive blocks, so it runs on another thread while this one moves the clock. get()
        // brings back its result or rethrows its exception here.
        auto received =
            std::async(std::launch::async, [&] { return impl->receiveBytes(buffer, sizeof buffer); });
        // If the clock moved before the receive had read its starting time, the 2 s would be
        // counted from the later time.
        ASSERT_TRUE(clock.waitForReads(3));
        clock.advance(1999ms);
        // At 1999 of 2000 ms, one is left. Further reads show that the receive is still waiting.
        ASSERT_TRUE(clock.waitForReads(3));
        // Not run out yet: the bytes sent now are received.
        peer.sendBytes("ok", 2);
        EXPECT_EQ(received.get(), 2);
        EXPECT_EQ(std::string(buffer, 2), "ok");
        auto silent =
            std::async(std::launch::async, [&] { return impl->receiveBytes(buffer, sizeof buffer); });
        ASSERT_TRUE(clock.waitForReads(3));
        // Exactly 2000 ms after the start already counts as run out.
        clock.advance(2000ms);
        EXPECT_THROW(silent.get(), Poco::TimeoutException);
    }
}

TEST(AbortableReceiveTest, ClearedFlagGivesThePlainReceiveThatIgnoresTheOwner) {
    std::atomic<bool> running{true};
    ConnectedPair pair(&running);
    // With this flag still set, the stop below would make the receive throw AttemptAborted instead
    // of returning the two bytes.
    pair.impl->abortable = false;
    running = false;  // a stopped owner no longer matters once the connection is established
    pair.impl->setReceiveTimeout(Poco::Timespan(2, 0));
    pair.peer.sendBytes("ok", 2);
    char buffer[8] = {};
    EXPECT_EQ(pair.impl->receiveBytes(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "ok");
}

TEST(AbortableHandshakeTest, StopCutsAWebSocketHandshakeWithASilentServerShort) {
    Poco::Net::ServerSocket silent;  // accepts in the kernel, never answers
    silent.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    silent.listen(8);
    std::atomic<bool> running{true};
    // The clock stands still: the session's 10 s time-outs cannot run out, only the stop ends it.
    test::HandClock clock;
    auto* impl = new AbortableAttemptSocketImpl(&running, clock.function());
    // The session gets a socket that is not connected yet, so host and port can still be set.
    // Connecting happens later, through impl, in the WebSocket constructor.
    Poco::Net::HTTPClientSession session{Poco::Net::StreamSocket(impl)};
    session.setHost("127.0.0.1");
    session.setPort(silent.address().port());
    session.setTimeout(Poco::Timespan(10, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    {
        DelayedStop stop(running, 100ms);
        // The constructor connects, sends the upgrade request and waits for a reply, which is
        // where the stop lands. AttemptAborted must come through the library's code unwrapped.
        EXPECT_THROW(Poco::Net::WebSocket(session, request, response), AttemptAborted);
    }
}

TEST(AbortableHandshakeTest, HandshakeAndFirstMessageGoThroughTheAbortableSocket) {
    test::FakeWsServer server([](Poco::Net::WebSocket& ws) {
        const std::string hello = "hello";
        ws.sendFrame(hello.data(), static_cast<int>(hello.size()));
        char buffer[64];
        int flags = 0;
        // Waiting for a client frame keeps the connection open after the greeting, until the frame
        // at the end of the test arrives.
        ws.receiveFrame(buffer, sizeof buffer, flags);
    });
    std::atomic<bool> running{true};
    auto* impl = new AbortableAttemptSocketImpl(&running);
    Poco::Net::HTTPClientSession session{Poco::Net::StreamSocket(impl)};
    session.setHost("127.0.0.1");
    session.setPort(server.port());
    session.setTimeout(Poco::Timespan(3, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    // The WebSocket takes the socket over from the session with impl still underneath, so the
    // running flag keeps governing its reads.
    Poco::Net::WebSocket ws(session, request, response);
    ws.setReceiveTimeout(Poco::Timespan(1, 0));
    char buffer[64];
    int flags = 0;
    const int n = ws.receiveFrame(buffer, sizeof buffer, flags);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "hello");
    // After the owner's stop the still-abortable socket refuses to read on.
    running = false;
    EXPECT_THROW(ws.receiveFrame(buffer, sizeof buffer, flags), AttemptAborted);
    // Sending still works after the stop, and this frame ends the receive in which the server
    // handler is waiting.
    ws.sendFrame("x", 1);
}

}  // namespace
}  // namespace lumastra
