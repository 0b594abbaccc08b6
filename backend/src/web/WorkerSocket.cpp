#include "web/WorkerSocket.h"

#include "core/NetAddress.h"
#include "web/IncomingRequest.h"
#include "web/WaitingRoom.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace lumastra {

int sendAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return EPIPE;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        pollfd out{fd, POLLOUT, 0};
        if (::poll(&out, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno;
    }
    return 0;
}

WorkerSocketImpl::WorkerSocketImpl(const Poco::Net::StreamSocket& accepted, Poco::Timespan requestTimeout,
                                   std::shared_ptr<LogThrottle> timeoutLog, Clock::duration keepWorkerWait,
                                   RequestDeadline::Now now)
    : StreamSocketImpl(accepted.impl()->sockfd()),
      accepted_(accepted),
      room_(dynamic_cast<RoomSocketImpl*>(accepted.impl())),
      owner_(std::this_thread::get_id()),
      keepWorkerWait_(keepWorkerWait),
      timeoutLog_(std::move(timeoutLog)),
      deadline_(std::chrono::microseconds(requestTimeout.totalMicroseconds()), std::move(now)) {}

WorkerSocketImpl::~WorkerSocketImpl() {
    // The base destructor closes a descriptor it still holds; this one belongs to accepted_.
    letGo();
}

void WorkerSocketImpl::close() {
    if (std::this_thread::get_id() != owner_) {
        abort();
        return;
    }
    if (sockfd() == POCO_INVALID_SOCKET) return;
    if (replyDropped_) {
        // Nothing of the reply is to wait for the client: what the system holds goes too.
        const linger now{1, 0};
        ::setsockopt(sockfd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        letGo();
        return;
    }
    // The connection goes back to the waiting room: nothing to close or drain.
    if (handBack_ && !closing_.load()) {
        letGo();
        return;
    }
    handBack_.reset();
    // On a connection from the room, the room finishes the reply and makes the lingering close:
    // no worker waits for the client to go.
    if (!closing_.load() && !timedOut_) {
        if (room_) {
            if (!held_) held_.emplace(room_->replyBudget());
            letGo();
            return;
        }
    }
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

void WorkerSocketImpl::shutdown() {
    if (std::this_thread::get_id() != owner_) {
        abort();
        return;
    }
    StreamSocketImpl::shutdown();
}

std::optional<WorkerSocketImpl::Clock::duration> WorkerSocketImpl::nextRequestInRoom() const {
    if (closing_.load()) return std::nullopt;
    return handBack_;
}

std::optional<HeldReply> WorkerSocketImpl::takeHeldReply() {
    if (closing_.load() || replyDropped_) return std::nullopt;
    return std::exchange(held_, std::nullopt);
}

bool WorkerSocketImpl::holdsReplies() const {
    if (draining_ || closing_.load()) return false;
    return room_ && !room_->visit().claim.stream;
}

int WorkerSocketImpl::sendBytes(const void* buffer, int length, int flags) {
    if (!holdsReplies() || length <= 0) return StreamSocketImpl::sendBytes(buffer, length, flags);
    std::string_view bytes(static_cast<const char*>(buffer), static_cast<std::size_t>(length));
    // Most replies go out whole at once.
    if (!held_ && !replyDropped_) {
        const ssize_t n = ::send(sockfd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == length) return length;
        if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    sendOrHold({bytes});
    return length;
}

int WorkerSocketImpl::sendBytes(const Poco::Net::SocketBufVec& buffers, int flags) {
    if (!holdsReplies()) return SocketImpl::sendBytes(buffers, flags);
    std::vector<std::string_view> pieces;
    for (const Poco::Net::SocketBuf& piece : buffers)
        pieces.emplace_back(static_cast<const char*>(piece.iov_base), piece.iov_len);
    return sendOrHold(pieces);
}

// Sends what the socket takes now and holds the rest; gives the whole length as sent.
int WorkerSocketImpl::sendOrHold(const std::vector<std::string_view>& pieces) {
    std::size_t total = 0;
    for (const std::string_view piece : pieces)
        total += piece.size();
    if (replyDropped_) throw Poco::Net::ConnectionAbortedException("reply dropped");
    std::size_t sent = 0;
    // Once bytes are held, everything after them is held too, in order.
    while (!held_ && sent < total) {
        std::vector<iovec> vectors;
        std::size_t skip = sent;
        for (const std::string_view piece : pieces) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            vectors.push_back({const_cast<char*>(piece.data() + skip), piece.size() - skip});
            skip = 0;
        }
        msghdr message{};
        message.msg_iov = vectors.data();
        message.msg_iovlen = vectors.size();
        const ssize_t n = ::sendmsg(sockfd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        error(n < 0 ? errno : EPIPE);
    }
    if (sent == total) return static_cast<int>(total);
    std::vector<std::string_view> rest;
    std::size_t skip = sent;
    for (const std::string_view piece : pieces) {
        if (skip >= piece.size()) {
            skip -= piece.size();
            continue;
        }
        rest.push_back(piece.substr(skip));
        skip = 0;
    }
    if (!held_) held_.emplace(room_->replyBudget());
    if (!held_->append(rest)) {
        // No worker waits for the client, and the budget has no room for the rest: the reply is
        // lost, and the library sees its connection fail.
        replyDropped_ = true;
        lastRequest_ = true;
        held_.reset();
        throw Poco::Net::ConnectionAbortedException("reply over the reply budget");
    }
    return static_cast<int>(total);
}

bool WorkerSocketImpl::poll(const Poco::Timespan& timeout, int mode) {
    if (!(mode & SELECT_READ)) return waitFor(timeout, mode);
    // The library asks for its next request like this (its first one too).
    if (lastRequest_) return false;
    if (!waitedOnce_ && room_ && !closing_.load()) {
        // The room hands over the first request whole.
        if (auto request = room_->takeRequest()) {
            waitedOnce_ = true;
            handed_ = std::move(request->first);
            handedAt_ = 0;
            nextHead_ = std::move(request->second);
            phase_ = Phase::Between;
            return true;
        }
    }
    if (waitedOnce_ && room_ && !closing_.load()) {
        // A client that has not taken its reply yet will not send its next request soon.
        if (held_) {
            handBack_ = std::chrono::microseconds(timeout.totalMicroseconds());
            return false;
        }
        // A client that sends its next request at once keeps its worker while workers are to
        // spare, unless the request would be served by other workers (a stream after a short
        // request or the reverse). A head still coming waits in the room like any other.
        if (keepWorkerWait_ > Clock::duration::zero() && room_->workersToSpare()) {
            const auto wait = std::min(
                timeout, Poco::Timespan(
                             std::chrono::duration_cast<std::chrono::microseconds>(keepWorkerWait_).count()));
            if (waitFor(wait, SELECT_READ)) {
                auto head = peekHead(false);
                if (head && head->verdict != HeadCheck::Verdict::Incomplete &&
                    head->stream == room_->visit().claim.stream && wholeRequestWaits(*head)) {
                    nextHead_ = std::move(head);
                    phase_ = Phase::Between;
                    return true;
                }
            }
        }
        handBack_ = std::chrono::microseconds(timeout.totalMicroseconds());
        return false;
    }
    waitedOnce_ = true;
    const bool ready = waitFor(timeout, mode);
    if (ready) phase_ = Phase::Between;
    return ready;
}

std::optional<HeadCheck> WorkerSocketImpl::peekHead(bool wait) {
    if (peek_.empty()) peek_.resize(kMaxRequestHead);
    for (;;) {
        const ssize_t n = ::recv(sockfd(), peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
            if (!wait) return HeadCheck{};
            waitForData();
            continue;
        }
        HeadCheck check = checkRequestHead(std::string_view(peek_.data(), static_cast<std::size_t>(n)));
        if (check.verdict != HeadCheck::Verdict::Incomplete || !wait) return check;
        // The rest of the head is still coming; the deadline bounds how long.
        waitForData();
        if (const auto left = deadline_.left(); !left || *left > kHeadRecheckPause)
            std::this_thread::sleep_for(kHeadRecheckPause);
    }
}

bool WorkerSocketImpl::wholeRequestWaits(const HeadCheck& head) {
    if (head.verdict == HeadCheck::Verdict::Refuse || head.body == HeadCheck::Body::None) return true;
    // Where a chunked body ends is only known by following it: the room does that.
    if (head.body != HeadCheck::Body::Length || head.length > kMaxBodyInRoom) return false;
    int queued = 0;
    if (::ioctl(sockfd(), FIONREAD, &queued) != 0 || queued < 0) return false;
    return static_cast<std::uint64_t>(queued) >= head.headLength + head.length;
}

bool WorkerSocketImpl::startRequest() {
    deadline_.start();
    phase_ = Phase::Head;
    std::optional<HeadCheck> head = std::exchange(nextHead_, std::nullopt);
    if (!head || head->verdict == HeadCheck::Verdict::Incomplete) head = peekHead(true);
    if (!head) {  // the client closed or the connection failed before a request
        phase_ = Phase::Done;
        lastRequest_ = true;
        return false;
    }
    if (head->verdict == HeadCheck::Verdict::Refuse) {
        // The library never sees this request: it reads an end instead and closes the connection
        // with a lingering close, which reads the refused request away.
        if (holdsReplies()) {
            try {
                sendOrHold({head->refusal});
            } catch (const Poco::Exception&) {
                // The client has gone, or the budget had no room: the connection ends all the same.
            }
        } else {
            sendFixedReply(sockfd(), head->refusal, kRefusalPatience);
        }
        phase_ = Phase::Done;
        lastRequest_ = true;
        deadline_.finish();
        return false;
    }
    if (!handed_.empty()) {
        // Whole already: nothing of it is waited for.
        deadline_.finish();
        return true;
    }
    headLeft_ = head->headLength;
    bodyLeft_ = head->body == HeadCheck::Body::Length ? head->length : 0;
    chunked_.reset();
    if (head->body == HeadCheck::Body::Chunked) chunked_.emplace();
    return true;
}

void WorkerSocketImpl::waitForData() {
    const auto left = deadline_.left();
    if (!left) {
        if (!waitFor(
                receiveTimeout().totalMicroseconds() > 0 ? receiveTimeout() : Poco::Timespan(1, 0, 0, 0, 0),
                SELECT_READ))
            throw Poco::TimeoutException("no data");
        return;
    }
    // The socket's own receive time-out still bounds each silence.
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(*left).count();
    const auto silence = receiveTimeout().totalMicroseconds();
    if (silence > 0) wait = std::min<long long>(wait, silence);
    if (wait > 0 && waitFor(Poco::Timespan(wait), SELECT_READ)) return;
    if (!closing_.load() && !timedOut_) {
        timedOut_ = true;
        std::string peer = "?";
        try {
            peer = stripMappedIpv4(peerAddress().host().toString());
        } catch (const Poco::Exception&) {
        }
        if (timeoutLog_) {
            if (auto line = timeoutLog_->admit("HTTP connection from " + peer +
                                               " closed: request not complete within " +
                                               durationText(deadline_.timeout())))
                Poco::Logger::get("HttpServer").warning(*line);
        }
    }
    throw Poco::TimeoutException(*left <= Clock::duration::zero() ? "request not complete in time"
                                                                  : "no data");
}

void WorkerSocketImpl::readPart(std::size_t n) {
    deadline_.received(n);
    if (phase_ == Phase::Head) {
        headLeft_ -= std::min(headLeft_, n);
        if (headLeft_ > 0) return;
        phase_ = (bodyLeft_ > 0 || chunked_) ? Phase::Body : Phase::Done;
    } else if (phase_ == Phase::Body) {
        if (chunked_) {
            if (!chunked_->done()) return;
        } else {
            bodyLeft_ -= std::min<std::uint64_t>(bodyLeft_, n);
            if (bodyLeft_ > 0) return;
        }
        phase_ = Phase::Done;
    }
    if (phase_ == Phase::Done) deadline_.finish();
}

int WorkerSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    if (draining_) return StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (phase_ == Phase::Between && !startRequest()) return 0;
    // The request is in: the library gets an end, never the next request's bytes.
    if (phase_ == Phase::Done || length <= 0) return 0;
    if (handedAt_ < handed_.size()) {
        const std::size_t n = std::min(static_cast<std::size_t>(length), handed_.size() - handedAt_);
        std::memcpy(buffer, handed_.data() + handedAt_, n);
        handedAt_ += n;
        if (handedAt_ == handed_.size()) {
            phase_ = Phase::Done;
            handed_.clear();
            handedAt_ = 0;
        }
        return static_cast<int>(n);
    }

    std::size_t allowed = static_cast<std::size_t>(length);
    if (!chunked_ || phase_ == Phase::Head) {
        allowed = phase_ == Phase::Head
                      ? std::min(allowed, headLeft_)
                      : static_cast<std::size_t>(std::min<std::uint64_t>(allowed, bodyLeft_));
        // Bytes already there are taken without a wait, unless the request's time is up.
        if (const auto left = deadline_.left(); !left || *left > Clock::duration::zero()) {
            const ssize_t n = ::recv(sockfd(), buffer, allowed, MSG_DONTWAIT);
            if (n > 0) readPart(static_cast<std::size_t>(n));
            if (n >= 0) return static_cast<int>(n);
        }
    }
    waitForData();
    if (phase_ == Phase::Head) {
        allowed = std::min(allowed, headLeft_);
    } else if (chunked_) {
        const ssize_t seen = ::recv(sockfd(), buffer, allowed, MSG_PEEK | MSG_DONTWAIT);
        if (seen <= 0) return StreamSocketImpl::receiveBytes(buffer, length, flags);
        const std::size_t part =
            chunked_->feed(std::string_view(static_cast<char*>(buffer), static_cast<std::size_t>(seen)));
        // A malformed body is handed over only up to where it went wrong: the library fails on
        // the end it meets there, and where a next request would begin is unknown.
        if (chunked_->failed()) lastRequest_ = true;
        allowed = part;
        if (allowed == 0) {
            phase_ = Phase::Done;
            deadline_.finish();
            return 0;
        }
    } else {
        allowed = static_cast<std::size_t>(std::min<std::uint64_t>(allowed, bodyLeft_));
    }
    const int n = StreamSocketImpl::receiveBytes(buffer, static_cast<int>(allowed), flags);
    if (n > 0) readPart(static_cast<std::size_t>(n));
    return n;
}

bool WorkerSocketImpl::waitFor(const Poco::Timespan& timeout, int mode) {
    const Poco::Timespan oneDay(1, 0, 0, 0, 0);
    const auto limit = std::chrono::microseconds(std::min(timeout, oneDay).totalMicroseconds());
    const auto deadline = Clock::now() + limit;
    while (!closing_.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        const auto slice =
            std::clamp(left, std::chrono::microseconds(0), std::chrono::microseconds(kAbortCheckSlice));
        // poll(2) on the descriptor itself: the library's poll makes an epoll set per call.
        pollfd wanted{sockfd(), 0, 0};
        if (mode & SELECT_READ) wanted.events |= POLLIN;
        if (mode & SELECT_WRITE) wanted.events |= POLLOUT;
        if (mode & SELECT_ERROR) wanted.events |= POLLPRI;
        const int ready =
            ::poll(&wanted, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            if (closing_.load()) return false;
            error(errno);
        }
        if (Clock::now() >= deadline) return false;
    }
    return false;
}

int WorkerSocketImpl::lingerDrain() {
    // The drain has bounds of its own.
    draining_ = true;
    shutdownSend();
    setReceiveTimeout(Poco::Timespan(std::chrono::microseconds(kLingerSilence).count()));
    const auto start = Clock::now();
    std::size_t total = 0;
    int last = 0;
    char piece[8192];
    while (Clock::now() - start < kLingerTotal && total < kLingerMaxBytes) {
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

void WorkerSocketImpl::setReceiveTimeout(const Poco::Timespan& timeout) {
    StreamSocketImpl::setReceiveTimeout(timeout);
    receiveTimeout_ = timeout;
}

Poco::Net::SocketAddress WorkerSocketImpl::address() {
    if (!address_) address_ = StreamSocketImpl::address();
    return *address_;
}

Poco::Net::SocketAddress WorkerSocketImpl::peerAddress() {
    if (!peerAddress_) peerAddress_ = StreamSocketImpl::peerAddress();
    return *peerAddress_;
}

Poco::Timespan WorkerSocketImpl::receiveTimeout() {
    if (!receiveTimeout_) receiveTimeout_ = getReceiveTimeout();
    return *receiveTimeout_;
}

void WorkerSocketImpl::abort() {
    closing_.exchange(true);
    std::lock_guard lock(fdMutex_);
    const poco_socket_t fd = sockfd();
    // Shut down, never close: the owner thread may be inside a call on this descriptor number.
    if (fd != POCO_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
}

void WorkerSocketImpl::letGo() {
    std::lock_guard lock(fdMutex_);
    reset(POCO_INVALID_SOCKET);
}

}  // namespace lumastra
