#include "core/KeyedLogThrottle.h"

#include "core/LogThrottle.h"

#include <algorithm>
#include <utility>

namespace lumastra {

KeyedLogThrottle::KeyedLogThrottle(Clock::duration window, std::size_t capacity,
                                   std::function<Clock::time_point()> now)
    : window_(window), capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {}

std::optional<std::string> KeyedLogThrottle::admit(const std::string& key, const std::string& text) {
    const Clock::time_point now = now_();
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) makeRoom(now);
        entries_.emplace(key, Entry{now, 0});
        return text;
    }
    Entry& entry = found->second;
    if (now - entry.last < window_) {
        ++entry.held;
        return std::nullopt;
    }
    entry.last = now;
    return withHeldCount(text, std::exchange(entry.held, 0));
}

std::size_t KeyedLogThrottle::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void KeyedLogThrottle::makeRoom(Clock::time_point now) {
    std::erase_if(entries_, [&](const auto& item) {
        return item.second.held == 0 && now - item.second.last >= window_;
    });
    if (entries_.size() < capacity_) return;
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
    });
    entries_.erase(oldest);
}

}  // namespace lumastra
