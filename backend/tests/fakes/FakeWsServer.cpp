/*
 * Accepts WebSocket upgrades on a free loopback port and runs the test's session function for each
 * on a pool thread. run() keeps every live connection in open_ and counts it in active_, both
 * under mutex_, which lets dropConnections() cut them from another thread and lets the destructor
 * wait for the sessions to end. The free functions at the end are the client side: a connection
 * helper and a polling wait.
 */
#include "fakes/FakeWsServer.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace lumastra::test {

class FakeWsServer::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(FakeWsServer& owner) : owner_(owner) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        try {
            // The constructor performs the upgrade handshake and throws when the request is not a
            // valid one, so run() sees only upgraded connections.
            Poco::Net::WebSocket ws(request, response);
            owner_.run(ws, request.getURI());
        } catch (const Poco::Exception&) {
            // A refused upgrade or a session that ended on a network error: nothing to report.
        }
    }

private:
    FakeWsServer& owner_;
};

class FakeWsServer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(FakeWsServer& owner) : owner_(owner) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(owner_);
    }

private:
    FakeWsServer& owner_;
};

FakeWsServer::FakeWsServer(Session session) : session_(std::move(session)) {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    socket.listen(64);
    port_ = socket.address().port();
    auto params = Poco::AutoPtr<Poco::Net::HTTPServerParams>(new Poco::Net::HTTPServerParams);
    // A session occupies its thread until it returns, so no more than 16 can run at once.
    params->setMaxThreads(16);
    params->setKeepAlive(false);
    pool_ = std::make_unique<Poco::ThreadPool>(2, 16);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), *pool_, socket, params);
    server_->start();
}

FakeWsServer::~FakeWsServer() {
    // The order matters. With the flag set first, a connection that reaches run() late either sees
    // it and leaves, or is already in open_ and gets shut down below. The wait is bounded, but
    // joinAll() is not: a session that ignores both the shutdown and stopping() blocks here.
    stopping_ = true;
    server_->stop();
    dropConnections();
    {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, std::chrono::seconds(10), [this] { return active_ == 0; });
    }
    server_.reset();
    pool_->joinAll();
}

void FakeWsServer::run(Poco::Net::WebSocket& ws, const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        ++active_;
        // A Poco socket is a shared handle, so this copy refers to the same connection as the
        // session's own.
        open_.push_back(ws);
        lastPath_ = path;
    }
    // Raised after the registration, so a test that sees the new count can rely on
    // dropConnections() reaching this connection.
    ++connections_;
    try {
        session_(ws);
    } catch (...) {
        // The session's own failures end the connection, as a misbehaving peer would.
    }
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), ws), open_.end());
    --active_;
    idle_.notify_all();
}

std::string FakeWsServer::lastPath() const {
    std::lock_guard lock(mutex_);
    return lastPath_;
}

void FakeWsServer::dropConnections() {
    std::lock_guard lock(mutex_);
    // Shut down, not closed: a session blocked in a read wakes up, while the descriptor stays
    // valid for the thread still using it.
    for (auto& ws : open_)
        ::shutdown(ws.impl()->sockfd(), SHUT_RDWR);
}

void FakeWsServer::sendRaw(Poco::Net::WebSocket& ws, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error instead of a SIGPIPE that would end the test process.
        const auto n = ::send(ws.impl()->sockfd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

std::string FakeWsServer::frameHeader(unsigned char firstByte, std::uint64_t payloadLength) {
    std::string h(1, static_cast<char>(firstByte));
    // Lengths up to 125 fit in the second byte; 126 and 127 announce a 16-bit or 64-bit length,
    // high byte first. A payload of 300 bytes (0x012C) gives 126, 0x01, 0x2C. The mask bit stays
    // clear in all three cases.
    if (payloadLength < 126) {
        h += static_cast<char>(payloadLength);
    } else if (payloadLength <= 0xFFFF) {
        h += static_cast<char>(126);
        h += static_cast<char>((payloadLength >> 8) & 0xFF);
        h += static_cast<char>(payloadLength & 0xFF);
    } else {
        h += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            h += static_cast<char>((payloadLength >> shift) & 0xFF);
    }
    return h;
}

Poco::Net::WebSocket connectWebSocket(std::uint16_t port, const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(3, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    Poco::Net::WebSocket ws(session, request, response);
    ws.setReceiveTimeout(Poco::Timespan(3, 0));
    return ws;
}

bool waitFor(const std::function<bool()>& predicate, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!predicate()) {
        // Asked once more after the deadline, because the condition may have come true while this
        // thread slept.
        if (std::chrono::steady_clock::now() >= deadline) return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace lumastra::test
