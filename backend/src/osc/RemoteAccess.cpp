/*
 * Decides by IP address whether a sender is heard. isAllowed tidies the address, asks
 * testThisComputer first and tries the rules only when that says no, so no rule list can shut out
 * this computer. One mutex guards the rules, the cache and the refusal counters. It stays held
 * while the injected clock and computer test run, so neither may call back into the same object.
 */
#include "osc/RemoteAccess.h"

#include "core/Logging.h"
#include "core/NetAddress.h"

#include <iterator>
#include <utility>

namespace lumastra {

namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool matchAllowRule(std::string_view rule, std::string_view address) {
    std::size_t r = 0, a = 0;
    std::size_t star = std::string_view::npos, starAddress = 0;
    while (a < address.size()) {
        if (r < rule.size() && (rule[r] == '?' || lower(rule[r]) == lower(address[a]))) {
            ++r;
            ++a;
        } else if (r < rule.size() && rule[r] == '*') {
            star = r++;
            starAddress = a;
        } else if (star != std::string_view::npos) {
            a = ++starAddress;
            r = star + 1;
        } else {
            return false;
        }
    }
    // The address is used up, so only stars, which can match nothing, may remain.
    while (r < rule.size() && rule[r] == '*')
        ++r;
    return r == rule.size();
}

RemoteAccess::RemoteAccess(std::function<Clock::time_point()> now,
                           std::function<bool(std::string_view)> isThisComputer)
    : now_(std::move(now)),
      isThisComputer_(isThisComputer
                          ? std::move(isThisComputer)
                          : [](std::string_view address) { return lumastra::isThisComputer(address); }),
      logger_(Poco::Logger::get("RemoteAccess")) {}

bool RemoteAccess::isAllowed(const std::string& rawAddress, const std::string& label) {
    const std::string address = stripMappedIpv4(rawAddress);
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();

    if (testThisComputer(address, now)) return true;
    for (const auto& rule : rules_) {
        if (matchAllowRule(rule, address)) return true;
    }

    ++refusedCount_;
    // Read again because the tests above take time. Refusals at 0, 3, 9 and 10 s give reports at 0
    // and 10 s, the second counting 3.
    const Clock::time_point reportTime = now_();
    if (!reported_ || reportTime - lastReport_ >= kReportInterval) {
        logger_.warning(label + ": refused " + safeLogText(address) + " -- not on the allow list (" +
                        std::to_string(refusedCount_) + " refused since the last report)");
        lastReport_ = reportTime;
        reported_ = true;
        refusedCount_ = 0;
    }
    return false;
}

bool RemoteAccess::testThisComputer(const std::string& address, Clock::time_point now) {
    auto cached = cache_.find(address);
    if (cached != cache_.end()) {
        useOrder_.splice(useOrder_.end(), useOrder_, cached->second.use);
        if (now < cached->second.expiry) return cached->second.thisComputer;
    } else {
        if (cache_.size() >= kCacheLimit) {
            // The map entry goes first: its key is read from the list node that pop_front
            // destroys.
            cache_.erase(useOrder_.front());
            useOrder_.pop_front();
        }
        useOrder_.push_back(address);
        cached = cache_.emplace(address, AllowCacheEntry{false, {}, std::prev(useOrder_.end())}).first;
    }
    cached->second.thisComputer = isThisComputer_(address);
    // A "no" is kept too, so an address newly given to this computer can go unrecognised for up to
    // 60 s.
    cached->second.expiry = now + kCacheLifetime;
    return cached->second.thisComputer;
}

void RemoteAccess::setRules(const std::vector<std::string>& rules) {
    std::vector<std::string> kept;
    bool valid = true;
    // Checked into a local list before locking, so isAllowed does not wait for the validation.
    for (const auto& rule : rules) {
        std::string trimmed = trimAllowRule(rule);
        if (trimmed.empty()) continue;
        if (!isValidAllowRule(trimmed)) {
            valid = false;
            break;
        }
        kept.push_back(std::move(trimmed));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid) {
        logger_.error("Remote allow list has a rule that cannot match -- admitting this computer only");
        rules_.clear();
        return;
    }
    rules_ = std::move(kept);
}

}  // namespace lumastra
