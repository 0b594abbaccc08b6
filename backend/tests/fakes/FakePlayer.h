#pragma once

// A BrightSign player for tests: a real HTTP server on 127.0.0.1 that records every request it
// receives, answers with a settable status and body, and can hold its answers back until the test
// lets them go (a slow player).

#include <Poco/Net/HTTPServer.h>
#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumastra::test {

class FakePlayer {
public:
    // Port 0 picks a free port; a fixed one only inside a network namespace of the test's own.
    explicit FakePlayer(uint16_t port = 0);
    ~FakePlayer();
    FakePlayer(const FakePlayer&) = delete;
    FakePlayer& operator=(const FakePlayer&) = delete;

    uint16_t port() const { return port_; }
    // Every request answered from now on gets this status and body.
    void setReply(int status, std::string body = "OK");
    // While held, every request waits before its answer until release() (at most 20 s).
    void hold();
    void release();
    // Path and query of every request received, in order of arrival.
    std::vector<std::string> requests() const;
    // Waits until at least n requests have arrived; returns all so far.
    std::vector<std::string> waitFor(std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // How many answers have been written.
    std::size_t answered() const;

private:
    class Handler;
    class Factory;
    void handle(const std::string& uri, int& status, std::string& body);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    std::size_t answered_ = 0;
    bool held_ = false;
    bool stopping_ = false;
    int status_ = 200;
    std::string body_ = "OK";

    Poco::ThreadPool pool_{2, 32};
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    uint16_t port_ = 0;
};

}  // namespace lumastra::test
