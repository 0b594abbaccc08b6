#pragma once

// The connection layer between the TCP server and the HTTP server connection: at most 32 open
// connections per remote address (loopback exempt), a fixed 503 reply beyond that, a lingering
// close so that clients receive the whole reply, and an abort from the stopping thread that ends
// waiting connections within 100 ms.
//
// Slow clients cannot take the worker threads: the listening socket hands a connection to the
// TCP server only once its request head has arrived whole (HeadWaitingServerSocket), a kept-alive
// connection goes back there between requests, and a served request must arrive whole within the
// time-out counted from when a worker took it, a body within a time that grows with its length
// (LingeringSocketImpl). A share of the workers is kept for clients on this computer.

#include "core/LogThrottle.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace lumastra {

// The refusal sent to an address over its limit, without reading its request.
inline constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// The refusal of a request whose body framing is ambiguous (see framingFault), sent before any of
// it is read by a handler; the connection then closes.
inline constexpr std::string_view kBadFramingReply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: Close\r\n"
    "Content-Length: 42\r\n"
    "\r\n"
    "{\"error\":\"bad request framing\",\"ok\":false}";

class LimitedHttpConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    // Which peers are neither counted nor limited; in production the loopback addresses.
    using ExemptPredicate = std::function<bool(const Poco::Net::IPAddress& peer)>;

    static constexpr int kDefaultLimit = 32;

    // `stopping` is the service's shutting-down flag (none: never set): a connection made once
    // it is set is aborted at once, since the stop's server-stopped event may have passed before
    // the connection could listen to it.
    LimitedHttpConnectionFactory(const Poco::Net::HTTPServerParams::Ptr params,
                                 Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
                                 int limitPerAddress = kDefaultLimit,
                                 ExemptPredicate isExempt = isLoopbackPeer,
                                 std::shared_ptr<const std::atomic<bool>> stopping = nullptr);
    ~LimitedHttpConnectionFactory() override;

    // Called by the TCP server on the worker thread that will run the connection.
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

    // A copy of the count table: address text -> open connections (only addresses with some).
    std::map<std::string, int> openCounts() const;
    // Whether a new connection from a peer would get the refusal; holds the count table, not the
    // factory, so it may outlive the factory.
    std::function<bool(const Poco::Net::IPAddress& peer)> limitReached() const;

    static bool isLoopbackPeer(const Poco::Net::IPAddress& peer) { return peer.isLoopback(); }

    // The table shared with the connections, which give their slot back when they end.
    struct CountTable {
        mutable std::mutex mutex;
        std::map<std::string, int> counts;
    };

private:
    Poco::Net::HTTPServerConnectionFactory httpFactory_;
    Poco::Timespan requestTimeout_;
    std::shared_ptr<LogThrottle> timeoutLog_;
    int limit_;
    ExemptPredicate isExempt_;
    std::shared_ptr<const std::atomic<bool>> stopping_;
    std::shared_ptr<CountTable> table_;
};

// Answers an address over its limit with kBusyReply, then shuts the socket down.
class BusyConnection : public Poco::Net::TCPServerConnection {
public:
    explicit BusyConnection(const Poco::Net::StreamSocket& socket);
    void run() override;
};

// Answers a request whose head the waiting room found ambiguously framed with kBadFramingReply,
// then closes with a lingering close (the unread request must not turn the close into a reset).
class BadFramingConnection : public Poco::Net::TCPServerConnection {
public:
    explicit BadFramingConnection(const Poco::Net::StreamSocket& socket);
    void run() override;
};

// The socket under a served connection. It shares the accepted socket's descriptor and never
// closes it: the accepted socket does, when its last handle goes.
//
// On the owner thread (the worker that runs the connection) close() is a lingering close. From
// any other thread close() and shutdown() abort: they set the closing flag and shut the
// descriptor down, which wakes the owner's read or wait at once. The descriptor is never closed
// from a foreign thread, since the owner may still be using its number.
//
// With a request time-out, each request (counted from when a worker took the connection, or from
// when the HTTP session found it waiting) must arrive within that time-out plus one second for
// every 16 KiB received; a receive past it fails with a time-out (logged through `timeoutLog`),
// and the connection then closes at once.
//
// A connection that came from a HeadWaitingServerSocket goes back there when the HTTP session
// starts to wait for its next request: that wait ends at once, the session ends, and its close
// hands the descriptor (and the address's slot) back instead of closing it.
class LingeringSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kBytesPerExtraSecond = 16384;

    // `slot`: what the connection holds of its address's count; kept while it lives and handed
    // back with it to the waiting room.
    explicit LingeringSocketImpl(const Poco::Net::StreamSocket& accepted,
                                 Poco::Timespan requestTimeout = Poco::Timespan(0),
                                 std::shared_ptr<void> slot = nullptr,
                                 std::shared_ptr<LogThrottle> timeoutLog = nullptr);

    void close() override;
    void shutdown() override;
    // Waits in slices of at most 100 ms so that an abort ends the wait promptly. A wait for reading
    // that ends ready starts the clock of the next request. A wait for a next request of a
    // connection that can go back to the waiting room ends false at once.
    bool poll(const Poco::Timespan& timeout, int mode) override;
    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;

    // Ends the sending side, then reads away what the client still sends: at most 1 s and
    // 4 MiB, ending at the first 100 ms of silence (result 0) or when the client closes.
    // Returns the last receive count.
    int lingerDrain();

    // From any thread: sets the closing flag and shuts the descriptor down (never closes it).
    void abort();

protected:
    ~LingeringSocketImpl() override;

private:
    void letGo();
    bool waitFor(const Poco::Timespan& timeout, int mode);
    bool goBackToWaitingRoom();

    Poco::Net::StreamSocket accepted_;
    const std::thread::id owner_;
    const Clock::duration requestTimeout_;
    std::shared_ptr<void> slot_;
    std::shared_ptr<LogThrottle> timeoutLog_;
    // The request clock, used on the owner thread only.
    std::optional<Clock::time_point>
        firstByte_;  // a head handed over unfinished: when its first byte came
    std::optional<Clock::time_point> requestStart_;
    bool waitedOnce_ = false;  // the session waited for its first request
    std::optional<Clock::duration> goBack_;  // the next request is awaited in the waiting room, this long
    bool restart_ = true;
    std::size_t received_ = 0;
    bool draining_ = false;
    bool timedOut_ = false;
    std::atomic<bool> closing_{false};
    std::mutex fdMutex_;  // the owner letting go vs. a foreign abort using the descriptor
};

// The HTTP port's listening socket. The TCP server, polling and accepting as it always does, gets
// a connection (and gives it a worker thread) only once its request head is complete, or once it
// has sent the most a head may hold. Until then the connection waits here, on the acceptor thread,
// without a thread of its own; one whose head has not arrived whole within `headTimeout` of its
// first byte (of its accept when it sends nothing) is closed without a reply (logged, at most once
// per 10 s). A complete head whose body framing is ambiguous is handed over to be refused. A kept-alive connection comes back here between requests and is closed when no byte
// of its next request comes within the keep-alive time-out. At most kMaxWaiting connections wait,
// and kMaxWaitingPerAddress from one address other than loopback; beyond that the one that waited
// longest is closed, one still sending its head before one whose head is complete.
//
// With setWorkers, at most that many connections are handed over at once (the TCP server's
// threads), of them at most `workers - keptForThisComputer` from other computers: a complete head
// waits here for a free worker rather than in the TCP server's queue, and clients on this computer
// always find one of the kept workers.
class HeadWaitingServerSocket : public Poco::Net::ServerSocket {
public:
    // Connections from peers it names are handed over at once (the service: an address at its
    // limit, so that the refusal goes out without waiting for a request).
    using PassAtOnce = std::function<bool(const Poco::Net::IPAddress& peer)>;
    // Whether a peer, seen on a connection to the local address `local`, runs on this computer.
    using IsThisComputer =
        std::function<bool(const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress& local)>;

    static constexpr int kKeptForThisComputer = 8;

    static constexpr std::size_t kMaxWaiting = 256;
    static constexpr int kMaxWaitingPerAddress = 32;
    // The most a request head may hold before it is handed over unfinished.
    static constexpr std::size_t kMaxHead = 65536;

    explicit HeadWaitingServerSocket(Poco::Timespan headTimeout = Poco::Timespan(15, 0));

    // Set before the TCP server starts.
    void setPassAtOnce(PassAtOnce passAtOnce);
    // Set before the TCP server starts; `workers` is the TCP server's thread limit.
    void setWorkers(int workers, int keptForThisComputer = kKeptForThisComputer,
                    IsThisComputer isThisComputer = isThisComputerPeer);

    // Loopback, or the very address the connection was made to: a peer on another computer never
    // has this computer's address. Cheap enough for every accepted connection.
    static bool isThisComputerPeer(const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress& local);
};

}  // namespace lumastra
