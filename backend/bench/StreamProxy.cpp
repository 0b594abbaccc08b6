// What the stream proxy costs on loopback, each figure beside its baseline from the same run:
//   - one direct stream's throughput through the proxy against a direct fetch of the same upstream;
//   - the CPU time of 12 concurrent 5 Mbit/s streams through the proxy against the same 12 fetched
//     directly (upstream and clients run in this process in both, so the difference is the proxy's);
//   - the time to fetch one HLS segment through the proxy against fetching it directly (median and
//     99th percentile).
// The upstream is a server of this process (the library's HTTP server), so that it is no slower than
// what it feeds.

#include "api/StreamProxy.h"
#include "api/PlaylistSigning.h"
#include "core/SettingsStore.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/TestSupport.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/NumberParser.h>
#include <Poco/URI.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace lumastra;
using Clock = std::chrono::steady_clock;

// /bytes/N: N bytes with Content-Length, written in 64 KiB pieces.
// /paced/N: N bytes chunked, 8 KiB every 13.1 ms (5 Mbit/s).
void serveUpstream(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    const std::string path = Poco::URI(request.getURI()).getPath();
    const bool paced = path.rfind("/paced/", 0) == 0;
    const auto size =
        static_cast<std::size_t>(Poco::NumberParser::parseUnsigned64(path.substr(path.rfind('/') + 1)));
    static const std::string block(65536, 'v');
    response.setContentType("video/mp2t");
    if (paced)
        response.setChunkedTransferEncoding(true);
    else
        response.setContentLength64(static_cast<Poco::UInt64>(size));
    std::ostream& out = response.send();
    const std::size_t piece = paced ? 8192 : block.size();
    const auto interval = std::chrono::microseconds(13107);
    auto next = Clock::now();
    for (std::size_t sent = 0; sent < size && out;) {
        const std::size_t n = std::min(piece, size - sent);
        out.write(block.data(), static_cast<std::streamsize>(n));
        sent += n;
        if (paced) {
            out.flush();
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }
}

class Rig {
public:
    Rig() {
        upstream_ = std::make_unique<test::HttpTestServer>(Poco::SharedPtr<test::FunctionHandlerFactory>(
            new test::FunctionHandlerFactory([](const Poco::Net::HTTPServerRequest&) {
                return new test::FunctionHandler(serveUpstream);
            })));
        store_ = std::make_shared<SettingsStore>(dir_.file("settings.json"));
        context_.settingsStore = store_;
        proxy_ = std::make_unique<test::HttpTestServer>(Poco::SharedPtr<test::FunctionHandlerFactory>(
            new test::FunctionHandlerFactory([this](const Poco::Net::HTTPServerRequest&) {
                return new ApiStreamProxyHandler(context_);
            })));
    }

    std::string upstreamUrl(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(upstream_->port()) + path;
    }
    void setSource(const std::string& url) {
        store_->applyUpdate(R"({"director":{"pgmStreamUrl":")" + url + R"("}})");
    }
    unsigned short upstreamPort() const { return upstream_->port(); }
    unsigned short proxyPort() const { return proxy_->port(); }

private:
    test::TempDir dir_;
    std::unique_ptr<test::HttpTestServer> upstream_;
    std::shared_ptr<SettingsStore> store_;
    ServiceContext context_;
    std::unique_ptr<test::HttpTestServer> proxy_;
};

Rig& rig() {
    static Rig instance;
    return instance;
}

// GET, reading the body into a reused buffer; the number of body bytes.
std::size_t drain(unsigned short port, const std::string& target) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    if (response.getStatus() != 200)
        throw std::runtime_error("status " + std::to_string(response.getStatus()));
    static thread_local std::vector<char> buffer(65536);
    std::size_t total = 0;
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        total += static_cast<std::size_t>(in.gcount());
    return total;
}

constexpr std::size_t kStreamBytes = 256u << 20;

// One direct stream, 256 MiB.
void DirectStream(benchmark::State& state) {
    const bool viaProxy = state.range(0) != 0;
    rig().setSource(rig().upstreamUrl("/bytes/" + std::to_string(kStreamBytes)));
    for (auto _ : state) {
        const std::size_t got = viaProxy
                                    ? drain(rig().proxyPort(), "/api/stream/pgm")
                                    : drain(rig().upstreamPort(), "/bytes/" + std::to_string(kStreamBytes));
        if (got != kStreamBytes) state.SkipWithError("short body");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreamBytes));
    state.SetLabel(viaProxy ? "through the proxy" : "direct fetch (baseline)");
}
BENCHMARK(DirectStream)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 12 streams at 5 Mbit/s for 4 s each; the counter is the CPU time per second of wall time.
void TwelvePacedStreams(benchmark::State& state) {
    const bool viaProxy = state.range(0) != 0;
    const std::size_t bytes = 625000 * 4;
    const std::string path = "/paced/" + std::to_string(bytes);
    rig().setSource(rig().upstreamUrl(path));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuStart = cpuSeconds();
        const auto start = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < kMaxStreamTransfers; ++i)
            clients.emplace_back([&] {
                (void)(viaProxy ? drain(rig().proxyPort(), "/api/stream/pgm")
                                : drain(rig().upstreamPort(), path));
            });
        for (auto& client : clients)
            client.join();
        wall += std::chrono::duration<double>(Clock::now() - start).count();
        cpu += cpuSeconds() - cpuStart;
    }
    state.counters["cpu_per_wall_s"] = cpu / wall;
    state.SetLabel(viaProxy ? "through the proxy" : "direct (baseline)");
}
BENCHMARK(TwelvePacedStreams)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 625 kB segment (one second at 5 Mbit/s), fetched 300 times; median and 99th percentile.
void HlsSegment(benchmark::State& state) {
    const bool viaProxy = state.range(0) != 0;
    const std::string url = rig().upstreamUrl("/bytes/625000");
    const std::string target = viaProxy ? signedProxyUrl(url, "pgm", EntryReach::Anywhere) : "/bytes/625000";
    const unsigned short port = viaProxy ? rig().proxyPort() : rig().upstreamPort();
    std::vector<double> times;
    for (auto _ : state) {
        const auto start = Clock::now();
        drain(port, target);
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["p50_us"] = times[times.size() / 2];
    state.counters["p99_us"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
    state.SetLabel(viaProxy ? "through the proxy" : "direct (baseline)");
}
BENCHMARK(HlsSegment)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
