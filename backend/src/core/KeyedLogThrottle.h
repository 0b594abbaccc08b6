#pragma once

// The log gate of LogThrottle kept apart per key (a client address): a flood from one key neither
// hides the lines of another nor has its count reported under another key's name. Each key gets
// at most one line per window; the lines held back are counted for that key alone, and its next
// line let through tells how many there were. A key that holds lines back when its window is over
// has them reported with the next line of any key (or by flush, at stop), so that every line is
// told of once, whether or not its own key ever writes again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumastra {

class KeyedLogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // At most `capacity` keys are kept. A new key beyond that first drops the keys with nothing
    // held back whose window is over (they would let their next line through anyway), then the
    // key that reported longest ago; when that one holds lines back, its last held-back line is
    // written with their count as it goes, so that no count is lost.
    explicit KeyedLogThrottle(Clock::duration window = std::chrono::seconds(10), std::size_t capacity = 256,
                              std::function<Clock::time_point()> now = Clock::now);

    // The lines to write now, in order: the reports of other keys whose window is over with lines
    // held back (each key's last held-back line, ending with " (<n> more since the last report)"
    // when it stands for more than itself; that key's window starts again); then, when the key's
    // own window is still open, nothing more (the line is counted); otherwise the report of the
    // key it pushed out, if that key held lines back, and the line, ending with the count of its
    // own held-back ones.
    std::vector<std::string> admit(const std::string& key, const std::string& text);
    // The reports of every key that holds lines back, whatever its window (at stop).
    std::vector<std::string> flush();

    std::size_t keys() const;

private:
    struct Entry {
        Clock::time_point last;
        uint64_t held = 0;
        std::string lastHeld;  // the latest line held back, while held is not 0
    };
    // Appends the report of a key pushed out with lines held back.
    void makeRoom(Clock::time_point now, std::vector<std::string>& lines);
    // Appends the report of each key but `except` that holds lines back and whose window is over
    // (every one with `all`), and starts its window again.
    void reportHeld(Clock::time_point now, const std::string* except, bool all,
                    std::vector<std::string>& lines);

    const Clock::duration window_;
    const std::size_t capacity_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

}  // namespace lumastra
