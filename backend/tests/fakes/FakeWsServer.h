#pragma once

// A WebSocket server on 127.0.0.1:0 inside the test process. Each upgraded connection runs the
// test's session function on a server thread; the connection closes when the function returns.

#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Poco {
class ThreadPool;
}
namespace Poco::Net {
class HTTPServer;
}

namespace lumastra::test {

class FakeWsServer {
public:
    using Session = std::function<void(Poco::Net::WebSocket& ws)>;

    explicit FakeWsServer(Session session);
    ~FakeWsServer();
    FakeWsServer(const FakeWsServer&) = delete;
    FakeWsServer& operator=(const FakeWsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Number of WebSocket upgrades accepted so far.
    int connections() const { return connections_.load(); }
    // Path of the last upgrade request.
    std::string lastPath() const;
    // Shuts every open connection down (both directions); the sessions see the end and return.
    void dropConnections();
    // Set while the server is being destroyed; long-running sessions should watch it.
    bool stopping() const { return stopping_.load(); }

    // Writes raw bytes on a connection's socket, bypassing the framing (for broken frames).
    static void sendRaw(Poco::Net::WebSocket& ws, const std::string& bytes);
    // Frame header of an unmasked server frame with the given first byte and payload length.
    static std::string frameHeader(unsigned char firstByte, std::uint64_t payloadLength);

private:
    class Factory;
    class Handler;
    void run(Poco::Net::WebSocket& ws, const std::string& path);

    Session session_;
    std::unique_ptr<Poco::ThreadPool> pool_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int active_ = 0;
    std::vector<Poco::Net::WebSocket> open_;
    std::string lastPath_;
};

// A client WebSocket connected to 127.0.0.1:`port` with a 3 s time-out.
Poco::Net::WebSocket connectWebSocket(std::uint16_t port, const std::string& path = "/");

// True when `predicate` holds before `timeoutMs` passes; polls every few milliseconds. The default
// is generous: a loaded machine may take seconds for what takes milliseconds on a quiet one.
bool waitFor(const std::function<bool()>& predicate, int timeoutMs = 30000);

// A steady clock that moves only when the test moves it, for the clock seams of the device links.
// It counts how often it is read: a link that reads it again after a move has acted on the time
// that was set, however slowly the machine runs.
class HandClock {
public:
    using Clock = std::chrono::steady_clock;

    HandClock() : ticks_(Clock::now().time_since_epoch().count()) {}
    Clock::time_point now() const {
        reads_.fetch_add(1);
        return Clock::time_point(Clock::duration(ticks_.load()));
    }
    std::function<Clock::time_point()> function() {
        return [this] { return now(); };
    }
    void advance(Clock::duration by) { ticks_.fetch_add(by.count()); }
    void set(Clock::time_point to) { ticks_.store(to.time_since_epoch().count()); }
    // Waits until the clock has been read `reads` more times; a loop that reads it once per pass
    // has then finished at least one decision on the current time.
    bool waitForReads(int reads = 6, int timeoutMs = 30000) const {
        const auto target = reads_.load() + static_cast<std::uint64_t>(reads);
        return waitFor([&] { return reads_.load() >= target; }, timeoutMs);
    }

private:
    std::atomic<Clock::rep> ticks_;
    mutable std::atomic<std::uint64_t> reads_{0};
};

}  // namespace lumastra::test
