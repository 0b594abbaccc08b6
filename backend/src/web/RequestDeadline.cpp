/*
 * Keeps one request's arrival deadline: start notes the time and zeroes the byte count, received
 * adds to it, and left works out the remainder afresh.
 */
#include "web/RequestDeadline.h"

#include <utility>

namespace lumastra {

RequestDeadline::RequestDeadline(Clock::duration timeout, Now now) : timeout_(timeout), now_(std::move(now)) {}

void RequestDeadline::start() {
    if (timeout_ <= Clock::duration::zero()) return;
    start_ = now_();
    received_ = 0;
}

void RequestDeadline::finish() {
    start_.reset();
}

void RequestDeadline::received(std::size_t bytes) {
    received_ += bytes;
}

std::optional<RequestDeadline::Clock::duration> RequestDeadline::left() const {
    if (!start_) return std::nullopt;
    // Whole seconds only: 40000 bytes add 2 s, so a 15 s time-out becomes 17 s.
    const auto deadline =
        *start_ + timeout_ + std::chrono::seconds(static_cast<long long>(received_ / kBytesPerExtraSecond));
    // Negative once the deadline has passed.
    return deadline - now_();
}

std::string durationText(std::chrono::steady_clock::duration duration) {
    // Cuts off fractions of a millisecond, so 1000.4 ms gives "1 s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

}  // namespace lumastra
