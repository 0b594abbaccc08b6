#pragma once

// Connection attempts that the owner's stop can cut short: a TCP connect, an HTTP upgrade and the
// first exchange of a WebSocket protocol wait in slices of at most 100 ms and look at the owner's
// running flag between slices. The time-outs of those waits run on the owner's clock, so that a
// test that holds the clock still sees no time-out however slowly the machine runs.

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <atomic>
#include <chrono>
#include <functional>

namespace lumastra {

// Thrown when the owner's running flag turned false during an abortable connect or receive.
class AttemptAborted : public Poco::Exception {
public:
    AttemptAborted();
    AttemptAborted(const AttemptAborted& other) = default;
    AttemptAborted& operator=(const AttemptAborted& other) = default;
    ~AttemptAborted() noexcept override = default;

    const char* name() const noexcept override;
    const char* className() const noexcept override;
    Poco::Exception* clone() const override;
    void rethrow() const override;
};

// A stream socket implementation for one connection attempt. The owner makes one per attempt on the
// heap and hands it to a StreamSocket (which then owns it). The owners here keep `abortable` set
// for the whole connection, so that a stop also ends a wait inside a frame; once it is cleared,
// the owner's stop no longer ends a receive, but a receive time-out is still measured on the clock.
class AbortableAttemptSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;

    // `ownerRunning` may be null: the attempt is then never aborted. A null `clock` is the steady
    // clock.
    explicit AbortableAttemptSocketImpl(const std::atomic<bool>* ownerRunning,
                                        std::function<Clock::time_point()> clock = {});

    using Poco::Net::StreamSocketImpl::connect;
    using Poco::Net::StreamSocketImpl::receiveBytes;

    // Non-blocking connect, polled in slices; throws AttemptAborted, Poco::TimeoutException
    // ("connect timed out: <address>") or the network exception of the socket error. The socket is
    // back in blocking mode afterwards, whatever happened.
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;

    // Waits in slices until data arrives, the receive time-out passes on the clock
    // (Poco::TimeoutException) or, while `abortable` is set, the owner stops (AttemptAborted); then
    // the plain receive. Without `abortable` and without a receive time-out: the plain receive.
    int receiveBytes(void* buffer, int length, int flags = 0) override;

    std::atomic<bool> abortable{true};

private:
    bool ownerStopped() const { return ownerRunning_ && !ownerRunning_->load(); }
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

    const std::atomic<bool>* ownerRunning_;
    std::function<Clock::time_point()> clock_;
};

}  // namespace lumastra
