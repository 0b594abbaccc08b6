#pragma once

// How long one request may take to arrive. A worker that serves a request must not wait on a
// client that sends it slowly: its head and body must arrive within the time-out counted from
// when the request began, plus one second for every 16 KiB received, so that a large upload on
// a slow link still gets through. Only the reading of a request is bounded by it: once the
// request is in, whoever reads the connection next starts without a deadline.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace lumastra {

class RequestDeadline {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    static constexpr std::size_t kBytesPerExtraSecond = 16384;

    // A time-out of zero or less: requests have no deadline.
    explicit RequestDeadline(Clock::duration timeout, Now now = Clock::now);

    // A request begins now.
    void start();
    // The request has been read whole; no deadline until the next one starts.
    void finish();
    void received(std::size_t bytes);
    // Time left for the request in progress; none while no request is read or without a time-out.
    std::optional<Clock::duration> left() const;
    Clock::duration timeout() const { return timeout_; }

private:
    const Clock::duration timeout_;
    const Now now_;
    std::optional<Clock::time_point> start_;
    std::size_t received_ = 0;
};

// "15 s", or "1500 ms" when not whole seconds: for log lines.
std::string durationText(std::chrono::steady_clock::duration duration);

}  // namespace lumastra
