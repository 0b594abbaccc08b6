#include "web/ConnectionLimits.h"

#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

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

// A connection the listening socket handed over, with the moment its first byte was seen.
class WaitedSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    WaitedSocketImpl(poco_socket_t fd, std::optional<Clock::time_point> firstByte)
        : StreamSocketImpl(fd), firstByte_(firstByte) {}
    std::optional<Clock::time_point> firstByte() const { return firstByte_; }

private:
    std::optional<Clock::time_point> firstByte_;
};

// A request head ends with an empty line; lines end with LF, optionally after CR.
bool holdsWholeHead(std::string_view bytes) {
    return bytes.find("\n\r\n") != std::string_view::npos || bytes.find("\n\n") != std::string_view::npos;
}

// The waiting room behind HeadWaitingServerSocket. poll and acceptConnection run on the TCP
// server's acceptor thread; the connections wait in an epoll set, edge-triggered, so that a head
// that is only peeked at (never read here) wakes the room again only when more of it arrives.
class HeadWaitingSocketImpl : public Poco::Net::ServerSocketImpl {
public:
    explicit HeadWaitingSocketImpl(Poco::Timespan headTimeout)
        : headTimeout_(std::chrono::microseconds(headTimeout.totalMicroseconds())),
          peek_(HeadWaitingServerSocket::kMaxHead) {}

    void setPassAtOnce(HeadWaitingServerSocket::PassAtOnce passAtOnce) {
        std::lock_guard lock(mutex_);
        passAtOnce_ = std::move(passAtOnce);
    }

    bool poll(const Poco::Timespan& timeout, int mode) override {
        if (!(mode & SELECT_READ) || !initialized()) return ServerSocketImpl::poll(timeout, mode);
        std::lock_guard lock(mutex_);
        open();
        const auto deadline = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
        for (;;) {
            if (!ready_.empty()) return true;
            const auto now = Clock::now();
            expire(now);
            auto until = deadline;
            for (const auto& [fd, w] : waiting_)
                until = std::min(until, w.since + headTimeout_);
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            epoll_event events[64];
            const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(std::max<long long>(0, waitMs)));
            if (n < 0 && errno != EINTR) error();
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == sockfd())
                    acceptWaiting();
                else
                    examine(events[i].data.fd);
            }
            if (!ready_.empty()) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override {
        while (!poll(Poco::Timespan(0, 250000), SELECT_READ)) {
        }
        std::lock_guard lock(mutex_);
        const Ready next = ready_.front();
        ready_.pop_front();
        auto* impl = new WaitedSocketImpl(next.fd, next.firstByte);
        try {
            clientAddr = impl->peerAddress();
        } catch (const Poco::Exception&) {
            // An unreadable peer is served without counting (the connection factory sees the same).
        }
        return impl;
    }

    void close() override {
        {
            std::lock_guard lock(mutex_);
            for (const auto& [fd, w] : waiting_)
                ::close(fd);
            waiting_.clear();
            for (const Ready& r : ready_)
                ::close(r.fd);
            ready_.clear();
            if (epoll_ >= 0) ::close(epoll_);
            epoll_ = -1;
        }
        ServerSocketImpl::close();
    }

protected:
    ~HeadWaitingSocketImpl() override { close(); }

private:
    struct Waiting {
        Clock::time_point since;  // accept, then first byte
        bool gotByte = false;
        std::string key;  // the peer's address; empty for loopback
    };
    struct Ready {
        int fd;
        std::optional<Clock::time_point> firstByte;
    };

    void open() {
        if (epoll_ >= 0) return;
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) error();
        // Accepting drains the backlog until it is empty: the listening socket must not block.
        const int fd = sockfd();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event listen{};
        listen.events = EPOLLIN;
        listen.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &listen) != 0) error();
    }

    void acceptWaiting() {
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
            if (fd < 0) return;  // none left (or out of descriptors: the next poll tries again)
            Poco::Net::IPAddress peer;
            std::string key;
            try {
                peer = Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length).host();
                if (!peer.isLoopback()) key = stripMappedIpv4(peer.toString());
            } catch (const Poco::Exception&) {
                key.clear();
            }
            if (passAtOnce_ && passAtOnce_(peer)) {
                ready_.push_back({fd, std::nullopt});
                continue;
            }
            makeRoom(key);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.fd = fd;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
                ::close(fd);
                continue;
            }
            waiting_[fd] = Waiting{Clock::now(), false, key};
            examine(fd);
        }
    }

    // Closes the connection that waited longest: of the same address when it has its share, else
    // of all when the room is full.
    void makeRoom(const std::string& key) {
        auto oldestOf = [&](bool sameAddress) {
            auto oldest = waiting_.end();
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
                if ((!sameAddress || it->second.key == key) &&
                    (oldest == waiting_.end() || it->second.since < oldest->second.since))
                    oldest = it;
            return oldest;
        };
        if (!key.empty()) {
            const auto count = std::count_if(waiting_.begin(), waiting_.end(),
                                             [&](const auto& w) { return w.second.key == key; });
            if (count >= HeadWaitingServerSocket::kMaxWaitingPerAddress) drop(oldestOf(true));
        }
        if (waiting_.size() >= HeadWaitingServerSocket::kMaxWaiting) drop(oldestOf(false));
    }

    void examine(int fd) {
        auto it = waiting_.find(fd);
        if (it == waiting_.end()) return;
        const ssize_t n = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {  // closed before its request, or failed
            drop(it);
            return;
        }
        if (!it->second.gotByte) {
            it->second.gotByte = true;
            it->second.since = Clock::now();
        }
        const auto size = static_cast<std::size_t>(n);
        if (size < peek_.size() && !holdsWholeHead(std::string_view(peek_.data(), size))) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ready_.push_back({fd, it->second.since});
        waiting_.erase(it);
    }

    void expire(Clock::time_point now) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            auto next = std::next(it);
            if (now - it->second.since >= headTimeout_) drop(it);
            it = next;
        }
    }

    void drop(std::map<int, Waiting>::iterator it) {
        if (it == waiting_.end()) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        ::close(it->first);
        waiting_.erase(it);
    }

    const Clock::duration headTimeout_;
    std::mutex mutex_;
    HeadWaitingServerSocket::PassAtOnce passAtOnce_;
    int epoll_ = -1;
    std::map<int, Waiting> waiting_;  // by descriptor
    std::deque<Ready> ready_;
    std::vector<char> peek_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listening socket

HeadWaitingServerSocket::HeadWaitingServerSocket(Poco::Timespan headTimeout)
    : ServerSocket(new HeadWaitingSocketImpl(headTimeout), true) {}

void HeadWaitingServerSocket::setPassAtOnce(PassAtOnce passAtOnce) {
    static_cast<HeadWaitingSocketImpl*>(impl())->setPassAtOnce(std::move(passAtOnce));
}

// ---------------------------------------------------------------------------------------------
// Factory

LimitedHttpConnectionFactory::LimitedHttpConnectionFactory(
    const Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
    int limitPerAddress, ExemptPredicate isExempt, std::shared_ptr<const std::atomic<bool>> stopping)
    : httpFactory_(params, std::move(handlerFactory)),
      requestTimeout_(params->getTimeout()),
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

    auto* lingeringImpl = new LingeringSocketImpl(socket, requestTimeout_);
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

std::function<bool(const Poco::Net::IPAddress& peer)> LimitedHttpConnectionFactory::limitReached() const {
    return [table = table_, isExempt = isExempt_, limit = limit_](const Poco::Net::IPAddress& peer) {
        if (isExempt(peer)) return false;
        const std::string key = stripMappedIpv4(peer.toString());
        std::lock_guard lock(table->mutex);
        const auto it = table->counts.find(key);
        return it != table->counts.end() && it->second >= limit;
    };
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

LingeringSocketImpl::LingeringSocketImpl(const StreamSocket& accepted, Poco::Timespan requestTimeout)
    : StreamSocketImpl(accepted.impl()->sockfd()),
      accepted_(accepted),
      owner_(std::this_thread::get_id()),
      requestTimeout_(std::chrono::microseconds(requestTimeout.totalMicroseconds())) {
    if (const auto* waited = dynamic_cast<const WaitedSocketImpl*>(accepted.impl()))
        firstByte_ = waited->firstByte();
}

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
    // A client that let its request time run out gets no lingering: it is closed at once.
    if (!closing_.load() && !timedOut_) {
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
    const bool ready = waitFor(timeout, mode);
    // The HTTP session waits for its next request like this: what it reads next is a new request.
    if (ready && (mode & SELECT_READ)) restart_ = true;
    return ready;
}

int LingeringSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    if (requestTimeout_ <= Clock::duration::zero() || draining_)
        return StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (restart_) {
        restart_ = false;
        requestStart_ = firstByte_.value_or(Clock::now());
        firstByte_.reset();
        received_ = 0;
    }
    const auto deadline =
        *requestStart_ + requestTimeout_ + std::chrono::seconds(received_ / kBytesPerExtraSecond);
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // The socket's own receive time-out still bounds each silence.
    const auto silence = getReceiveTimeout().totalMicroseconds();
    const auto wait = silence > 0 ? std::min<long long>(left.count(), silence) : left.count();
    if (left.count() <= 0 || !waitFor(Poco::Timespan(wait), SELECT_READ)) {
        if (!closing_.load()) timedOut_ = true;
        throw Poco::TimeoutException(left.count() <= 0 ? "request not complete in time" : "no data");
    }
    const int n = StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (n > 0) received_ += static_cast<std::size_t>(n);
    return n;
}

bool LingeringSocketImpl::waitFor(const Poco::Timespan& timeout, int mode) {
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
    // The drain has bounds of its own.
    draining_ = true;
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
