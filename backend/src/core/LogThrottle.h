#pragma once

// A gate for log lines that outside input can cause at a rate it chooses (bad request targets,
// malformed frames from a peer, OSC warnings): at most one line per window; the lines within
// the window are only counted, and the next line let through tells how many were held back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace lumastra {

// The line let through after `held` held-back ones: the text, and how many there were.
std::string withHeldCount(const std::string& text, uint64_t held);

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LogThrottle(Clock::duration window = std::chrono::seconds(10),
                         std::function<Clock::time_point()> now = Clock::now);

    // The line to write now, or nothing when the window is still open (the line is counted).
    // A line let through after held-back ones ends with " (<n> more since the last report)".
    std::optional<std::string> admit(const std::string& text);

private:
    const Clock::duration window_;
    const std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
    uint64_t held_ = 0;
};

}  // namespace lumastra
