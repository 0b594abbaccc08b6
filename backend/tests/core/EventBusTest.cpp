#include "core/EventBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;

// Polls cond until it holds or a generous deadline passes.
template <class Cond>
bool eventually(Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(EventBus, AtMostSixteenSubscribers) {
    EventBus bus;
    std::vector<std::shared_ptr<EventBus::Sub>> subs;
    for (int i = 0; i < 16; ++i) {
        subs.push_back(bus.subscribe());
        ASSERT_TRUE(subs.back());
        EXPECT_EQ(bus.subscriberCount(), static_cast<std::size_t>(i + 1));
    }
    EXPECT_FALSE(bus.subscribe());
    EXPECT_EQ(bus.subscriberCount(), 16u);

    bus.unsubscribe(subs[3]);
    EXPECT_EQ(bus.subscriberCount(), 15u);
    // The removed queue is closed: it ends at once and gets nothing more.
    bus.publish("{\"n\":1}");
    EXPECT_EQ(subs[3]->pop(0ms), std::nullopt);
    EXPECT_EQ(subs[4]->pop(0ms), "{\"n\":1}");

    auto again = bus.subscribe();
    ASSERT_TRUE(again);
    EXPECT_EQ(bus.subscriberCount(), 16u);
    EXPECT_FALSE(bus.subscribe());
}

TEST(EventBus, FullQueueDropsItsOldestText) {
    EventBus bus;
    auto slow = bus.subscribe();
    auto other = bus.subscribe();
    for (int i = 1; i <= 301; ++i)
        bus.publish(std::to_string(i));
    for (int i = 2; i <= 301; ++i)
        ASSERT_EQ(slow->pop(0ms), std::to_string(i));
    // Drained: the time-out gives an empty text, not the end.
    EXPECT_EQ(slow->pop(20ms), std::string());
    // Every queue is bounded on its own.
    EXPECT_EQ(other->pop(0ms), "2");
}

// What a pop on another thread gives without anything pushed meanwhile; nothing when it is still
// waiting after a generous deadline (a push then releases a reader of an open queue; one of a
// closed queue that never returns is left to the test runner's time limit).
std::optional<std::optional<std::string>> popAlone(EventBus::Sub& sub, std::chrono::milliseconds timeout) {
    std::optional<std::string> got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        got = sub.pop(timeout);
        done = true;
    });
    const bool returned = eventually([&] { return done.load(); });
    if (!returned) sub.push("{\"release\":true}");
    reader.join();
    if (!returned) return std::nullopt;
    return got;
}

TEST(EventBus, PopReportsTimeOutAndEndApart) {
    EventBus::Sub sub;
    // No time-out to wait: an empty text, without a push to end a wait.
    for (const auto timeout : {0ms, -5ms}) {
        SCOPED_TRACE(timeout.count());
        EXPECT_EQ(popAlone(sub, timeout), std::optional<std::optional<std::string>>(std::string()));
    }
    sub.push("{\"a\":1}");
    sub.push("{\"b\":2}");
    sub.close();
    sub.push("{\"late\":3}");  // dropped: the queue is closed
    EXPECT_EQ(sub.pop(0ms), "{\"a\":1}");
    EXPECT_EQ(sub.pop(0ms), "{\"b\":2}");
    // Closed and empty: the end comes at once, not after the time-out, which here is endless.
    EXPECT_EQ(popAlone(sub, std::chrono::milliseconds::max()),
              std::optional<std::optional<std::string>>(std::optional<std::string>()));
}

TEST(EventBus, PublishWithoutSubscribersAndAfterCloseAllGoesNowhere) {
    EventBus bus;
    bus.publish("{}");  // nobody listens
    auto a = bus.subscribe();
    auto b = bus.subscribe();
    EXPECT_EQ(a->pop(0ms), std::string()) << "a text published before subscribing arrived";

    bus.closeAll();
    EXPECT_EQ(bus.subscriberCount(), 0u);
    bus.publish("{\"after\":1}");
    EXPECT_EQ(a->pop(0ms), std::nullopt);
    EXPECT_EQ(b->pop(0ms), std::nullopt);

    // Handles already removed, and empty handles, change nothing.
    auto c = bus.subscribe();
    bus.unsubscribe(a);
    bus.unsubscribe(nullptr);
    EXPECT_EQ(bus.subscriberCount(), 1u);
    bus.publish("{\"c\":1}");
    EXPECT_EQ(c->pop(0ms), "{\"c\":1}");
}

TEST(EventBus, WaitingReaderWakesForAText) {
    // The longest time-out a caller can give must wait too, not run over into the past.
    for (const auto timeout : {std::chrono::milliseconds(60s), std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        EventBus bus;
        auto sub = bus.subscribe();
        std::optional<std::string> got;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::thread reader([&] {
            started = true;
            got = sub->pop(timeout);
            done = true;
        });
        ASSERT_TRUE(eventually([&] { return started.load(); }));
        // Gives the reader time to wait; a reader that returned at once shows by an empty text.
        std::this_thread::sleep_for(20ms);
        bus.publish("{\"wake\":true}");
        ASSERT_TRUE(eventually([&] { return done.load(); }));
        reader.join();
        EXPECT_EQ(got, "{\"wake\":true}");
    }
}

TEST(EventBus, CloseWakesEveryWaitingReader) {
    // closeAll for some readers, unsubscribe and a direct close for the others.
    EventBus bus;
    std::vector<std::shared_ptr<EventBus::Sub>> subs;
    for (int i = 0; i < 6; ++i)
        subs.push_back(bus.subscribe());
    std::atomic<int> ended{0};
    std::atomic<int> waiting{0};
    std::vector<std::thread> readers;
    for (auto& sub : subs) {
        readers.emplace_back([&ended, &waiting, sub] {
            ++waiting;
            if (sub->pop(60s) == std::nullopt) ++ended;
        });
    }
    ASSERT_TRUE(eventually([&] { return waiting.load() == 6; }));
    bus.unsubscribe(subs[0]);
    subs[1]->close();
    ASSERT_TRUE(eventually([&] { return ended.load() == 2; }));
    bus.closeAll();
    ASSERT_TRUE(eventually([&] { return ended.load() == 6; }));
    for (auto& t : readers)
        t.join();
}

TEST(EventBus, EachReaderSeesEachProducersTextsInOrder) {
    EventBus bus;
    constexpr int kReaders = 4;
    constexpr int kProducers = 3;
    constexpr int kTexts = 2000;
    std::vector<std::shared_ptr<EventBus::Sub>> subs;
    for (int i = 0; i < kReaders; ++i)
        subs.push_back(bus.subscribe());

    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, sub = subs[r]] {
            std::vector<int> last(kProducers, -1);
            std::string previous;
            for (;;) {
                auto text = sub->pop(60s);
                if (!text) break;  // closed and drained
                if (text->empty()) continue;
                previous = *text;
                if (*text == "end") continue;
                const int producer = (*text)[0] - '0';
                const int n = std::stoi(text->substr(2));
                // Drops are allowed for a slow reader, reordering is not.
                if (n <= last[producer]) ++faults;
                last[producer] = n;
            }
            // The last text published is never dropped: nothing came after it.
            if (previous != "end") ++faults;
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&bus, p] {
            for (int i = 0; i < kTexts; ++i)
                bus.publish(std::to_string(p) + ":" + std::to_string(i));
        });
    }
    for (auto& t : producers)
        t.join();
    bus.publish("end");
    bus.closeAll();
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(faults.load(), 0);
}

TEST(EventBus, SubscribersComingAndGoingDuringPublishing) {
    EventBus bus;
    std::atomic<bool> stop{false};
    std::atomic<int> overLimit{0};
    std::thread producer([&] {
        int i = 0;
        while (!stop) {
            bus.publish("{\"i\":" + std::to_string(i++) + "}");
            if (bus.subscriberCount() > EventBus::kMaxSubscribers) ++overLimit;
        }
    });
    std::vector<std::thread> churn;
    for (int t = 0; t < 6; ++t) {
        churn.emplace_back([&] {
            for (int round = 0; round < 300; ++round) {
                auto sub = bus.subscribe();
                if (!sub) continue;
                sub->pop(0ms);
                bus.unsubscribe(sub);
            }
        });
    }
    for (auto& t : churn)
        t.join();
    stop = true;
    producer.join();
    EXPECT_EQ(overLimit.load(), 0);
    EXPECT_EQ(bus.subscriberCount(), 0u);
    EXPECT_TRUE(bus.subscribe());
}

}  // namespace
}  // namespace lumastra
