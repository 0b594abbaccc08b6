// The stream proxy in the service program: its place in the stop sequence, the signing key that
// lives only as long as the process, and the memory one playlist request may take.

#include "core/Logging.h"

#include "fakes/HttpFixtureServer.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace lumastra {
namespace {

using namespace std::chrono_literals;

// Generous: a sanitizer build on a shared machine. They only bound a wait.
constexpr auto kStartWait = 60000ms;
constexpr auto kStopWait = 60000ms;
// What a test waits for an event that must come (and, when it does not, fails after).
constexpr auto kEventWait = 60000ms;

// A service on a free port whose program source is the given URL; every device address is on
// 127.0.0.1 and every device link is off.
class ProxyService {
public:
    explicit ProxyService(const std::string& pgmUrl, const std::string& pvwUrl = "obs") : port_(test::freePort()) {
        Poco::File(dir_.file("settings")).createDirectories();
        Poco::File(dir_.file("programdata")).createDirectories();
        test::writeFile(settingsFile(), R"({
  "httpPort": )" + std::to_string(port_) + R"(,
  "brightsign": { "enabled": false, "ip": "127.0.0.1", "port": 9090 },
  "dhd": { "enabled": false, "host": "127.0.0.1", "port": 8080 },
  "director": { "pgmStreamUrl": ")" + pgmUrl +
                                            R"(", "pvwStreamUrl": ")" + pvwUrl + R"(" },
  "osc": { "enabled": false },
  "ptzCameras": [],
  "switcher": { "activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                                            std::to_string(test::freePort()) + R"( }
})");
    }

    std::unique_ptr<test::ServiceProcess> start() const {
        auto process = std::make_unique<test::ServiceProcess>(
            LUMASTRA_BINARY, std::vector<std::string>{"-c", settingsFile()}, dir_.path(),
            std::map<std::string, std::string>{{"PROGRAMDATA", dir_.file("programdata")}});
        EXPECT_TRUE(process->waitForOutput("Web UI available at", kStartWait))
            << process->out() << process->err();
        return process;
    }

    // A reply may take long on a busy machine (a rewrite measures megabytes first): a minute.
    test::RawReply get(const std::string& target) const {
        test::RawHttpClient client(port_, Poco::Timespan(60, 0));
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return client.readReply();
    }

    unsigned short port() const { return port_; }

private:
    std::string settingsFile() const { return Poco::Path(dir_.file("settings"), "settings.json").toString(); }
    test::TempDir dir_;
    unsigned short port_;
};

// The peak resident memory of a process so far (VmHWM), in KiB; -1 when it cannot be read.
long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// 4 MiB of one-letter lines below a 200-character path would be rewritten into some 650 MB: the
// service refuses it at the rewritten playlist's bound, and its peak memory grows by far less than
// that. The sanitizer build has a larger base, so the growth is measured against the same
// process's peak just before the request.
TEST(StreamProxyService, AnOversizedRewriteIsRefusedWithinBoundedMemory) {
    test::TempDir files;
    const std::string deep = std::string(190, 'p');
    Poco::File(files.file(deep)).createDirectories();
    std::string letters;
    letters.reserve(4194304);
    while (letters.size() < 4194304)
        letters += "a\n";
    test::writeFile(files.file(deep + "/letters.m3u8"), letters);
    test::HttpFixtureServer::Options options;
    options.root = files.path();
    test::HttpFixtureServer upstream(options);
    const std::string source = upstream.url("/files/" + deep + "/letters.m3u8");
    const ProxyService service(source);
    auto process = service.start();

    // The HTTP path and the proxy once, so that what they need at all is in the base.
    EXPECT_EQ(service.get("/api/stream/pgm/hls/proxy?url=x&sig=y").status, 403);
    const long before = peakResidentKiB(process->pid());
    ASSERT_GT(before, 0);
    const test::RawReply reply = service.get("/api/stream/pgm");
    const long after = peakResidentKiB(process->pid());
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "Failed to fetch HLS stream");
    const long growthKiB = after - before;
    std::cout << "[ figures  ] peak resident memory " << before / 1024 << " MiB before the request, " << after / 1024
              << " MiB after (+" << growthKiB / 1024 << " MiB); reply " << reply.status << " with "
              << reply.body.size() << " bytes\n";
    // The playlist read whole (4 MiB) and the rewrite's measuring pass; nothing near the 16 MiB
    // output bound, let alone the 100 MB the unbounded rewrite would pass.
    EXPECT_LT(growthKiB, 50 * 1024);

    process->signal(SIGTERM);
    ASSERT_TRUE(process->waitExit(kStopWait));
    const std::string output = process->out() + process->err();
    EXPECT_NE(output.find("HLS playlist fetch failed for pgm (" + safeLogText(source) +
                          "): Bad data format: rewritten playlist larger than 16777216 bytes"),
              std::string::npos)
        << output;
}

// A playlist source on loopback that sends its headers and then one short line every 200 ms of an
// announced megabyte: it would take days, and the proxy, which reads a playlist whole before it
// answers, never times out on it nor writes to its browser. Only the proxy itself can end the
// connection; the source notes when it did.
class TricklingPlaylist {
public:
    TricklingPlaylist() : server_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TricklingPlaylist() {
        stop_ = true;
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.address().port()) + "/live.m3u8"; }
    // The proxy asked, and the first lines went out.
    bool waitTrickling(std::chrono::milliseconds deadline) {
        return test::waitUntil([&] { return trickling_.load(); }, deadline);
    }
    // The proxy closed the connection.
    bool waitClosed(std::chrono::milliseconds deadline) {
        return test::waitUntil([&] { return closed_.load(); }, deadline);
    }

private:
    void run() {
        while (!stop_) {
            if (!server_.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket peer = server_.acceptConnection();
            try {
                serve(peer);
            } catch (const Poco::Exception&) {
                closed_ = true;  // a reset ends it too
            }
            return;
        }
    }
    void serve(Poco::Net::StreamSocket& peer) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const int n = peer.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) return;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\nContent-Length: 1000000\r\n\r\n"
            "#EXTM3U\n";
        peer.sendBytes(head.data(), static_cast<int>(head.size()));
        trickling_ = true;
        while (!stop_) {
            if (peer.poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ)) {
                if (peer.receiveBytes(buffer, sizeof buffer) <= 0) {
                    closed_ = true;
                    return;
                }
                continue;
            }
            peer.sendBytes("#\n", 2);
        }
    }

    Poco::Net::ServerSocket server_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> trickling_{false};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// The stop ends the transfers in flight itself, without waiting for their upstreams: a direct
// stream whose source went silent after its first bytes is cut off, and a playlist that is still
// arriving (which nothing else would end) has its upstream connection closed by the proxy, after
// which the process exits. Each step is an event; the waits for them are generous.
TEST(StreamProxyService, StopEndsAStalledTransferAtOnce) {
    test::HttpFixtureServer upstream;
    TricklingPlaylist playlist;
    // Headers and 1000 bytes of an announced 100 MB, then silence for ten minutes.
    const ProxyService service(upstream.url("/stall/1000?claim=100000000&seconds=600"), playlist.url());
    auto process = service.start();

    test::RawHttpClient client(service.port(), Poco::Timespan(60, 0));
    client.send("GET /api/stream/pgm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string seen;
    while (seen.size() < 1000) {
        char buffer[4096];
        const int n = client.socket().receiveBytes(buffer, sizeof buffer);
        ASSERT_GT(n, 0) << seen;
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_NE(seen.find("200 OK"), std::string::npos) << seen.substr(0, 200);
    test::RawHttpClient reader(service.port(), Poco::Timespan(60, 0));
    reader.send("GET /api/stream/pvw HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(playlist.waitTrickling(kStartWait));

    process->signal(SIGTERM);
    EXPECT_TRUE(client.closedWithin(kEventWait));
    EXPECT_TRUE(playlist.waitClosed(kEventWait)) << "the stop left the playlist's upstream open";
    EXPECT_TRUE(reader.closedWithin(kEventWait));
    const auto end = process->waitExit(kEventWait);
    ASSERT_TRUE(end) << process->out() << process->err();
    EXPECT_EQ(end->exitCode, 0);
    const std::string output = process->out() + process->err();
    EXPECT_NE(output.find("Quenfeld Lumastra shutdown complete."), std::string::npos) << output;
    // The playlist failed because its connection was shut, not by a time-out.
    EXPECT_NE(output.find("HLS playlist fetch failed for pvw (" + playlist.url() + "): Net Exception: playlist cut short"),
              std::string::npos)
        << output;
}

TEST(StreamProxyService, SignedUrlsDieWithTheProcess) {
    test::TempDir files;
    test::writeFile(files.file("live.m3u8"), "#EXTM3U\n#EXTINF:1,\nseg.ts\n");
    test::writeFile(files.file("seg.ts"), "segment bytes");
    test::HttpFixtureServer::Options options;
    options.root = files.path();
    test::HttpFixtureServer upstream(options);
    // A segment goes out chunked, as it would be copied from a live source.
    const std::string kChunkedSegment = "D\r\nsegment bytes\r\n0\r\n\r\n";
    const ProxyService service(upstream.url("/files/live.m3u8"));

    auto signedSegment = [&] {
        const test::RawReply playlist = service.get("/api/stream/pgm");
        EXPECT_EQ(playlist.status, 200);
        const auto at = playlist.body.find("/api/stream/pgm/hls/proxy?url=");
        return at == std::string::npos ? std::string()
                                       : playlist.body.substr(at, playlist.body.find('\n', at) - at);
    };

    auto first = service.start();
    const std::string before = signedSegment();
    EXPECT_EQ(service.get(before).body, kChunkedSegment);
    first->signal(SIGTERM);
    ASSERT_TRUE(first->waitExit(kStopWait));

    auto second = service.start();
    const test::RawReply stale = service.get(before);
    EXPECT_EQ(stale.status, 403);
    EXPECT_EQ(stale.body, "Not a URL from a proxied playlist");
    const std::string after = signedSegment();
    EXPECT_NE(after, before);
    EXPECT_EQ(service.get(after).body, kChunkedSegment);
    second->signal(SIGTERM);
    EXPECT_TRUE(second->waitExit(kStopWait));
}

}  // namespace
}  // namespace lumastra
