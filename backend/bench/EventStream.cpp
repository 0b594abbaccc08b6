// The delay from a publish on the event bus to its bytes on the sockets of 16 open event streams
// (and of one, as the baseline), with telemetry at the director's rate of 20 events a second,
// through the service's router on a server set up as the service's, on loopback. Reported as
// counters in microseconds over every (event, stream) pair: delay_* up to the kernel's receive
// stamp of the bytes on the client's socket (the service's own delay), read_* up to the moment the
// client's thread had them, which adds the client's wake-up and on a loaded machine is the larger
// figure. One thread reads all streams, as the browsers sit on other computers and take no core
// of this one.

#include "LoopbackClient.h"

#include "core/EventBus.h"
#include "fakes/HttpTestSupport.h"
#include "web/RequestRouter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 200;  // 10 s at 20 Hz
constexpr auto kInterval = 50ms;

// A telemetry-sized event (about 1.5 KB) that names its sequence number first.
std::string eventText(int seq) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"pad":")" + std::string(1480, 'x') + R"("})";
}

// One stream's connection and what has come of it.
struct Stream {
    int fd = -1;
    std::string pending;
    bool ready = false;  // the stream's opening "retry" line has come
    int events = 0;
};

void StreamDelayAt20Hz(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    std::signal(SIGPIPE, SIG_IGN);
    auto bus = std::make_shared<lumastra::EventBus>();
    lumastra::ServiceContext context;
    context.eventBus = bus;
    lumastra::test::HttpTestServer server(
        Poco::SharedPtr<lumastra::AppRequestHandlerFactory>(new lumastra::AppRequestHandlerFactory(context)));

    for (auto _ : state) {
        std::vector<Clock::time_point> published(kEvents);
        std::vector<bench::WallClock::time_point> publishedWall(kEvents);
        std::vector<double> delaysUs;
        std::vector<double> readsUs;
        std::atomic<int> ready{0};
        bool unstamped = false;
        std::vector<Stream> open(static_cast<std::size_t>(streams));
        const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
        for (Stream& stream : open) {
            stream.fd = bench::connectLoopback(server.port());
            bench::sendAll(stream.fd, "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            epoll_event interest{};
            interest.events = EPOLLIN;
            interest.data.ptr = &stream;
            ::epoll_ctl(epoll, EPOLL_CTL_ADD, stream.fd, &interest);
        }
        std::thread reader([&] {
            char buf[65536];
            int finished = 0;
            while (finished < streams) {
                epoll_event events[32];
                const int n = ::epoll_wait(epoll, events, 32, 5000);
                if (n <= 0) break;
                for (int e = 0; e < n; ++e) {
                    Stream& stream = *static_cast<Stream*>(events[e].data.ptr);
                    const bench::StampedRead read = bench::receiveStamped(stream.fd, buf, sizeof buf);
                    const auto now = Clock::now();
                    if (read.bytes <= 0) {
                        ::epoll_ctl(epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
                        ++finished;
                        continue;
                    }
                    if (!read.arrived) unstamped = true;
                    stream.pending.append(buf, static_cast<std::size_t>(read.bytes));
                    if (!stream.ready && stream.pending.find("retry: 2000\n\n") != std::string::npos) {
                        stream.ready = true;
                        ++ready;
                    }
                    std::size_t at;
                    while ((at = stream.pending.find("data: {\"seq\":")) != std::string::npos) {
                        const std::size_t end = stream.pending.find("\n\n", at);
                        if (end == std::string::npos) break;
                        const int seq = std::stoi(stream.pending.substr(at + 13));
                        // A read that holds several events carries the stamp of its last bytes:
                        // the earlier events then count late, never early.
                        delaysUs.push_back(
                            std::chrono::duration<double, std::micro>(
                                read.arrived.value_or(bench::WallClock::time_point{}) - publishedWall[seq])
                                .count());
                        readsUs.push_back(
                            std::chrono::duration<double, std::micro>(now - published[seq]).count());
                        stream.pending.erase(0, end + 2);
                        if (++stream.events == kEvents) {
                            ::epoll_ctl(epoll, EPOLL_CTL_DEL, stream.fd, nullptr);
                            ++finished;
                        }
                    }
                }
            }
        });
        while (ready < streams)
            std::this_thread::sleep_for(1ms);

        auto next = Clock::now();
        for (int seq = 0; seq < kEvents; ++seq) {
            std::this_thread::sleep_until(next);
            const std::string text = eventText(seq);
            publishedWall[seq] = bench::WallClock::now();
            published[seq] = Clock::now();
            bus->publish(text);
            next += kInterval;
        }
        reader.join();
        for (const Stream& stream : open)
            ::close(stream.fd);
        ::close(epoll);

        if (unstamped || delaysUs.size() != static_cast<std::size_t>(streams) * kEvents) {
            state.SkipWithError("events lost, or a read without the kernel's receive stamp");
            break;
        }
        const auto report = [&state](std::vector<double>& values, const std::string& prefix) {
            std::sort(values.begin(), values.end());
            const auto at = [&](double q) {
                return values[static_cast<std::size_t>(q * (values.size() - 1))];
            };
            state.counters[prefix + "_p50_us"] = at(0.50);
            state.counters[prefix + "_p99_us"] = at(0.99);
            state.counters[prefix + "_max_us"] = values.back();
        };
        report(delaysUs, "delay");
        report(readsUs, "read");
        state.counters["samples"] = static_cast<double>(delaysUs.size());
    }
    bus->closeAll();
    server.stop();
}
// One stream is the baseline: the same path without the fan-out.
BENCHMARK(StreamDelayAt20Hz)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
