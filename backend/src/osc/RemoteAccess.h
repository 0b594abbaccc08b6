#pragma once

// Which senders the OSC server listens to: this computer always, anyone else only when an allow
// rule matches its address. Refusals are not answered; they are counted and reported in the log
// at most once per 10 s.

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumastra {

// Whether a rule matches the whole address: letters compared without regard to case, "*" any run
// of characters (also none), "?" exactly one.
bool matchAllowRule(std::string_view rule, std::string_view address);

class RemoteAccess {
public:
    using Clock = std::chrono::steady_clock;

    // Seams with production defaults: the clock and the this-computer test.
    explicit RemoteAccess(std::function<Clock::time_point()> now = Clock::now,
                          std::function<bool(std::string_view)> isThisComputer = nullptr);
    RemoteAccess(const RemoteAccess&) = delete;
    RemoteAccess& operator=(const RemoteAccess&) = delete;

    // address: the sender's IP address as text (an IPv4-mapped IPv6 text counts as its IPv4
    // text); label opens the refusal report.
    bool isAllowed(const std::string& address, const std::string& label);
    // Replaces the rules (trimmed, blanks skipped). A list with one invalid rule admits this
    // computer only, with an error.
    void setRules(const std::vector<std::string>& rules);

    static constexpr std::chrono::seconds kCacheLifetime{60};
    static constexpr std::size_t kCacheLimit = 256;
    static constexpr std::chrono::seconds kReportInterval{10};

private:
    struct AllowCacheEntry {
        bool thisComputer = false;
        Clock::time_point expiry;
        std::list<std::string>::iterator use;  // its place in useOrder_
    };
    // The this-computer test's result for the address, from the cache while it is fresh.
    bool testThisComputer(const std::string& address, Clock::time_point now);

    const std::function<Clock::time_point()> now_;
    const std::function<bool(std::string_view)> isThisComputer_;
    std::mutex mutex_;
    std::vector<std::string> rules_;
    // Senders cycling through more addresses than the cache holds push out the addresses used
    // longest ago, one at a time: a controller that keeps sending keeps its entry.
    std::unordered_map<std::string, AllowCacheEntry> cache_;
    std::list<std::string> useOrder_;  // least recently used first
    Clock::time_point lastReport_;
    bool reported_ = false;
    uint32_t refusedCount_ = 0;
    Poco::Logger& logger_;
};

}  // namespace lumastra
