/*
 * Runs a small HTTP server whose handlers all work on the one FakePlayer that owns them. For each
 * connection the factory makes a handler, which calls handle() to record the URI, wait out a hold
 * and fetch the reply, then writes that reply and counts it. The test thread and the server
 * threads share the state under mutex_, and the condition variable changed_ wakes both sides:
 * tests waiting for arrivals and handlers waiting for release.
 */
#include "fakes/FakePlayer.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

namespace lumastra::test {

class FakePlayer::Handler : public Poco::Net::HTTPRequestHandler {
public:
    explicit Handler(FakePlayer& player) : player_(player) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override {
        int status = 200;
        std::string body;
        player_.handle(request.getURI(), status, body);
        response.setStatus(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        response.setContentType("text/plain");
        response.setContentLength(static_cast<std::streamsize>(body.size()));
        response.setKeepAlive(false);
        response.send() << body;
        // Counted only after the reply was written, so answered() can lag behind the number of
        // recorded requests.
        std::lock_guard lock(player_.mutex_);
        ++player_.answered_;
        player_.changed_.notify_all();
    }

private:
    FakePlayer& player_;
};

class FakePlayer::Factory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit Factory(FakePlayer& player) : player_(player) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        return new Handler(player_);
    }

private:
    FakePlayer& player_;
};

FakePlayer::FakePlayer(uint16_t port) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // Read back from the bound socket, because with port 0 the system chooses the number.
    port_ = socket.address().port();
    auto* params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(false);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(*this), pool_, socket, params);
    server_->start();
}

FakePlayer::~FakePlayer() {
    {
        // The flag is set under the lock so that a handler between checking its condition and
        // going to sleep cannot miss the wake-up. Held handlers must return before joinAll() can
        // finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stopAll(true);
    server_.reset();
    pool_.joinAll();
}

void FakePlayer::handle(const std::string& uri, int& status, std::string& body) {
    std::unique_lock lock(mutex_);
    // Recorded before the wait, so waitFor() sees a request that is still being held.
    requests_.push_back(uri);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(120), [this] { return !held_ || stopping_; });
    // Read after the wait: a setReply() made during a hold also applies to the requests already
    // held.
    status = status_;
    body = body_;
}

void FakePlayer::setReply(int status, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    body_ = std::move(body);
}

void FakePlayer::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void FakePlayer::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    changed_.notify_all();
}

std::vector<std::string> FakePlayer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> FakePlayer::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // A time-out is not reported; the caller must check the size of the returned list.
    changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
}

std::size_t FakePlayer::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

}  // namespace lumastra::test
