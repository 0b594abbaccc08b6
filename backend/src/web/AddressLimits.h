#pragma once

// How many connections one address may hold open: every remote address except this computer's
// loopback has at most 32 (from accept to close, wherever they wait). Its share of the workers is
// WorkerShares'.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace lumastra {

class AddressLimits {
public:
    static constexpr int kDefaultLimit = 32;

    explicit AddressLimits(int limitPerAddress = kDefaultLimit);

    // Held by a counted connection for its whole life; gives its address's place back when it goes.
    class Slot {
    public:
        Slot(std::shared_ptr<AddressLimits> limits, std::string key);
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        const std::string& key() const { return key_; }

    private:
        std::shared_ptr<AddressLimits> limits_;
        std::string key_;
    };

    // A slot for one more connection from `key` (the address text; empty: not counted), or none
    // when the address has its limit already.
    static std::shared_ptr<Slot> take(const std::shared_ptr<AddressLimits>& limits, const std::string& key);
    // A copy of the count table: address text -> open connections (only addresses with some).
    std::map<std::string, int> openCounts() const;

private:
    void giveBack(const std::string& key);

    const int limit_;
    mutable std::mutex mutex_;
    std::map<std::string, int> counts_;
};

}  // namespace lumastra
