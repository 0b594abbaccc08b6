/*
 * Counts open connections per key under one mutex: take raises a count and hands out a Slot, whose
 * destructor lowers it again through the shared owner it keeps alive.
 */
#include "web/AddressLimits.h"

#include <algorithm>
#include <utility>

namespace lumastra {

AddressLimits::AddressLimits(int limitPerAddress) : limit_(std::max(1, limitPerAddress)) {}

AddressLimits::Slot::Slot(std::shared_ptr<AddressLimits> limits, std::string key)
    : limits_(std::move(limits)), key_(std::move(key)) {}

AddressLimits::Slot::~Slot() {
    if (limits_ && !key_.empty()) limits_->giveBack(key_);
}

std::shared_ptr<AddressLimits::Slot> AddressLimits::take(const std::shared_ptr<AddressLimits>& limits,
                                                         const std::string& key) {
    if (!key.empty()) {
        std::lock_guard lock(limits->mutex_);
        int& count = limits->counts_[key];
        // With a limit of 2, a third take finds 2 and gets null. The limit is at least 1, so a row
        // just created at zero is always raised.
        if (count >= limits->limit_) return nullptr;
        ++count;
    }
    return std::make_shared<Slot>(limits, key);
}

void AddressLimits::giveBack(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    if (it != counts_.end() && --it->second < 1) counts_.erase(it);
}

std::map<std::string, int> AddressLimits::openCounts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

}  // namespace lumastra
