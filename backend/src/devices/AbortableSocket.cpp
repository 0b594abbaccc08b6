/*
 * Turns the blocking connect and receive of a stream socket into loops of short polls, so that the
 * waiting thread can notice between two polls that the owner's flag went false. connect leaves its
 * loop on the first socket event and then asks the socket whether the attempt worked. receiveBytes
 * leaves its loop when data or an error is ready and lets the base class do the read. Both report
 * a stop with AttemptAborted, a type of its own, so that callers can tell it from network trouble.
 */
#include "devices/AbortableSocket.h"

#include <Poco/Net/NetException.h>

#include <algorithm>
#include <chrono>
#include <typeinfo>

namespace lumastra {

namespace {

constexpr std::chrono::microseconds kSlice{100'000};

}  // namespace

AttemptAborted::AttemptAborted() : Poco::Exception("connection attempt aborted", 0) {}

const char* AttemptAborted::name() const noexcept {
    return "Connection attempt aborted";
}

const char* AttemptAborted::className() const noexcept {
    return "lumastra::AttemptAborted";
}

Poco::Exception* AttemptAborted::clone() const {
    return new AttemptAborted(*this);
}

void AttemptAborted::rethrow() const {
    // Throwing from this override keeps the dynamic type. The inherited one would throw a plain
    // Poco::Exception, which a handler for AttemptAborted does not catch.
    throw *this;
}

AbortableAttemptSocketImpl::AbortableAttemptSocketImpl(const std::atomic<bool>* ownerRunning,
                                                       std::function<Clock::time_point()> clock)
    : ownerRunning_(ownerRunning), clock_(std::move(clock)) {}

void AbortableAttemptSocketImpl::connect(const Poco::Net::SocketAddress& address,
                                         const Poco::Timespan& timeout) {
    try {
        connectNB(address);
        const auto deadline = now() + std::chrono::microseconds(timeout.totalMicroseconds());
        for (;;) {
            // The stop is looked at before the deadline, so it wins when both are due.
            if (ownerStopped()) throw AttemptAborted();
            const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now());
            if (remaining.count() < 1) {
                throw Poco::TimeoutException("connect timed out", address.toString());
            }
            // A time-out of 250 ms is waited as 100, 100 and about 50 ms.
            const auto slice = std::min(remaining, kSlice);
            if (poll(Poco::Timespan(slice.count()), SELECT_READ | SELECT_WRITE | SELECT_ERROR)) break;
        }
        // A refused connection also ends the poll, so only the socket error tells success from
        // failure.
        if (const int err = socketError(); err != 0) error(err, address.toString());
        setBlocking(true);
    } catch (...) {
        // The socket may have been made non-blocking by the attempt; put it back before going on.
        try {
            if (initialized()) setBlocking(true);
        } catch (...) {
        }
        throw;
    }
}

int AbortableAttemptSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    const Poco::Timespan timeout = getReceiveTimeout();
    if (abortable.load() || timeout.totalMicroseconds() > 0) {
        const auto start = now();
        for (;;) {
            if (abortable.load() && ownerStopped()) throw AttemptAborted();
            // With no receive time-out the slice stays at 100 ms and the loop ends only on data, a
            // socket error or a stop.
            auto slice = kSlice;
            if (timeout.totalMicroseconds() > 0) {
                const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(
                    start + std::chrono::microseconds(timeout.totalMicroseconds()) - now());
                if (remaining.count() <= 0) {
                    // Bytes that came with the time-out's end still count.
                    if (poll(Poco::Timespan(0), SELECT_READ | SELECT_ERROR)) break;
                    throw Poco::TimeoutException();
                }
                slice = std::min(remaining, kSlice);
            }
            if (poll(Poco::Timespan(slice.count()), SELECT_READ | SELECT_ERROR)) break;
        }
    }
    return StreamSocketImpl::receiveBytes(buffer, length, flags);
}

}  // namespace lumastra
