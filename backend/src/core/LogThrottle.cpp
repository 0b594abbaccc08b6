/*
 * Passes or counts each log text under one lock, so two threads cannot both get a line into the
 * same window.
 */
#include "core/LogThrottle.h"

#include <utility>

namespace lumastra {

LogThrottle::LogThrottle(Clock::duration window, std::function<Clock::time_point()> now)
    : window_(window), now_(std::move(now)) {}

std::optional<std::string> LogThrottle::admit(const std::string& text) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ && now - *last_ < window_) {
        ++held_;
        return std::nullopt;
    }
    // Only an admitted line restarts the window, so a steady flood cannot keep itself silenced.
    last_ = now;
    return withHeldCount(text, std::exchange(held_, 0));
}

std::string withHeldCount(const std::string& text, uint64_t held) {
    if (held == 0) return text;
    return text + " (" + std::to_string(held) + " more since the last report)";
}

}  // namespace lumastra
