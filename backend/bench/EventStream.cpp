// The delay from a publish on the event bus to its bytes on the sockets of 16 open event streams
// (and of one, as the baseline), with telemetry at the director's rate of 20 events a second,
// through the service's router and HTTP server on loopback. Reported as counters: p50, p99 and max in microseconds over every
// (event, stream) pair. The clients read on threads of their own, so the figure includes their
// wake-up: it bounds the service's share from above.

#include "core/EventBus.h"
#include "web/RequestRouter.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 200;  // 10 s at 20 Hz
constexpr auto kInterval = 50ms;

// A telemetry-sized event (about 1.5 KB) that names its sequence number first.
std::string eventText(int seq) {
    return R"({"seq":)" + std::to_string(seq) + R"(,"pad":")" + std::string(1480, 'x') + R"("})";
}

void StreamDelayAt20Hz(benchmark::State& state) {
    const int streams = static_cast<int>(state.range(0));
    std::signal(SIGPIPE, SIG_IGN);
    auto bus = std::make_shared<lumastra::EventBus>();
    lumastra::ServiceContext context;
    context.eventBus = bus;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(64);
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServer server(new lumastra::AppRequestHandlerFactory(context), socket, params);
    server.start();
    const unsigned short port = socket.address().port();

    for (auto _ : state) {
        std::vector<Clock::time_point> published(kEvents);
        std::mutex delaysMutex;
        std::vector<double> delaysUs;
        std::vector<std::thread> clients;
        std::atomic<int> ready{0};
        for (int c = 0; c < streams; ++c) {
            clients.emplace_back([&] {
                Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", port));
                s.setNoDelay(true);
                const std::string request = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
                s.sendBytes(request.data(), static_cast<int>(request.size()));
                std::string pending;
                std::vector<double> mine;
                char buf[65536];
                bool counted = false;
                while (static_cast<int>(mine.size()) < kEvents) {
                    const int n = s.receiveBytes(buf, sizeof buf);
                    if (n <= 0) break;
                    const auto now = Clock::now();
                    pending.append(buf, static_cast<std::size_t>(n));
                    if (!counted && pending.find("retry: 2000\n\n") != std::string::npos) {
                        counted = true;
                        ++ready;
                    }
                    std::size_t at;
                    while ((at = pending.find("data: {\"seq\":")) != std::string::npos) {
                        const std::size_t end = pending.find("\n\n", at);
                        if (end == std::string::npos) break;
                        const int seq = std::stoi(pending.substr(at + 13));
                        mine.push_back(
                            std::chrono::duration<double, std::micro>(now - published[seq]).count());
                        pending.erase(0, end + 2);
                    }
                }
                std::lock_guard lock(delaysMutex);
                delaysUs.insert(delaysUs.end(), mine.begin(), mine.end());
            });
        }
        while (ready < streams)
            std::this_thread::sleep_for(1ms);

        auto next = Clock::now();
        for (int seq = 0; seq < kEvents; ++seq) {
            std::this_thread::sleep_until(next);
            const std::string text = eventText(seq);
            published[seq] = Clock::now();
            bus->publish(text);
            next += kInterval;
        }
        for (auto& t : clients)
            t.join();

        std::sort(delaysUs.begin(), delaysUs.end());
        const auto at = [&](double q) {
            return delaysUs[static_cast<std::size_t>(q * (delaysUs.size() - 1))];
        };
        state.counters["delay_p50_us"] = at(0.50);
        state.counters["delay_p99_us"] = at(0.99);
        state.counters["delay_max_us"] = delaysUs.back();
        state.counters["samples"] = static_cast<double>(delaysUs.size());
    }
    bus->closeAll();
    server.stopAll(true);
}
// One stream is the baseline: the same path without the fan-out.
BENCHMARK(StreamDelayAt20Hz)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
