// Login attempts: lock-outs per client address after repeated failures, the limit of slow
// password checks at once, and the session made for an accepted password.

#include "web/UiAuth.h"
#include "web/UiAuthState.h"

#include "core/Logging.h"

#include <algorithm>

namespace lumastra {

namespace {

// Decrements the count of checks in progress however the check ends.
class CheckSlot {
public:
    explicit CheckSlot(std::atomic<int32_t>& count) : count_(count) {}
    ~CheckSlot() { --count_; }
    CheckSlot(const CheckSlot&) = delete;
    CheckSlot& operator=(const CheckSlot&) = delete;

private:
    std::atomic<int32_t>& count_;
};

// From this exponent on the doubling lock is past its cap.
constexpr int kMaxLockExponent = 6;
static_assert((int64_t{1} << kMaxLockExponent) >= LoginThrottle::kMaxLock.count());
static_assert(LoginThrottle::kFreeFailures >= 0);

// The lock after the given failure of a run, which is past the free ones: 1 s for the first
// failure that costs, doubling up to the cap.
constexpr std::chrono::seconds lockFor(int32_t failures) {
    const int exponent = std::min(failures - (LoginThrottle::kFreeFailures + 1), kMaxLockExponent);
    return std::min(std::chrono::seconds(int64_t{1} << exponent), LoginThrottle::kMaxLock);
}
// Evaluated by the compiler: a shift by a negative count would not compile.
static_assert(lockFor(LoginThrottle::kFreeFailures + 1) == std::chrono::seconds(1));
static_assert(lockFor(LoginThrottle::kFreeFailures + 1 + kMaxLockExponent) == LoginThrottle::kMaxLock);

// Addresses whose failure lines are throttled apart; beyond that the one quiet longest is forgotten
// once its held-back count is written.
constexpr std::size_t kFailureLogAddresses = 256;

}  // namespace

LoginThrottle::LoginThrottle(std::function<Clock::time_point()> now, Check check, Check recheck)
    : now_(std::move(now)),
      check_(std::move(check)),
      recheck_(std::move(recheck)),
      failureLog_(std::chrono::seconds(10), kFailureLogAddresses, now_) {}

bool LoginThrottle::stale(const Entry& entry, Clock::time_point now) const {
    return now - entry.lastFailure > kWindow;
}

std::size_t LoginThrottle::entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<int32_t> LoginThrottle::lockedOut(const std::string& clientAddress) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(clientAddress);
    if (found == entries_.end()) return std::nullopt;
    const Clock::time_point now = now_();
    if (stale(found->second, now)) {
        entries_.erase(found);
        return std::nullopt;
    }
    if (now >= found->second.lockedUntil) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(found->second.lockedUntil - now);
    return static_cast<int32_t>(left.count()) + 1;
}

LoginResult LoginThrottle::attempt(const std::string& clientAddress,
                                   const std::function<std::string()>& passwordSource,
                                   const std::string& logLabel, bool createSession) {
    LoginResult result;
    const auto locked = [&] {
        if (const auto retryAfter = lockedOut(clientAddress)) {
            result.status = LoginResult::LockedOut;
            result.retryAfter = *retryAfter;
            return true;
        }
        return false;
    };
    if (locked()) return result;

    const std::string candidate = passwordSource();
    // Reading the password may have taken as long as the client liked.
    if (locked()) return result;
    const int32_t generation = passwordGeneration();

    bool accepted = recheck_(candidate);
    if (!accepted) {
        if (checksInProgress_.fetch_add(1) >= kMaxChecksAtOnce) {
            --checksInProgress_;
            result.status = LoginResult::Busy;
            return result;
        }
        CheckSlot slot(checksInProgress_);
        accepted = check_(candidate);
    }

    if (!accepted) {
        recordFailure(clientAddress);
        for (const std::string& line :
             failureLog_.admit(clientAddress, "failed UI login from " + safeLogText(clientAddress) + logLabel))
            uiauth::logger().warning(line);
        return result;
    }

    {
        std::lock_guard lock(mutex_);
        entries_.erase(clientAddress);
    }
    result.status = LoginResult::Ok;
    if (createSession) {
        result.token = lumastra::createSession(generation);
        if (result.token.empty()) result.status = LoginResult::NoSession;
    }
    return result;
}

void LoginThrottle::recordFailure(const std::string& clientAddress) {
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    if (entries_.size() > kSweepAbove) {
        std::erase_if(entries_, [&](const auto& item) { return stale(item.second, now); });
    }
    Entry& entry = entries_[clientAddress];
    if (stale(entry, now)) entry.failures = 0;
    entry.lastFailure = now;
    ++entry.failures;
    if (entry.failures > kFreeFailures) entry.lockedUntil = now + lockFor(entry.failures);
}

void LoginThrottle::writeHeldBackFailures() {
    for (const std::string& line : failureLog_.flush())
        uiauth::logger().warning(line);
}

LoginThrottle& processLoginThrottle() {
    static LoginThrottle throttle;
    return throttle;
}

LoginResult attemptLogin(const std::string& clientAddress, const std::function<std::string()>& passwordSource,
                         const std::string& logLabel, bool createSession) {
    return processLoginThrottle().attempt(clientAddress, passwordSource, logLabel, createSession);
}

}  // namespace lumastra
