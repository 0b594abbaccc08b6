#pragma once

// Fan-out of event texts (one JSON object each) from their producers to the live event streams.
// A producer never waits for a reader; a slow reader loses its oldest texts.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace lumastra {

class EventBus {
public:
    static constexpr std::size_t kMaxSubscribers = 16;
    static constexpr std::size_t kMaxQueued = 300;

    // One reader's queue; shared by the bus and its reader.
    class Sub {
    public:
        Sub() = default;
        Sub(const Sub&) = delete;
        Sub& operator=(const Sub&) = delete;

        // Queues text for the reader; a closed queue drops it, a full one drops its oldest text.
        void push(std::string text);

        // Waits up to timeout (zero or less: not at all; at most 2^31-1 ms) for a text. Gives the oldest
        // queued text (a closed queue is drained first), no value at all when the queue is closed and empty
        // (the stream is over), or an empty text when the time ran out on an open, empty queue.
        std::optional<std::string> pop(std::chrono::milliseconds timeout);

        // Closes the queue for good and wakes every waiting reader; queued texts stay readable.
        void close();

    private:
        std::deque<std::string> texts_;
        std::mutex mutex_;
        std::condition_variable wake_;
        bool closed_ = false;
    };

    EventBus() = default;
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // A new open queue, or an empty handle when kMaxSubscribers readers exist.
    std::shared_ptr<Sub> subscribe();

    // Closes the queue and removes it from the bus; an empty or already removed handle changes nothing.
    void unsubscribe(std::shared_ptr<Sub> sub);

    // Pushes a copy of text into every queue; with no subscriber it costs one atomic read.
    void publish(const std::string& text);

    // Removes and closes every queue; every waiting reader wakes.
    void closeAll();

    // The number of queues, read without the lock.
    std::size_t subscriberCount() const { return count_.load(std::memory_order_relaxed); }

private:
    // Ordered by address, as the set's order is the delivery order.
    std::mutex mutex_;
    std::set<std::shared_ptr<Sub>> subs_;
    std::atomic<std::size_t> count_{0};
};

}  // namespace lumastra
