#include "web/WaitingRoom.h"

#include "core/HttpBodyReader.h"
#include "core/LogThrottle.h"
#include "core/NetAddress.h"
#include "web/FixedReplies.h"
#include "web/IncomingRequest.h"
#include "web/RequestDeadline.h"
#include "web/RequestFraming.h"
#include "web/WorkerSocket.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/ServerSocketImpl.h>
#include <Poco/Net/SocketAddress.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumastra {

using Clock = std::chrono::steady_clock;

// What the workers hand the room (connections back for their next request, word that a worker
// is free) and the shares of the workers. Shared by the room (acceptor thread) and the
// connections (worker threads).
class RoomInbox {
public:
    struct Parked {
        int fd;
        Visit visit;
        Clock::duration idle;  // the keep-alive time-out
        std::optional<HeldReply> rest;  // the reply's rest, written by the room first
        bool thenClose = false;         // after the rest, a lingering close instead of a next request
    };

    RoomInbox() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (wakeFd_ < 0) throw Poco::IOException("cannot make the waiting room's wake-up");
    }
    ~RoomInbox() {
        for (const Parked& p : parked_)
            ::close(p.fd);
        ::close(wakeFd_);
    }
    RoomInbox(const RoomInbox&) = delete;
    RoomInbox& operator=(const RoomInbox&) = delete;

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

    const std::shared_ptr<ReplyBudget>& replyBudget() const { return replyBudget_; }

    void setShares(std::unique_ptr<WorkerShares> shares) { shares_ = std::move(shares); }
    WorkerShares& shares() { return *shares_; }
    const WorkerShares& shares() const { return *shares_; }

    // From a worker, when a handed-over connection has ended or gone back to the room.
    void finished(const WorkerShares::Claim& claim) {
        shares_->finished(claim);
        if (heldBack_.load()) wake();
    }
    // What the room found waiting (WorkerShares::Admission).
    void setWaiting(bool any, bool general, bool heldBack) {
        waitForAny_.store(any);
        waitForGeneral_.store(general);
        heldBack_.store(heldBack);
    }
    // Set before the room looks, so that no worker's end goes unheard. The other two keep what
    // the room last found: set as well, they would send a worker's connection back to the room
    // whenever a head arrived, even one that a free worker takes at once.
    void lookingAtWaiting() { heldBack_.store(true); }
    // A worker keeps its connection between requests only while its going back would let no
    // waiting request in: for a short request of this computer, while none waits for any worker;
    // for the others, while none waits for a general one either and general workers are free.
    bool workersToSpare(const WorkerShares::Claim& claim) const {
        if (waitForAny_.load()) return false;
        return !claim.general() || (!waitForGeneral_.load() && shares_->toSpare());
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
    std::unique_ptr<WorkerShares> shares_ = std::make_unique<WorkerShares>();
    const std::shared_ptr<ReplyBudget> replyBudget_ = std::make_shared<ReplyBudget>();
    std::atomic<bool> waitForAny_{false};
    std::atomic<bool> waitForGeneral_{false};
    std::atomic<bool> heldBack_{false};
};

namespace {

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

Poco::Net::IPAddress localAddress(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
    return Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length).host();
}

// The room itself. poll and acceptConnection run on the TCP server's acceptor thread; the
// connections wait in an epoll set, edge-triggered: the room reads each one until it has nothing
// more, and is woken again only when more arrives.
class WaitingRoomImpl : public Poco::Net::ServerSocketImpl {
public:
    WaitingRoomImpl(Poco::Timespan headTimeout, WaitingRoom::Now now)
        : headTimeout_(std::chrono::microseconds(headTimeout.totalMicroseconds())),
          now_(std::move(now)),
          piece_(kPieceSize),
          inbox_(std::make_shared<RoomInbox>()) {}

    void setLimits(std::shared_ptr<AddressLimits> limits, WaitingRoom::IsExempt isExempt) {
        std::lock_guard lock(mutex_);
        limits_ = std::move(limits);
        isExempt_ = std::move(isExempt);
    }

    void setWorkers(int workers, int kept, WaitingRoom::IsThisComputer isThisComputer, int perAddress) {
        std::lock_guard lock(mutex_);
        inbox_->setShares(std::make_unique<WorkerShares>(workers, kept, perAddress));
        isThisComputer_ = std::move(isThisComputer);
    }

    int workersInUse() const { return inbox_->shares().served(); }
    std::uint64_t bytesTakenIn() const { return bytesTakenIn_.load(); }
    std::size_t heldReplyBytes() const { return inbox_->replyBudget()->held(); }

    bool poll(const Poco::Timespan& timeout, int mode) override {
        if (!(mode & SELECT_READ) || !initialized()) return ServerSocketImpl::poll(timeout, mode);
        std::lock_guard lock(mutex_);
        open();
        // The caller's wait runs on real time; the time-outs of the connections on the room's clock.
        const auto deadline = Clock::now() + std::chrono::microseconds(timeout.totalMicroseconds());
        for (;;) {
            if (nextAdmitted()) return true;
            const auto now = now_();
            expire(now);
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            for (const auto& [fd, w] : waiting_)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(w.since + limitOf(w) - now));
            for (const auto& [fd, r] : refusing_)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(refusalEnd(r) - now));
            for (const auto& [fd, r] : replying_)
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(r.deadline - now));
            epoll_event events[kEventsPerWait];
            const int n = ::epoll_wait(epoll_, events, kEventsPerWait,
                                       static_cast<int>(std::max<long long>(0, wait.count())));
            if (n < 0 && errno != EINTR) error();
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                const bool hangUp = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
                if (fd == sockfd())
                    acceptWaiting();
                else if (fd == inbox_->wakeFd())
                    takeParked();
                else if (refusing_.count(fd))
                    drainRefusal(fd);
                else if (replying_.count(fd))
                    continueReply(fd);
                else
                    examine(fd, hangUp);
            }
            keepWithinBudget();
            if (nextAdmitted()) return true;
            if (Clock::now() >= deadline) return false;
        }
    }

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override {
        while (!poll(Poco::Timespan(std::chrono::microseconds(kAcceptSlice).count()), SELECT_READ)) {
        }
        std::lock_guard lock(mutex_);
        const auto at = ready_.begin() + static_cast<std::ptrdiff_t>(*nextAdmitted());
        Ready next = std::move(*at);
        ready_.erase(at);
        buffered_ -= next.visit.request.size();
        inbox_->shares().handedOver(next.visit.claim);
        auto* impl = new RoomSocketImpl(next.fd, inbox_, std::move(next.visit));
        try {
            clientAddr = impl->peerAddress();
        } catch (const Poco::Exception&) {
            // An unreadable peer is served all the same.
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
            buffered_ = 0;
            for (const auto& [fd, r] : refusing_)
                ::close(fd);
            refusing_.clear();
            for (const auto& [fd, r] : replying_)
                ::close(fd);
            replying_.clear();
            if (epoll_ >= 0) ::close(epoll_);
            epoll_ = -1;
        }
        ServerSocketImpl::close();
    }

protected:
    ~WaitingRoomImpl() override { close(); }

private:
    struct Waiting {
        Clock::time_point since;  // accept or return to the room, then first byte
        bool gotByte = false;
        std::optional<Clock::duration> idle;  // back from a worker: how long it may stay silent
        Visit visit;
        IncomingRequest request;
        bool continued = false;  // "100 Continue" sent
    };
    struct Ready {
        int fd;
        Clock::time_point since;
        Visit visit;
    };
    struct Refusing {
        Clock::time_point start;
        Clock::time_point lastData;
        std::size_t drained = 0;
    };
    struct Replying {
        HeldReply rest;
        Clock::time_point since;     // taken over from its worker
        Clock::time_point deadline;  // the whole reply out by then, or the connection is reset
        std::optional<Clock::duration> idle;  // then awaits its next request; none: then closes
        Visit visit;
    };

    // A request has the head time-out from its first byte to arrive whole, and one second more
    // for every 16 KiB of body received, as a request that a worker reads has.
    Clock::duration limitOf(const Waiting& w) const {
        if (w.idle && !w.gotByte) return *w.idle;
        return headTimeout_ + std::chrono::seconds(w.request.bodyReceived() / RequestDeadline::kBytesPerExtraSecond);
    }
    // The lingering close's bounds: 1 s in all, 100 ms of silence.
    static Clock::time_point refusalEnd(const Refusing& r) {
        return std::min(r.start + kLingerTotal, r.lastData + kLingerSilence);
    }

    // The first ready connection that may have a worker now, by its place in the queue.
    std::optional<std::size_t> nextAdmitted() {
        if (ready_.empty()) {
            inbox_->setWaiting(false, false, false);
            return std::nullopt;
        }
        inbox_->lookingAtWaiting();
        waitingClaims_.clear();
        for (const Ready& r : ready_)
            waitingClaims_.push_back(&r.visit.claim);
        const WorkerShares::Admission admission = inbox_->shares().admit(waitingClaims_);
        inbox_->setWaiting(admission.waitForAny, admission.waitForGeneral, admission.heldBack);
        return admission.next;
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
            Visit visit;
            std::string key;
            try {
                const Poco::Net::IPAddress peer =
                    Poco::Net::SocketAddress(reinterpret_cast<sockaddr*>(&address), length).host();
                if (!(isExempt_ && isExempt_(peer))) key = stripMappedIpv4(peer.toString());
                visit.claim.thisComputer = isThisComputer_ && isThisComputer_(peer, localAddress(fd));
            } catch (const Poco::Exception&) {
                key.clear();  // an unreadable peer is neither counted nor limited
            }
            visit.claim.key = key;
            if (limits_) {
                visit.slot = AddressLimits::take(limits_, key);
                // The limit's refusal goes out at once, without reading the request.
                if (!visit.slot) {
                    refuse(fd, kBusyReply);
                    continue;
                }
            }
            if (!makeRoom(visit.claim)) {
                refuse(fd, kBusyReply);
                continue;
            }
            watch(fd, Waiting{now_(), false, std::nullopt, std::move(visit), {}, false});
        }
    }

    void takeParked() {
        for (RoomInbox::Parked& p : inbox_->takeParked()) {
            if (p.rest) {
                startReply(std::move(p));
                continue;
            }
            if (!makeRoom(p.visit.claim)) {
                ::close(p.fd);
                continue;
            }
            watch(p.fd, Waiting{now_(), false, p.idle, std::move(p.visit), {}, false});
        }
    }

    void watch(int fd, Waiting waiting) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            return;
        }
        waiting_[fd] = std::move(waiting);
        examine(fd, false);
    }

    // Makes a place for a newcomer when the room is full: the remote address holding the most
    // places (the newcomer counted with its own) gives up its oldest. False: the newcomer is the
    // one to go, its address holding the most already or the room being full of this computer's.
    bool makeRoom(const WorkerShares::Claim& newcomer) {
        if (waiting_.size() + ready_.size() < WaitingRoom::kMaxWaiting) return true;
        const auto busiest = busiestAddress(newcomer, [&](const auto& count) {
            for (const auto& [fd, w] : waiting_)
                count(w.visit.claim);
            for (const Ready& r : ready_)
                count(r.visit.claim);
        });
        if (!busiest) return dropOldest([](const Visit&) { return true; });
        const std::string victim = busiest->newcomers ? newcomer.key : busiest->key;
        return dropOldest([&](const Visit& v) { return !v.claim.thisComputer && v.claim.key == victim; });
    }

    // The remote address holding the most places, the newcomer's counted in; none when all are
    // this computer's. `newcomers`: the newcomer's address holds as many as that.
    struct Busiest {
        std::string key;
        bool newcomers;
    };
    template <class ForEachClaim>
    static std::optional<Busiest> busiestAddress(const WorkerShares::Claim& newcomer, ForEachClaim forEachClaim) {
        std::map<std::string, int> places;
        forEachClaim([&](const WorkerShares::Claim& claim) {
            if (!claim.thisComputer) ++places[claim.key];
        });
        if (!newcomer.thisComputer) ++places[newcomer.key];
        if (places.empty()) return std::nullopt;
        const auto most = std::max_element(places.begin(), places.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        return Busiest{most->first, !newcomer.thisComputer && places[newcomer.key] == most->second};
    }

    // Closes the connection that waited longest among those chosen, one still sending its head
    // (or idle) before one whose head is complete.
    template <class Chosen>
    bool dropOldest(Chosen chosen) {
        auto oldest = waiting_.end();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (chosen(it->second.visit) && (oldest == waiting_.end() || it->second.since < oldest->second.since))
                oldest = it;
        if (oldest != waiting_.end()) {
            drop(oldest);
            return true;
        }
        auto ready = ready_.end();
        for (auto it = ready_.begin(); it != ready_.end(); ++it)
            if (chosen(it->visit) && (ready == ready_.end() || it->since < ready->since)) ready = it;
        if (ready == ready_.end()) return false;
        ::close(ready->fd);
        buffered_ -= ready->visit.request.size();
        ready_.erase(ready);
        return true;
    }

    // Reads what the connection has for its request: only the bytes new since the last time
    // (edge-triggered, so until none are left), and never past the request's end, so that a
    // request sent behind it stays on the connection for the worker's connection to read.
    void examine(int fd, bool hangUp) {
        auto it = waiting_.find(fd);
        if (it == waiting_.end()) return;
        Waiting& w = it->second;
        IncomingRequest& request = w.request;
        bool ended = false;  // the client closed its side, or the connection failed
        while (request.state() == IncomingRequest::State::Head || request.state() == IncomingRequest::State::Body) {
            const std::size_t want = std::min(request.wanted(), piece_.size());
            // Bytes that may belong to the next request are looked at before they are read.
            const bool look = !request.endKnown();
            const ssize_t n = ::recv(fd, piece_.data(), want, (look ? MSG_PEEK : 0) | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ended = hangUp;
                break;
            }
            if (n <= 0) {
                ended = true;
                break;
            }
            bytesTakenIn_ += static_cast<std::uint64_t>(n);
            if (!w.gotByte) {
                w.gotByte = true;
                w.since = now_();
            }
            const std::size_t before = request.buffered();
            const std::size_t taken = request.take(std::string_view(piece_.data(), static_cast<std::size_t>(n)));
            buffered_ = buffered_ + request.buffered() - before;
            if (look && taken > 0) {
                const ssize_t read = ::recv(fd, piece_.data(), taken, MSG_DONTWAIT);
                if (read > 0) bytesTakenIn_ += static_cast<std::uint64_t>(read);
            }
        }
        switch (request.state()) {
        case IncomingRequest::State::Head:
            // A client that closed its side can never complete its head.
            if (ended) drop(it);
            return;
        case IncomingRequest::State::Body:
            if (ended) {
                refuseIncompleteBody(it, false);
            } else if (request.expectsContinue() && !w.continued) {
                // The client waits for word to send its body; the worker's library would give it
                // only once the body is here. A second one from the library is allowed.
                w.continued = true;
                sendFixedReply(fd, kContinueReply, std::chrono::milliseconds(0));
            }
            return;
        case IncomingRequest::State::Refused: {
            const std::string_view refusal = request.refusal();
            leave(it);
            refuse(fd, refusal);
            return;
        }
        case IncomingRequest::State::Whole:
            break;
        }
        Visit visit = std::move(w.visit);
        visit.head = request.head();
        // Its bytes stay counted until a worker has them.
        visit.request = request.takeBytes();
        visit.claim.stream = visit.head.stream;
        leave(it);
        ready_.push_back({fd, now_(), std::move(visit)});
    }

    // A body that did not arrive whole, by its deadline (`late`) or because the client ended its
    // side first: answered 400 from here, and nothing of it reaches a worker.
    void refuseIncompleteBody(std::map<int, Waiting>::iterator it, bool late) {
        const int fd = it->first;
        const IncomingRequest& request = it->second.request;
        std::string line = "HTTP connection from " + peerText(fd);
        if (late) {
            line += " closed: request not complete within " + durationText(headTimeout_);
        } else {
            line += ": request body incomplete: ";
            const auto length = request.bodyLength();
            line += length ? "received " + std::to_string(request.bodyReceived()) + " of " + std::to_string(*length) +
                                 " bytes"
                           : cutShortText(request.bodyReceived());
        }
        if (auto admitted = timeoutLog_.admit(line)) Poco::Logger::get("HttpServer").warning(*admitted);
        leave(it);
        refuse(fd, kBodyIncompleteReply);
    }

    // The connection leaves the waiting connections without being closed.
    void leave(std::map<int, Waiting>::iterator it) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        buffered_ -= it->second.request.buffered();
        waiting_.erase(it);
    }

    // Keeps the bytes of the requests in the room (being read or waiting for a worker) within
    // kMaxBytesInRoom: the one holding most gives way, refused as busy.
    void keepWithinBudget() {
        while (buffered_ > kMaxBytesInRoom) {
            const auto largest = std::max_element(waiting_.begin(), waiting_.end(), [](const auto& a, const auto& b) {
                return a.second.request.buffered() < b.second.request.buffered();
            });
            const auto largestReady = std::max_element(ready_.begin(), ready_.end(), [](const Ready& a, const Ready& b) {
                return a.visit.request.size() < b.visit.request.size();
            });
            const std::size_t inWaiting = largest == waiting_.end() ? 0 : largest->second.request.buffered();
            const std::size_t inReady = largestReady == ready_.end() ? 0 : largestReady->visit.request.size();
            if (inWaiting == 0 && inReady == 0) return;
            if (inReady > inWaiting) {
                const int fd = largestReady->fd;
                buffered_ -= inReady;
                ready_.erase(largestReady);
                refuse(fd, kBusyReply);
            } else {
                const int fd = largest->first;
                leave(largest);
                refuse(fd, kBusyReply);
            }
        }
    }

    // Writes a fixed refusal without blocking, then reads away what the client still sends for a
    // short while (the lingering close), so that the refusal is not lost to a reset.
    void refuse(int fd, std::string_view reply) {
        sendFixedReply(fd, reply, std::chrono::milliseconds(0));
        lingerClose(fd);
    }

    // Ends the sending side and reads away what the client still sends for a short while. Beyond
    // kMaxRefusing at once the connection is closed at once.
    void lingerClose(int fd) {
        ::shutdown(fd, SHUT_WR);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = fd;
        if (refusing_.size() >= WaitingRoom::kMaxRefusing || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            return;
        }
        const auto now = now_();
        refusing_[fd] = Refusing{now, now, 0};
        drainRefusal(fd);
    }

    void drainRefusal(int fd) {
        auto it = refusing_.find(fd);
        if (it == refusing_.end()) return;
        char piece[8192];
        for (;;) {
            const ssize_t n = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n > 0) {
                it->second.lastData = now_();
                it->second.drained += static_cast<std::size_t>(n);
                if (it->second.drained < kLingerMaxBytes) continue;
            }
            endRefusal(it);
            return;
        }
    }

    void endRefusal(std::map<int, Refusing>::iterator it) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        ::close(it->first);
        refusing_.erase(it);
    }

    void expire(Clock::time_point now) {
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            auto next = std::next(it);
            const Waiting& w = it->second;
            if (now - w.since >= limitOf(w)) {
                if (w.request.state() == IncomingRequest::State::Body) {
                    refuseIncompleteBody(it, true);
                    it = next;
                    continue;
                }
                // An idle kept-alive connection ending is normal; a head that did not come is not.
                if (!(w.idle && !w.gotByte)) {
                    if (auto line = timeoutLog_.admit("HTTP connection from " + peerText(it->first) +
                                                      " closed: request head not complete within " +
                                                      durationText(headTimeout_)))
                        Poco::Logger::get("HttpServer").warning(*line);
                }
                drop(it);
            }
            it = next;
        }
        for (auto it = refusing_.begin(); it != refusing_.end();) {
            auto next = std::next(it);
            if (now >= refusalEnd(it->second)) endRefusal(it);
            it = next;
        }
        expireReplies(now);
    }

    // ---- Replies the clients did not take at once

    // Takes over the rest of a reply from a worker and writes what the client takes now.
    void startReply(RoomInbox::Parked parked) {
        const int fd = parked.fd;
        // All of it went out already: only the lingering close is left.
        if (parked.rest->size() == 0 && parked.thenClose) {
            lingerClose(fd);
            return;
        }
        if (replying_.size() >= WaitingRoom::kMaxReplying && !makeReplyRoom(parked.visit.claim)) {
            resetConnection(fd);
            return;
        }
        epoll_event event{};
        event.events = EPOLLOUT | EPOLLET;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            resetConnection(fd);
            return;
        }
        const auto now = now_();
        std::optional<Clock::duration> idle;
        if (!parked.thenClose) idle = parked.idle;
        replying_.emplace(fd, Replying{std::move(*parked.rest), now, now + kReplyDeadline, idle,
                                       std::move(parked.visit)});
        continueReply(fd);
    }

    // Writes what the client takes now; once all is out, the connection awaits its next request
    // (or gets its lingering close) like any other.
    void continueReply(int fd) {
        auto it = replying_.find(fd);
        if (it == replying_.end()) return;
        const HeldReply::Progress progress = it->second.rest.sendSome(fd);
        if (progress == HeldReply::Progress::Blocked) return;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        Replying done = std::move(it->second);
        replying_.erase(it);
        if (progress == HeldReply::Progress::Failed) {
            ::close(fd);
        } else if (!done.idle) {
            lingerClose(fd);
        } else if (!makeRoom(done.visit.claim)) {
            ::close(fd);
        } else {
            watch(fd, Waiting{now_(), false, done.idle, std::move(done.visit), {}, false});
        }
    }

    void expireReplies(Clock::time_point now) {
        for (auto it = replying_.begin(); it != replying_.end();) {
            auto next = std::next(it);
            if (now >= it->second.deadline) {
                if (auto line = replyLog_.admit("HTTP connection from " + peerText(it->first) +
                                                " closed: reply not taken within " + durationText(kReplyDeadline)))
                    Poco::Logger::get("HttpServer").warning(*line);
                dropReply(it);
            }
            it = next;
        }
    }

    // Closes a connection and drops what the system still holds for its client.
    static void resetConnection(int fd) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(fd);
    }

    void dropReply(std::map<int, Replying>::iterator it) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->first, nullptr);
        resetConnection(it->first);
        replying_.erase(it);
    }

    // Makes a place among the replies being finished: the remote address holding the most (the
    // newcomer counted with its own) gives up its oldest. False: the newcomer is the one to go.
    bool makeReplyRoom(const WorkerShares::Claim& newcomer) {
        const auto busiest = busiestAddress(newcomer, [&](const auto& count) {
            for (const auto& [fd, r] : replying_)
                count(r.visit.claim);
        });
        if (!busiest || busiest->newcomers) return false;
        auto oldest = replying_.end();
        for (auto it = replying_.begin(); it != replying_.end(); ++it)
            if (!it->second.visit.claim.thisComputer && it->second.visit.claim.key == busiest->key &&
                (oldest == replying_.end() || it->second.since < oldest->second.since))
                oldest = it;
        if (oldest == replying_.end()) return false;
        dropReply(oldest);
        return true;
    }

    void drop(std::map<int, Waiting>::iterator it) {
        const int fd = it->first;
        leave(it);
        ::close(fd);
    }

    const Clock::duration headTimeout_;
    const WaitingRoom::Now now_;
    std::mutex mutex_;
    std::shared_ptr<AddressLimits> limits_;
    WaitingRoom::IsExempt isExempt_ = isLoopbackPeer;
    WaitingRoom::IsThisComputer isThisComputer_ = isThisComputerPeer;
    int epoll_ = -1;
    std::map<int, Waiting> waiting_;  // by descriptor
    std::deque<Ready> ready_;
    std::vector<const WorkerShares::Claim*> waitingClaims_;  // ready_'s, for the shares to judge
    std::map<int, Refusing> refusing_;  // by descriptor
    // How long an accept waits for a whole request before it looks again (it loops until one comes).
    static constexpr std::chrono::milliseconds kAcceptSlice{250};
    // Events taken from the epoll set per wait.
    static constexpr int kEventsPerWait = 64;
    // What the room reads at once from one connection.
    static constexpr std::size_t kPieceSize = 16384;
    // The most bytes of requests (heads and bodies) that the room holds at once.
    static constexpr std::size_t kMaxBytesInRoom = 64 * 1048576;
    std::size_t buffered_ = 0;
    std::vector<char> piece_;
    std::atomic<std::uint64_t> bytesTakenIn_{0};
    std::map<int, Replying> replying_;  // by descriptor
    const std::shared_ptr<RoomInbox> inbox_;
    LogThrottle timeoutLog_;
    LogThrottle replyLog_;
};

}  // namespace

WaitingRoom::WaitingRoom(Poco::Timespan headTimeout, Now now)
    : ServerSocket(new WaitingRoomImpl(headTimeout, std::move(now)), true) {}

void WaitingRoom::setLimits(std::shared_ptr<AddressLimits> limits, IsExempt isExempt) {
    static_cast<WaitingRoomImpl*>(impl())->setLimits(std::move(limits), std::move(isExempt));
}

void WaitingRoom::setWorkers(int workers, int keptForThisComputer, IsThisComputer isThisComputer,
                             int perRemoteAddress) {
    static_cast<WaitingRoomImpl*>(impl())->setWorkers(workers, keptForThisComputer, std::move(isThisComputer),
                                                      perRemoteAddress);
}

int WaitingRoom::workersInUse() const {
    return static_cast<const WaitingRoomImpl*>(impl())->workersInUse();
}

std::uint64_t WaitingRoom::bytesTakenIn() const {
    return static_cast<const WaitingRoomImpl*>(impl())->bytesTakenIn();
}

std::size_t WaitingRoom::heldReplyBytes() const {
    return static_cast<const WaitingRoomImpl*>(impl())->heldReplyBytes();
}

RoomSocketImpl::RoomSocketImpl(poco_socket_t fd, std::shared_ptr<RoomInbox> inbox, Visit visit)
    : StreamSocketImpl(fd), inbox_(std::move(inbox)), visit_(std::move(visit)) {}

RoomSocketImpl::~RoomSocketImpl() {
    inbox_->finished(visit_.claim);
}

std::optional<std::pair<std::string, HeadCheck>> RoomSocketImpl::takeRequest() {
    if (visit_.request.empty()) return std::nullopt;
    return std::make_pair(std::exchange(visit_.request, {}), std::exchange(visit_.head, {}));
}

bool RoomSocketImpl::workersToSpare() const {
    return inbox_->workersToSpare(visit_.claim);
}

void RoomSocketImpl::handBack(std::chrono::steady_clock::duration idle) {
    const int fd = sockfd();
    reset(POCO_INVALID_SOCKET);
    inbox_->park({fd, visit_, idle, std::nullopt, false});
}

void RoomSocketImpl::handBack(std::optional<std::chrono::steady_clock::duration> idle, HeldReply rest) {
    const int fd = sockfd();
    reset(POCO_INVALID_SOCKET);
    inbox_->park({fd, visit_, idle.value_or(Clock::duration::zero()), std::move(rest), !idle});
}

std::shared_ptr<ReplyBudget> RoomSocketImpl::replyBudget() const {
    return inbox_->replyBudget();
}

}  // namespace lumastra
