#pragma once

// A real HTTP listener on 127.0.0.1 built like the service's (TCP server, connection limits,
// HTTP server connections), and a raw client that shows exactly what went over the wire.

#include "web/WaitingRoom.h"
#include "web/WorkerConnectionFactory.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace lumastra::test {

// A request-handler factory made of a function, for handlers that only a test needs.
class FunctionHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    using Make = std::function<Poco::Net::HTTPRequestHandler*(const Poco::Net::HTTPServerRequest&)>;
    explicit FunctionHandlerFactory(Make make) : make_(std::move(make)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override {
        return make_(request);
    }
    void notifyServerStopped(bool abortCurrent) { serverStopped(this, abortCurrent); }

private:
    Make make_;
};

// A request handler made of a function.
class FunctionHandler : public Poco::Net::HTTPRequestHandler {
public:
    using Handle = std::function<void(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&)>;
    explicit FunctionHandler(Handle handle) : handle_(std::move(handle)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        handle_(request, response);
    }

private:
    Handle handle_;
};

// The connection layer's seams that only some tests move.
struct LayerSeams {
    int perRemoteAddress = WorkerShares::kPerRemoteAddress;
    std::chrono::steady_clock::duration keepWorkerWait = WorkerConnectionFactory::kKeepWorkerWait;
    WaitingRoom::Now roomClock = std::chrono::steady_clock::now;
    RequestDeadline::Now deadlineClock = std::chrono::steady_clock::now;
};

class HttpTestServer {
public:
    // Listens on 127.0.0.1 on a free port. With `exempt` the limit counts the test's own loopback
    // connections as if they came from another computer. The factory type must offer
    // notifyServerStopped (the service's factory and FunctionHandlerFactory do).
    // `stopping` is the flag that the service sets when its stop begins (none: never).
    // `timeout`: the connection time-out (the service's is 15 s), which also bounds a request.
    // `host`: the address to listen on, for a test that made a network of its own.
    // `thisComputer`: which peers the workers kept for this computer serve (as in the service:
    // loopback).
    template <class Factory>
    explicit HttpTestServer(
        Poco::SharedPtr<Factory> handlers,
        WaitingRoom::IsExempt exempt = isLoopbackPeer,
        int limitPerAddress = AddressLimits::kDefaultLimit,
        std::shared_ptr<const std::atomic<bool>> stopping = nullptr,
        Poco::Timespan timeout = Poco::Timespan(15, 0), const std::string& host = "127.0.0.1",
        WaitingRoom::IsThisComputer thisComputer = isThisComputerPeer, LayerSeams seams = {}) {
        start(
            handlers, [h = handlers]() mutable { h->notifyServerStopped(true); }, std::move(exempt),
            limitPerAddress, std::move(stopping), timeout, host, std::move(thisComputer), std::move(seams));
    }
    ~HttpTestServer();

    unsigned short port() const { return port_; }
    // The per-address connection counts: address text -> open connections.
    std::map<std::string, int> openCounts() const { return limits_->openCounts(); }
    // Requests being served by a worker now.
    int workersInUse() const { return socket_->workersInUse(); }
    // Bytes the waiting room has copied from its connections so far.
    std::uint64_t bytesTakenIn() const { return socket_->bytesTakenIn(); }
    // The bytes held for replies their clients have not taken yet.
    std::size_t heldReplyBytes() const { return socket_->heldReplyBytes(); }
    // Stops accepting, like the service's stop: the TCP server stops, then `abort` runs (the
    // request-handler factory's server-stopped event in the service).
    void stop();

private:
    void start(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, std::function<void()> raiseStopped,
               WaitingRoom::IsExempt exempt, int limitPerAddress,
               std::shared_ptr<const std::atomic<bool>> stopping, Poco::Timespan timeout,
               const std::string& host, WaitingRoom::IsThisComputer thisComputer, LayerSeams seams);

    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers_;
    std::function<void()> raiseStopped_;
    Poco::SharedPtr<WorkerConnectionFactory> connections_;
    std::shared_ptr<AddressLimits> limits_;
    std::unique_ptr<WaitingRoom> socket_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::TCPServer> server_;
    unsigned short port_ = 0;
};

// One reply as read from the wire.
struct RawReply {
    std::string statusLine;
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool has(const std::string& lowerName) const { return headers.count(lowerName) != 0; }
    std::string header(const std::string& lowerName) const;
};

class RawHttpClient {
public:
    // How long a read waits for what the server owes before the test fails: long, since a busy
    // machine may be slow to answer, and no test waits it out on purpose.
    static inline const Poco::Timespan kPatience{30, 0};
    // Connects to 127.0.0.1:port, from the loopback address `from` when one is given.
    explicit RawHttpClient(unsigned short port, Poco::Timespan receiveTimeout = kPatience,
                           const std::string& from = {});
    // Over a connection the test made itself (from another network namespace, with socket options
    // of its own).
    explicit RawHttpClient(const Poco::Net::StreamSocket& connected,
                           Poco::Timespan receiveTimeout = kPatience);
    void send(const std::string& bytes);
    // Reads one reply: the header, then Content-Length bytes of body, or up to the end of the
    // stream for a reply without a length. Throws when the stream ends before a whole header.
    RawReply readReply(bool headRequest = false);
    // Reads until the server closes its side; returns everything read.
    std::string readToEnd();
    // Reads until `text` has arrived (within the socket's receive time-out per read) and returns
    // everything up to and including it; what follows stays for the next read. Throws when the
    // stream ends or a read times out first.
    std::string readUntil(const std::string& text);
    // How the server's side ends within `wait` (reading and dropping what still arrives, whose
    // size goes to `dropped`): closed in order (a read gives 0 bytes), reset, or still open when
    // the wait is over.
    enum class End { Closed, Reset, Open };
    End endWithin(std::chrono::milliseconds wait, std::size_t* dropped = nullptr);
    // True when the server closed or reset the connection within `wait`.
    bool closedWithin(std::chrono::milliseconds wait) { return endWithin(wait) != End::Open; }
    Poco::Net::StreamSocket& socket() { return socket_; }

private:
    std::string readSome();
    // endWithin once its wait is over (or when it has none): an end that has come counts.
    End lookWithoutWaiting(std::size_t* dropped);
    Poco::Net::StreamSocket socket_;
    std::string pending_;
};

// Returns once the waiting room has looked at its clock since a test moved it: `answered` makes a
// request and checks its answer, and it runs twice, one after the other, since the first may be
// taken in by a look that began before the move.
inline void roomLooked(const std::function<void()>& answered) {
    answered();
    answered();
}

// Polls `condition` until it holds or `deadline` passes; returns its last value.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

}  // namespace lumastra::test
