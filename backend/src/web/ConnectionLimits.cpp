#include "web/ConnectionLimits.h"

#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace lumastra {

namespace {

using Clock = std::chrono::steady_clock;
using Poco::Net::StreamSocket;

// Holds one address's slot for as long as it lives.
class Slot {
public:
    Slot(std::shared_ptr<LimitedHttpConnectionFactory::CountTable> table, std::string key)
        : table_(std::move(table)), key_(std::move(key)) {}
    ~Slot() {
        if (key_.empty()) return;
        std::lock_guard lock(table_->mutex);
        auto it = table_->counts.find(key_);
        if (it != table_->counts.end() && --it->second < 1) table_->counts.erase(it);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

private:
    std::shared_ptr<LimitedHttpConnectionFactory::CountTable> table_;
    std::string key_;
};

// Runs the HTTP connection; gives the slot back only after the HTTP connection (and with it the
// lingering close) is gone.
class CountedConnection : public Poco::Net::TCPServerConnection {
public:
    CountedConnection(const StreamSocket& accepted, std::unique_ptr<Slot> slot,
                      std::unique_ptr<Poco::Net::TCPServerConnection> http)
        : TCPServerConnection(accepted), slot_(std::move(slot)), http_(std::move(http)) {}
    ~CountedConnection() override {
        http_.reset();
        slot_.reset();
    }
    // Exceptions of the HTTP connection reach the TCP server, which handles them as for any
    // connection it runs itself.
    void run() override { http_->run(); }

private:
    std::unique_ptr<Slot> slot_;
    std::unique_ptr<Poco::Net::TCPServerConnection> http_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factory

LimitedHttpConnectionFactory::LimitedHttpConnectionFactory(
    Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
    int limitPerAddress, ExemptPredicate isExempt, std::shared_ptr<const std::atomic<bool>> stopping)
    : httpFactory_(std::move(params), std::move(handlerFactory)),
      limit_(std::max(1, limitPerAddress)),
      isExempt_(std::move(isExempt)),
      stopping_(std::move(stopping)),
      table_(std::make_shared<CountTable>()) {}

LimitedHttpConnectionFactory::~LimitedHttpConnectionFactory() = default;

Poco::Net::TCPServerConnection* LimitedHttpConnectionFactory::createConnection(const StreamSocket& socket) {
    std::string key;
    try {
        const Poco::Net::IPAddress peer = socket.peerAddress().host();
        if (!isExempt_(peer)) key = stripMappedIpv4(peer.toString());
    } catch (const Poco::Exception&) {
        key.clear();  // an unreadable peer is served without counting
    }

    if (!key.empty()) {
        std::lock_guard lock(table_->mutex);
        int& count = table_->counts[key];
        if (count >= limit_) return new BusyConnection(socket);
        ++count;
    }
    auto slot = std::make_unique<Slot>(table_, key);

    auto* lingeringImpl = new LingeringSocketImpl(socket);
    StreamSocket lingering(lingeringImpl);
    std::unique_ptr<Poco::Net::TCPServerConnection> http(httpFactory_.createConnection(lingering));
    // The HTTP connection listens to the server-stopped event from here on. A stop whose event
    // went out before that has set the flag first: abort this connection like the event would,
    // or the stop's final join waits for whatever the client does next.
    if (stopping_ && stopping_->load()) lingeringImpl->abort();
    return new CountedConnection(socket, std::move(slot), std::move(http));
}

std::map<std::string, int> LimitedHttpConnectionFactory::openCounts() const {
    std::lock_guard lock(table_->mutex);
    return table_->counts;
}

// ---------------------------------------------------------------------------------------------
// Busy reply

BusyConnection::BusyConnection(const StreamSocket& socket) : TCPServerConnection(socket) {}

void BusyConnection::run() {
    try {
        socket().setSendTimeout(Poco::Timespan(1, 0));
        std::size_t sent = 0;
        while (sent < kBusyReply.size()) {
            const int n =
                socket().sendBytes(kBusyReply.data() + sent, static_cast<int>(kBusyReply.size() - sent));
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        socket().shutdown();
    } catch (const Poco::Exception&) {
        // The client went away; nothing to tell anyone.
    }
}

// ---------------------------------------------------------------------------------------------
// Lingering socket

LingeringSocketImpl::LingeringSocketImpl(const StreamSocket& accepted)
    : StreamSocketImpl(accepted.impl()->sockfd()), accepted_(accepted), owner_(std::this_thread::get_id()) {}

LingeringSocketImpl::~LingeringSocketImpl() {
    // The base destructor closes a descriptor it still holds; this one belongs to accepted_.
    letGo();
}

void LingeringSocketImpl::close() {
    if (std::this_thread::get_id() != owner_) {
        abort();
        return;
    }
    if (sockfd() == POCO_INVALID_SOCKET) return;
    if (!closing_.load()) {
        try {
            lingerDrain();
        } catch (const Poco::Exception&) {
            // The peer reset or the socket failed: nothing left to drain.
        }
    }
    letGo();
}

void LingeringSocketImpl::shutdown() {
    if (std::this_thread::get_id() != owner_) {
        abort();
        return;
    }
    StreamSocketImpl::shutdown();
}

bool LingeringSocketImpl::poll(const Poco::Timespan& timeout, int mode) {
    const Poco::Timespan oneDay(1, 0, 0, 0, 0);
    const auto limit = std::chrono::microseconds(std::min(timeout, oneDay).totalMicroseconds());
    const auto deadline = Clock::now() + limit;
    while (!closing_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const auto slice = std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(100000));
        try {
            if (StreamSocketImpl::poll(Poco::Timespan(slice.count()), mode)) return true;
        } catch (const Poco::Exception&) {
            if (closing_.load()) return false;
            throw;
        }
        if (Clock::now() >= deadline) return false;
    }
    return false;
}

int LingeringSocketImpl::lingerDrain() {
    shutdownSend();
    setReceiveTimeout(Poco::Timespan(0, 100000));
    constexpr std::size_t kMaxBytes = 4194304;
    const auto start = Clock::now();
    std::size_t total = 0;
    int last = 0;
    char piece[8192];
    while (Clock::now() - start < std::chrono::seconds(1) && total < kMaxBytes) {
        try {
            last = receiveBytes(piece, sizeof piece);
        } catch (const Poco::TimeoutException&) {
            return 0;
        }
        if (last <= 0) break;
        total += static_cast<std::size_t>(last);
    }
    return last;
}

void LingeringSocketImpl::abort() {
    closing_.exchange(true);
    std::lock_guard lock(fdMutex_);
    const poco_socket_t fd = sockfd();
    // Shut down, never close: the owner thread may be inside a call on this descriptor number.
    if (fd != POCO_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
}

void LingeringSocketImpl::letGo() {
    std::lock_guard lock(fdMutex_);
    reset(POCO_INVALID_SOCKET);
}

}  // namespace lumastra
