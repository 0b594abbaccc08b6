/*
 * Fans each published text out to one bounded queue per subscriber, which its reader drains with
 * pop. The bus mutex guards the set of subscribers and each queue has its own, so a reader that
 * falls behind loses its oldest texts instead of holding up the publisher. Closing a queue wakes
 * its waiting readers.
 */
#include "core/EventBus.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace lumastra {

void EventBus::Sub::push(std::string text) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        if (texts_.size() >= kMaxQueued) texts_.pop_front();
        texts_.push_back(std::move(text));
    }
    wake_.notify_one();
}

std::optional<std::string> EventBus::Sub::pop(std::chrono::milliseconds timeout) {
    // At most the longest 32-bit time-out (about 24 days): a longer one would run the deadline past
    // the clock's range.
    constexpr std::chrono::milliseconds kLongest(std::numeric_limits<int32_t>::max());
    const auto deadline =
        std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::milliseconds(0), kLongest);
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, deadline, [this] { return !texts_.empty() || closed_; });
    // Checked before closed_, so texts queued before the close are still handed out; only then
    // does nullopt report the end.
    if (!texts_.empty()) {
        std::string text = std::move(texts_.front());
        texts_.pop_front();
        return text;
    }
    if (closed_) return std::nullopt;
    return std::string();
}

void EventBus::Sub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake_.notify_all();
}

std::shared_ptr<EventBus::Sub> EventBus::subscribe() {
    std::lock_guard lock(mutex_);
    if (subs_.size() >= kMaxSubscribers) return nullptr;
    auto sub = std::make_shared<Sub>();
    subs_.insert(sub);
    count_.store(subs_.size(), std::memory_order_relaxed);
    return sub;
}

void EventBus::unsubscribe(std::shared_ptr<Sub> sub) {
    if (!sub) return;
    // Closed before the bus mutex is taken: the two locks are never held together.
    sub->close();
    std::lock_guard lock(mutex_);
    subs_.erase(sub);
    count_.store(subs_.size(), std::memory_order_relaxed);
}

void EventBus::publish(const std::string& text) {
    // Spares the lock when nobody listens; a subscriber joining at this very moment may miss the
    // text.
    if (count_.load(std::memory_order_relaxed) == 0) return;
    std::vector<std::shared_ptr<Sub>> targets;
    {
        std::lock_guard lock(mutex_);
        // The copied handles keep a queue alive if it is unsubscribed meanwhile; its push then
        // does nothing.
        targets.assign(subs_.begin(), subs_.end());
    }
    for (const auto& sub : targets)
        sub->push(text);
}

void EventBus::closeAll() {
    std::set<std::shared_ptr<Sub>> taken;
    {
        std::lock_guard lock(mutex_);
        // The bus stays usable: a later subscribe gets a fresh, open queue.
        taken.swap(subs_);
        count_.store(0, std::memory_order_relaxed);
    }
    for (const auto& sub : taken)
        sub->close();
}

}  // namespace lumastra
