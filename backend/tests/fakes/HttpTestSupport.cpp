#include "fakes/HttpTestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace lumastra::test {

void HttpTestServer::start(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                           std::function<void()> raiseStopped,
                           WaitingRoom::IsExempt exempt, int limitPerAddress,
                           std::shared_ptr<const std::atomic<bool>> stopping, Poco::Timespan timeout,
                           const std::string& host, WaitingRoom::IsThisComputer thisComputer,
                           LayerSeams seams) {
    handlers_ = std::move(handlers);
    raiseStopped_ = std::move(raiseStopped);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxQueued(100);
    params->setMaxThreads(64);
    params->setKeepAlive(true);
    params->setKeepAliveTimeout(Poco::Timespan(5, 0));
    params->setTimeout(timeout);
    // A connection thread that misses the stop's wake-up only sees the stop once its idle time is
    // over, and one still waiting when the test program ends leaks all the server held (seen as a
    // rare LeakSanitizer report): keep that wait short.
    params->setThreadIdleTime(Poco::Timespan(0, 200000));

    socket_ = std::make_unique<WaitingRoom>(timeout, std::move(seams.roomClock));
    socket_->bind(Poco::Net::SocketAddress(host, 0), true, false);
    socket_->listen(64);
    port_ = socket_->address().port();

    connections_ = new WorkerConnectionFactory(params, handlers_, std::move(stopping), seams.keepWorkerWait,
                                                    std::move(seams.deadlineClock));
    limits_ = std::make_shared<AddressLimits>(limitPerAddress);
    // A pool of its own rather than the process's default one, so that a test can fork a child and
    // start a server there: the child has none of the parent's pooled threads.
    pool_ = std::make_unique<Poco::ThreadPool>(2, WaitingRoom::threadPoolCapacity(params->getMaxThreads()));
    socket_->setLimits(limits_, std::move(exempt));
    socket_->setWorkers(params->getMaxThreads(), WorkerShares::kKeptForThisComputer,
                        std::move(thisComputer), seams.perRemoteAddress);
    server_ = std::make_unique<Poco::Net::TCPServer>(connections_, *pool_, *socket_, params);
    server_->start();
}

HttpTestServer::~HttpTestServer() {
    stop();
}

void HttpTestServer::stop() {
    if (!server_) return;
    server_->stop();
    raiseStopped_();   // as the service does: every open connection aborts its socket
    socket_->close();  // and the connections still waiting for their request head go
    server_.reset();
    // Every connection thread lets go of the server's dispatcher (and through it the handlers and
    // what they hold) before the test goes on; the pool's own end would give up after a time-out.
    pool_->joinAll();
}

std::string RawReply::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

RawHttpClient::RawHttpClient(unsigned short port, Poco::Timespan receiveTimeout, const std::string& from)
    : socket_(Poco::Net::SocketAddress::IPv4) {
    if (!from.empty()) socket_.impl()->bind(Poco::Net::SocketAddress(from, 0));
    socket_.connect(Poco::Net::SocketAddress("127.0.0.1", port));
    socket_.setReceiveTimeout(receiveTimeout);
    socket_.setNoDelay(true);
}

RawHttpClient::RawHttpClient(const Poco::Net::StreamSocket& connected, Poco::Timespan receiveTimeout)
    : socket_(connected) {
    socket_.setReceiveTimeout(receiveTimeout);
    socket_.setNoDelay(true);
}

void RawHttpClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        int n = socket_.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0) throw std::runtime_error("send failed");
        sent += static_cast<std::size_t>(n);
    }
}

std::string RawHttpClient::readSome() {
    char buf[8192];
    int n = socket_.receiveBytes(buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

RawReply RawHttpClient::readReply(bool headRequest) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        std::string more = readSome();
        if (more.empty()) throw std::runtime_error("connection ended inside a reply header: " + pending_);
        pending_ += more;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);

    RawReply reply;
    std::size_t lineEnd = head.find("\r\n");
    reply.statusLine = head.substr(0, lineEnd);
    reply.status = Poco::NumberParser::parse(reply.statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
        std::size_t next = head.find("\r\n", lineEnd + 2);
        std::string line =
            head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            reply.headers[Poco::toLower(line.substr(0, colon))] = Poco::trim(line.substr(colon + 1));
        lineEnd = next;
    }

    if (headRequest || reply.status == 204 || reply.status == 304) return reply;
    if (reply.has("content-length")) {
        const std::size_t length = Poco::NumberParser::parseUnsigned64(reply.header("content-length"));
        while (pending_.size() < length) {
            std::string more = readSome();
            if (more.empty()) throw std::runtime_error("connection ended inside a reply body");
            pending_ += more;
        }
        reply.body = pending_.substr(0, length);
        pending_.erase(0, length);
    } else {
        reply.body = pending_ + readToEnd();
        pending_.clear();
    }
    return reply;
}

std::string RawHttpClient::readToEnd() {
    std::string all;
    for (;;) {
        std::string more = readSome();
        if (more.empty()) return all;
        all += more;
    }
}

std::string RawHttpClient::readUntil(const std::string& text) {
    std::size_t at;
    while ((at = pending_.find(text)) == std::string::npos) {
        std::string more = readSome();
        if (more.empty()) throw std::runtime_error("stream ended before \"" + text + "\": " + pending_);
        pending_ += more;
    }
    std::string out = pending_.substr(0, at + text.size());
    pending_.erase(0, at + text.size());
    return out;
}

RawHttpClient::End RawHttpClient::endWithin(std::chrono::milliseconds wait, std::size_t* dropped) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (dropped) *dropped = 0;
    try {
        for (;;) {
            // A server that keeps sending is still open when the wait is over.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return lookWithoutWaiting(dropped);
            socket_.setReceiveTimeout(Poco::Timespan(left.count()));
            const std::string more = readSome();
            if (more.empty()) return End::Closed;
            if (dropped) *dropped += more.size();
        }
    } catch (const Poco::TimeoutException&) {
        return End::Open;
    } catch (const Poco::Net::ConnectionResetException&) {
        return End::Reset;
    }
}

RawHttpClient::End RawHttpClient::lookWithoutWaiting(std::size_t* dropped) {
    // What has come by now is read, an end behind it seen; nothing is waited for, and what a
    // server sends meanwhile is left for later.
    std::size_t queued = static_cast<std::size_t>(std::max(0, socket_.available()));
    while (queued > 0) {
        const std::string more = readSome();
        if (more.empty()) return End::Closed;
        if (dropped) *dropped += more.size();
        queued -= std::min(queued, more.size());
    }
    if (socket_.available() > 0 || !socket_.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ))
        return End::Open;
    const std::string more = readSome();
    if (!more.empty()) {
        if (dropped) *dropped += more.size();
        return End::Open;
    }
    return End::Closed;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace lumastra::test
