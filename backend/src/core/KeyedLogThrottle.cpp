/*
 * Decides per key which log lines may be written now and returns them to the caller, which does
 * the writing. admit first collects the overdue reports of other keys, then either holds its own
 * text back or appends it; flush collects whatever is still held. Both take the mutex before
 * calling reportHeld or makeRoom, which change the entries without locking.
 */
#include "core/KeyedLogThrottle.h"

#include "core/LogThrottle.h"

#include <algorithm>
#include <utility>

namespace lumastra {

KeyedLogThrottle::KeyedLogThrottle(Clock::duration window, std::size_t capacity,
                                   std::function<Clock::time_point()> now)
    : window_(window), capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {}

std::vector<std::string> KeyedLogThrottle::admit(const std::string& key, const std::string& text) {
    const Clock::time_point now = now_();
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mutex_);
    // The key itself is left out: its held-back count goes out with its new text below, not as a
    // separate report.
    reportHeld(now, &key, false, lines);
    auto found = entries_.find(key);
    if (found == entries_.end()) {
        if (entries_.size() >= capacity_) makeRoom(now, lines);
        entries_.emplace(key, Entry{now, 0, {}});
        lines.push_back(text);
        return lines;
    }
    Entry& entry = found->second;
    if (now - entry.last < window_) {
        ++entry.held;
        entry.lastHeld = text;
        return lines;
    }
    entry.last = now;
    entry.lastHeld.clear();
    // The count restarts at zero as it is handed over: after three held-back lines, this text
    // carries 3.
    lines.push_back(withHeldCount(text, std::exchange(entry.held, 0)));
    return lines;
}

std::vector<std::string> KeyedLogThrottle::flush() {
    const Clock::time_point now = now_();
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> lock(mutex_);
    reportHeld(now, nullptr, true, lines);
    return lines;
}

void KeyedLogThrottle::reportHeld(Clock::time_point now, const std::string* except, bool all,
                                  std::vector<std::string>& lines) {
    for (auto& [key, entry] : entries_) {
        // The line shown is itself one of those held, hence the minus one: with 4 held, it stands
        // for 3 more.
        if (entry.held == 0 || (!all && now - entry.last < window_) || (except && key == *except)) continue;
        // Its last held-back line stands for them all.
        lines.push_back(withHeldCount(entry.lastHeld, entry.held - 1));
        entry.last = now;
        entry.held = 0;
        entry.lastHeld.clear();
    }
}

std::size_t KeyedLogThrottle::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

void KeyedLogThrottle::makeRoom(Clock::time_point now, std::vector<std::string>& lines) {
    std::erase_if(entries_, [&](const auto& item) {
        return item.second.held == 0 && now - item.second.last >= window_;
    });
    // Still full, so a key goes even if its window is open. The capacity is at least 1, so the map
    // has an oldest entry to find.
    if (entries_.size() < capacity_) return;
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.last < b.second.last;
    });
    // Its held-back lines were never written: the last of them stands for them all.
    if (oldest->second.held > 0)
        lines.push_back(withHeldCount(oldest->second.lastHeld, oldest->second.held - 1));
    entries_.erase(oldest);
}

}  // namespace lumastra
