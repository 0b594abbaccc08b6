#pragma once

// The connection layer between the TCP server and the HTTP server connection: at most 32 open
// connections per remote address (loopback exempt), a fixed 503 reply beyond that, a lingering
// close so that clients receive the whole reply, and an abort from the stopping thread that ends
// waiting connections within 100 ms.

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnectionFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class LimitedHttpConnectionFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    // Which peers are neither counted nor limited; in production the loopback addresses.
    using ExemptPredicate = std::function<bool(const Poco::Net::IPAddress& peer)>;

    static constexpr int kDefaultLimit = 32;

    // `stopping` is the service's shutting-down flag (none: never set): a connection made once
    // it is set is aborted at once, since the stop's server-stopped event may have passed before
    // the connection could listen to it.
    LimitedHttpConnectionFactory(Poco::Net::HTTPServerParams::Ptr params,
                                 Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
                                 int limitPerAddress = kDefaultLimit,
                                 ExemptPredicate isExempt = isLoopbackPeer,
                                 std::shared_ptr<const std::atomic<bool>> stopping = nullptr);
    ~LimitedHttpConnectionFactory() override;

    // Called by the TCP server on the worker thread that will run the connection.
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;

    // A copy of the count table: address text -> open connections (only addresses with some).
    std::map<std::string, int> openCounts() const;

    static bool isLoopbackPeer(const Poco::Net::IPAddress& peer) { return peer.isLoopback(); }

    // The table shared with the connections, which give their slot back when they end.
    struct CountTable {
        mutable std::mutex mutex;
        std::map<std::string, int> counts;
    };

private:
    Poco::Net::HTTPServerConnectionFactory httpFactory_;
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

// The socket under a served connection. It shares the accepted socket's descriptor and never
// closes it: the accepted socket does, when its last handle goes.
//
// On the owner thread (the worker that runs the connection) close() is a lingering close. From
// any other thread close() and shutdown() abort: they set the closing flag and shut the
// descriptor down, which wakes the owner's read or wait at once. The descriptor is never closed
// from a foreign thread, since the owner may still be using its number.
class LingeringSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit LingeringSocketImpl(const Poco::Net::StreamSocket& accepted);

    void close() override;
    void shutdown() override;
    // Waits in slices of at most 100 ms so that an abort ends the wait promptly.
    bool poll(const Poco::Timespan& timeout, int mode) override;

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

    Poco::Net::StreamSocket accepted_;
    const std::thread::id owner_;
    std::atomic<bool> closing_{false};
    std::mutex fdMutex_;  // the owner letting go vs. a foreign abort using the descriptor
};

}  // namespace lumastra
