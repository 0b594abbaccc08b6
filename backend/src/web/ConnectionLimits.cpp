#include "web/ConnectionLimits.h"

#include "core/NetAddress.h"
#include "web/HttpReplies.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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

// Sends a refusal of fixed text, giving a client that reads nothing a second.
void sendFixedReply(StreamSocket& socket, std::string_view reply) {
    socket.setSendTimeout(Poco::Timespan(1, 0));
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const int n = socket.sendBytes(reply.data() + sent, static_cast<int>(reply.size() - sent));
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// How long a worker awaits the next request of its connection before handing it back.
constexpr std::chrono::milliseconds kNextRequestGrace{10};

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
// lingering close) is gone, unless the connection went back to the waiting room with it.
class CountedConnection : public Poco::Net::TCPServerConnection {
public:
    CountedConnection(const StreamSocket& accepted, std::shared_ptr<Slot> slot,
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
    std::shared_ptr<Slot> slot_;  // shared with the socket, which takes it back to the waiting room
    std::unique_ptr<Poco::Net::TCPServerConnection> http_;
};

// Peer text for a log line.
std::string peerText(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "?";
    try {
        return stripMappedIpv4(
            Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length).host().toString());
    } catch (const Poco::Exception&) {
        return "?";
    }
}

Poco::Logger& connectionLog() {
    return Poco::Logger::get("HttpServer");
}

std::string secondsText(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Who a connection is, carried with it between the waiting room and the workers.
struct Visit {
    std::string key;  // the peer's address; empty for loopback
    bool thisComputer = false;
    bool badFraming = false;  // its request head is to be refused
    std::shared_ptr<void> slot;  // its address's count, once a worker has counted it
};

// What the workers hand the waiting room, and the room's count of connections handed over. Shared
// by the room (acceptor thread) and the connections (worker threads).
class Inbox {
public:
    struct Parked {
        int fd;
        Visit visit;
        Clock::duration idle;  // the keep-alive time-out
    };

    Inbox() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd_ < 0) throw Poco::IOException("cannot make the waiting room's wake-up");
    }
    ~Inbox() {
        for (const Parked& p : parked_)
            ::close(p.fd);
        ::close(wakeFd_);
    }
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    int wakeFd() const { return wakeFd_; }

    // From a worker: the connection waits for its next request in the room. Once the room is
    // closed the descriptor is closed at once.
    void park(Parked parked) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                parked_.push_back(std::move(parked));
                parked.fd = -1;
            }
        }
        if (parked.fd >= 0)
            ::close(parked.fd);
        else
            wake();
    }

    std::vector<Parked> takeParked() {
        uint64_t count = 0;
        while (::read(wakeFd_, &count, sizeof count) > 0) {
        }
        std::lock_guard lock(mutex_);
        return std::exchange(parked_, {});
    }

    void close() {
        std::vector<Parked> left;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            left = std::exchange(parked_, {});
        }
        for (const Parked& p : left)
            ::close(p.fd);
    }

    void handedOver(bool thisComputer) {
        ++served_;
        if (!thisComputer) ++servedRemote_;
    }
    // From a worker, when a handed-over connection has ended or gone back to the room.
    void finished(bool thisComputer) {
        --served_;
        if (!thisComputer) --servedRemote_;
        if (waitingForWorker_.load()) wake();
    }
    int served() const { return served_.load(); }
    int servedRemote() const { return servedRemote_.load(); }
    void setWaitingForWorker(bool waiting) { waitingForWorker_.store(waiting); }
    void setWorkers(int general) { general_.store(general); }
    // Whether a served connection may await its next request on its worker for a moment: only
    // while no one waits for a worker and some general worker is free.
    bool workersToSpare() const {
        const int general = general_.load();
        return general > 0 && !waitingForWorker_.load() && served_.load() < general;
    }

private:
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }

    const int wakeFd_;
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<Parked> parked_;
    std::atomic<int> served_{0};
    std::atomic<int> servedRemote_{0};
    std::atomic<bool> waitingForWorker_{false};
    std::atomic<int> general_{0};
};

// A connection the listening socket handed over: who it is and, for a head handed over unfinished,
// when its first byte came. Counts as served until it goes.
class WaitedSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    WaitedSocketImpl(poco_socket_t fd, std::optional<Clock::time_point> firstByte, std::shared_ptr<Inbox> inbox,
                     Visit visit)
        : StreamSocketImpl(fd), firstByte_(firstByte), inbox_(std::move(inbox)), visit_(std::move(visit)) {}
    std::optional<Clock::time_point> firstByte() const { return firstByte_; }
    const Visit& visit() const { return visit_; }
    std::shared_ptr<void> takeSlot() { return std::exchange(visit_.slot, nullptr); }
    const std::shared_ptr<Inbox>& inbox() const { return inbox_; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = sockfd();
        reset(POCO_INVALID_SOCKET);
        return fd;
    }

protected:
    ~WaitedSocketImpl() override {
        if (inbox_) inbox_->finished(visit_.thisComputer);
    }

private:
    std::optional<Clock::time_point> firstByte_;
    std::shared_ptr<Inbox> inbox_;
    Visit visit_;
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
          peek_(HeadWaitingServerSocket::kMaxHead),
          inbox_(std::make_shared<Inbox>()) {}

    void setPassAtOnce(HeadWaitingServerSocket::PassAtOnce passAtOnce) {
        std::lock_guard lock(mutex_);
        passAtOnce_ = std::move(passAtOnce);
    }

    void setWorkers(int workers, int kept, HeadWaitingServerSocket::IsThisComputer isThisComputer) {
        std::lock_guard lock(mutex_);
        workers_ = std::max(0, workers);
        kept_ = std::clamp(kept, 0, workers_);
        inbox_->setWorkers(workers_ - kept_);
        isThisComputer_ = std::move(isThisComputer);
    }

    bool poll(const Poco::Timespan& timeout, int mode) override {
        if (!(mode & SELECT_READ) || !initialized()) return ServerSocketImpl::poll(timeout, mode);
        std::lock_guard lock(mutex_);
        open();
        const auto deadline = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
        for (;;) {
            if (nextAdmitted()) return true;
            const auto now = Clock::now();
            expire(now);
            auto until = deadline;
            for (const auto& [fd, w] : waiting_)
                until = std::min(until, w.since + limitOf(w));
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            epoll_event events[64];
            const int n = ::epoll_wait(epoll_, events, 64, static_cast<int>(std::max<long long>(0, waitMs)));
            if (n < 0 && errno != EINTR) error();
            for (int i = 0; i < n; ++i) {
                if (events[i].data.fd == sockfd())
                    acceptWaiting();
                else if (events[i].data.fd == inbox_->wakeFd())
                    takeParked();
                else
                    examine(events[i].data.fd);
            }
            if (nextAdmitted()) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override {
        while (!poll(Poco::Timespan(0, 250000), SELECT_READ)) {
        }
        std::lock_guard lock(mutex_);
        const auto at = ready_.begin() + static_cast<std::ptrdiff_t>(*nextAdmitted());
        Ready next = std::move(*at);
        ready_.erase(at);
        inbox_->handedOver(next.visit.thisComputer);
        auto* impl = new WaitedSocketImpl(next.fd, next.firstByte, inbox_, std::move(next.visit));
        try {
            clientAddr = impl->peerAddress();
        } catch (const Poco::Exception&) {
            // An unreadable peer is served without counting (the connection factory sees the same).
        }
        return impl;
    }

    void close() override {
        inbox_->close();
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
        Clock::time_point since;  // accept or return to the room, then first byte
        bool gotByte = false;
        std::optional<Clock::duration> idle;  // back from a worker: how long it may stay silent
        Visit visit;
    };
    struct Ready {
        int fd;
        std::optional<Clock::time_point> firstByte;  // a head handed over unfinished
        Clock::time_point since;
        Visit visit;
    };

    Clock::duration limitOf(const Waiting& w) const {
        return (w.idle && !w.gotByte) ? *w.idle : headTimeout_;
    }

    // The first ready connection that may have a worker now, by its place in the queue.
    std::optional<std::size_t> nextAdmitted() {
        if (ready_.empty()) {
            inbox_->setWaitingForWorker(false);
            return std::nullopt;
        }
        if (workers_ <= 0) return 0;
        inbox_->setWaitingForWorker(true);  // before looking, so that no worker's end goes unheard
        if (inbox_->served() < workers_) {
            const bool remoteFull = inbox_->servedRemote() >= workers_ - kept_;
            for (std::size_t i = 0; i < ready_.size(); ++i) {
                if (!remoteFull || ready_[i].visit.thisComputer) {
                    inbox_->setWaitingForWorker(false);
                    return i;
                }
            }
        }
        return std::nullopt;
    }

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
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.fd = inbox_->wakeFd();
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, inbox_->wakeFd(), &wake) != 0) error();
    }

    void acceptWaiting() {
        for (;;) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            const int fd = ::accept4(sockfd(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
            if (fd < 0) return;  // none left (or out of descriptors: the next poll tries again)
            Poco::Net::IPAddress peer;
            Visit visit;
            try {
                peer = Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length).host();
                if (!peer.isLoopback()) visit.key = stripMappedIpv4(peer.toString());
                visit.thisComputer = isThisComputer_ && isThisComputer_(peer, localAddress(fd));
            } catch (const Poco::Exception&) {
                visit.key.clear();
            }
            if (passAtOnce_ && passAtOnce_(peer)) {
                ready_.push_back({fd, std::nullopt, Clock::now(), std::move(visit)});
                continue;
            }
            watch(fd, Waiting{Clock::now(), false, std::nullopt, std::move(visit)});
        }
    }

    static Poco::Net::IPAddress localAddress(int fd) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
        return Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length).host();
    }

    void takeParked() {
        for (Inbox::Parked& p : inbox_->takeParked())
            watch(p.fd, Waiting{Clock::now(), false, p.idle, std::move(p.visit)});
    }

    void watch(int fd, Waiting waiting) {
        makeRoom(waiting.visit.key);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            return;
        }
        waiting_[fd] = std::move(waiting);
        examine(fd);
    }

    // Closes the connection that waited longest: of the same address when it has its share, else
    // of all when the room is full. One still sending its head (or idle) goes before a complete one.
    void makeRoom(const std::string& key) {
        auto sameKey = [&](const Visit& v) { return key.empty() || v.key == key; };
        auto dropOldest = [&](bool sameAddress) {
            auto oldest = waiting_.end();
            for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
                if ((!sameAddress || sameKey(it->second.visit)) &&
                    (oldest == waiting_.end() || it->second.since < oldest->second.since))
                    oldest = it;
            if (oldest != waiting_.end()) return drop(oldest);
            auto ready = ready_.end();
            for (auto it = ready_.begin(); it != ready_.end(); ++it)
                if ((!sameAddress || sameKey(it->visit)) && (ready == ready_.end() || it->since < ready->since))
                    ready = it;
            if (ready != ready_.end()) {
                ::close(ready->fd);
                ready_.erase(ready);
            }
        };
        if (!key.empty()) {
            const auto count = std::count_if(waiting_.begin(), waiting_.end(),
                                             [&](const auto& w) { return w.second.visit.key == key; }) +
                               std::count_if(ready_.begin(), ready_.end(),
                                             [&](const Ready& r) { return r.visit.key == key; });
            if (count >= HeadWaitingServerSocket::kMaxWaitingPerAddress) dropOldest(true);
        }
        if (waiting_.size() + ready_.size() >= HeadWaitingServerSocket::kMaxWaiting) dropOldest(false);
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
        const bool whole = holdsWholeHead(std::string_view(peek_.data(), size));
        if (size < peek_.size() && !whole) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (whole) {
            const std::string_view bytes(peek_.data(), size);
            const std::size_t end = std::min(bytes.find("\n\r\n"), bytes.find("\n\n"));
            it->second.visit.badFraming = framingFault(framingFieldsOf(bytes.substr(0, end + 1))).has_value();
        }
        // A complete head starts its request clock when a worker takes it; one handed over
        // unfinished keeps the clock of its first byte.
        ready_.push_back({fd, whole ? std::nullopt : std::optional(it->second.since), Clock::now(),
                          std::move(it->second.visit)});
        waiting_.erase(it);
    }

    void expire(Clock::time_point now) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            auto next = std::next(it);
            const Waiting& w = it->second;
            if (now - w.since >= limitOf(w)) {
                // An idle kept-alive connection ending is normal; a head that did not come is not.
                if (!(w.idle && !w.gotByte)) {
                    if (auto line = timeoutLog_.admit("HTTP connection from " + peerText(it->first) +
                                                      " closed: request head not complete within " +
                                                      secondsText(headTimeout_)))
                        connectionLog().warning(*line);
                }
                drop(it);
            }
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
    HeadWaitingServerSocket::IsThisComputer isThisComputer_ = HeadWaitingServerSocket::isThisComputerPeer;
    int workers_ = 0;  // none: hand over whatever is ready
    int kept_ = 0;
    int epoll_ = -1;
    std::map<int, Waiting> waiting_;  // by descriptor
    std::deque<Ready> ready_;
    std::vector<char> peek_;
    const std::shared_ptr<Inbox> inbox_;
    LogThrottle timeoutLog_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listening socket

HeadWaitingServerSocket::HeadWaitingServerSocket(Poco::Timespan headTimeout)
    : ServerSocket(new HeadWaitingSocketImpl(headTimeout), true) {}

void HeadWaitingServerSocket::setPassAtOnce(PassAtOnce passAtOnce) {
    static_cast<HeadWaitingSocketImpl*>(impl())->setPassAtOnce(std::move(passAtOnce));
}

void HeadWaitingServerSocket::setWorkers(int workers, int keptForThisComputer, IsThisComputer isThisComputer) {
    static_cast<HeadWaitingSocketImpl*>(impl())->setWorkers(workers, keptForThisComputer,
                                                            std::move(isThisComputer));
}

bool HeadWaitingServerSocket::isThisComputerPeer(const Poco::Net::IPAddress& peer,
                                                 const Poco::Net::IPAddress& local) {
    return peer.isLoopback() || stripMappedIpv4(peer.toString()) == stripMappedIpv4(local.toString());
}

// ---------------------------------------------------------------------------------------------
// Factory

LimitedHttpConnectionFactory::LimitedHttpConnectionFactory(
    const Poco::Net::HTTPServerParams::Ptr params, Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory,
    int limitPerAddress, ExemptPredicate isExempt, std::shared_ptr<const std::atomic<bool>> stopping)
    : httpFactory_(params, std::move(handlerFactory)),
      requestTimeout_(params->getTimeout()),
      timeoutLog_(std::make_shared<LogThrottle>()),
      limit_(std::max(1, limitPerAddress)),
      isExempt_(std::move(isExempt)),
      stopping_(std::move(stopping)),
      table_(std::make_shared<CountTable>()) {}

LimitedHttpConnectionFactory::~LimitedHttpConnectionFactory() = default;

Poco::Net::TCPServerConnection* LimitedHttpConnectionFactory::createConnection(const StreamSocket& socket) {
    auto* waited = dynamic_cast<WaitedSocketImpl*>(socket.impl());
    if (waited && waited->visit().badFraming) return new BadFramingConnection(socket);
    // A kept-alive connection back from the waiting room still holds its slot.
    auto slot = std::static_pointer_cast<Slot>(waited ? waited->takeSlot() : nullptr);
    if (!slot) {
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
        slot = std::make_shared<Slot>(table_, key);
    }

    auto* lingeringImpl = new LingeringSocketImpl(socket, requestTimeout_, slot, timeoutLog_);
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
        sendFixedReply(socket(), kBusyReply);
        socket().shutdown();
    } catch (const Poco::Exception&) {
        // The client went away; nothing to tell anyone.
    }
}

// ---------------------------------------------------------------------------------------------
// Refusal of an ambiguous framing

BadFramingConnection::BadFramingConnection(const StreamSocket& socket) : TCPServerConnection(socket) {}

void BadFramingConnection::run() {
    StreamSocket lingering(new LingeringSocketImpl(socket()));
    try {
        sendFixedReply(lingering, kBadFramingReply);
    } catch (const Poco::Exception&) {
        // The client went away; nothing to tell anyone.
    }
    lingering.close();
}

// ---------------------------------------------------------------------------------------------
// Lingering socket

LingeringSocketImpl::LingeringSocketImpl(const StreamSocket& accepted, Poco::Timespan requestTimeout,
                                         std::shared_ptr<void> slot, std::shared_ptr<LogThrottle> timeoutLog)
    : StreamSocketImpl(accepted.impl()->sockfd()),
      accepted_(accepted),
      owner_(std::this_thread::get_id()),
      requestTimeout_(std::chrono::microseconds(requestTimeout.totalMicroseconds())),
      slot_(std::move(slot)),
      timeoutLog_(std::move(timeoutLog)) {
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
    if (goBack_ && goBackToWaitingRoom()) return;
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
    // The HTTP session waits like this for its first request, then for each next one; the next
    // one is awaited in the waiting room, without holding this worker.
    if (mode & SELECT_READ) {
        if (waitedOnce_ && !closing_.load()) {
            const auto* waited = dynamic_cast<const WaitedSocketImpl*>(accepted_.impl());
            if (waited && waited->inbox()) {
                // A client that sends its next request at once keeps its worker while workers
                // are to spare: the way through the waiting room costs more than this wait.
                // Only a whole head stays: one still coming waits in the room like any other.
                if (waited->inbox()->workersToSpare() &&
                    waitFor(std::min(timeout, Poco::Timespan(kNextRequestGrace.count() * 1000)), SELECT_READ)) {
                    char head[8192];
                    const ssize_t n = ::recv(sockfd(), head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
                    if (n > 0 && holdsWholeHead(std::string_view(head, static_cast<std::size_t>(n)))) {
                        restart_ = true;
                        return true;
                    }
                }
                goBack_ = std::chrono::microseconds(timeout.totalMicroseconds());
                return false;
            }
        }
        waitedOnce_ = true;
    }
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
        if (!closing_.load() && !timedOut_) {
            timedOut_ = true;
            if (timeoutLog_) {
                if (auto line = timeoutLog_->admit("HTTP connection from " + peerText(sockfd()) +
                                                   " closed: request not complete within " +
                                                   secondsText(requestTimeout_)))
                    connectionLog().warning(*line);
            }
        }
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

bool LingeringSocketImpl::goBackToWaitingRoom() {
    auto* waited = dynamic_cast<WaitedSocketImpl*>(accepted_.impl());
    if (!waited || !waited->inbox()) return false;
    int fd = -1;
    {
        // An abort from the stopping thread either came first (then the connection just closes)
        // or finds the descriptor gone from here.
        std::lock_guard lock(fdMutex_);
        if (closing_.load()) return false;
        fd = waited->release();
        reset(POCO_INVALID_SOCKET);
    }
    Visit visit = waited->visit();
    visit.slot = slot_;
    waited->inbox()->park({fd, std::move(visit), *goBack_});
    return true;
}

void LingeringSocketImpl::letGo() {
    std::lock_guard lock(fdMutex_);
    reset(POCO_INVALID_SOCKET);
}

}  // namespace lumastra
