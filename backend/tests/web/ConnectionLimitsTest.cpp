#include "web/ConnectionLimits.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "web/RequestRouter.h"

#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::HttpTestServer;
using test::RawHttpClient;

const std::string kOptions = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The loopback test client plays a remote computer.
bool neverExempt(const Poco::Net::IPAddress&) {
    return false;
}

Poco::SharedPtr<AppRequestHandlerFactory> router() {
    ServiceContext context;
    context.shuttingDown = std::make_shared<std::atomic<bool>>(false);
    return new AppRequestHandlerFactory(context);
}

// A client connection whose request was served: it sent OPTIONS and got 204, and stays open.
std::unique_ptr<RawHttpClient> servedClient(unsigned short port, const std::string& from = {}) {
    auto client = std::make_unique<RawHttpClient>(port, Poco::Timespan(5, 0), from);
    client->send(kOptions);
    EXPECT_EQ(client->readReply().status, 204);
    return client;
}

TEST(ConnectionLimits, TheConnectionOverTheLimitGetsTheFixed503) {
    EXPECT_EQ(kBusyReply.size(), 90u);
    auto handlers = router();
    HttpTestServer server(handlers, neverExempt);

    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 32; ++i)
        open.push_back(servedClient(server.port()));
    EXPECT_EQ(server.connections().openCounts(), (std::map<std::string, int>{{"127.0.0.1", 32}}));

    RawHttpClient refused(server.port());
    EXPECT_EQ(refused.readToEnd(), std::string(kBusyReply));  // sent without reading a request
    EXPECT_EQ(server.connections().openCounts().at("127.0.0.1"), 32);

    // Once one of the 32 is gone (its lingering close included), the next one is served.
    open.pop_back();
    ASSERT_TRUE(test::waitUntil([&] { return server.connections().openCounts().at("127.0.0.1") == 31; }));
    open.push_back(servedClient(server.port()));

    open.clear();
    EXPECT_TRUE(test::waitUntil([&] { return server.connections().openCounts().empty(); }));
}

TEST(ConnectionLimits, LoopbackPeersAreNeverCountedOrRefused) {
    HttpTestServer server(router());  // the production predicate: loopback is exempt
    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 40; ++i)
        open.push_back(servedClient(server.port()));
    EXPECT_TRUE(server.connections().openCounts().empty());
}

TEST(ConnectionLimits, AddressesHaveSeparateCountsAndLeaveTheTableAtZero) {
    HttpTestServer server(router(), neverExempt, 2);
    auto a1 = servedClient(server.port(), "127.0.0.1");
    auto a2 = servedClient(server.port(), "127.0.0.1");
    auto b1 = servedClient(server.port(), "127.0.0.2");
    EXPECT_EQ(server.connections().openCounts(),
              (std::map<std::string, int>{{"127.0.0.1", 2}, {"127.0.0.2", 1}}));

    RawHttpClient refused(server.port(), Poco::Timespan(5, 0), "127.0.0.1");
    EXPECT_EQ(refused.readToEnd(), std::string(kBusyReply));
    auto b2 = servedClient(server.port(), "127.0.0.2");

    a1.reset();
    a2.reset();
    ASSERT_TRUE(test::waitUntil([&] { return server.connections().openCounts().count("127.0.0.1") == 0; }));
    EXPECT_EQ(server.connections().openCounts(), (std::map<std::string, int>{{"127.0.0.2", 2}}));
}

TEST(ConnectionLimits, LingeringCloseLetsTheClientReadTheWholeReplyDespiteAnUnreadBody) {
    // A handler that answers and closes without reading the client's large body. A plain close
    // with unread data resets the connection, which can destroy the reply before the client reads it.
    auto handlers = Poco::SharedPtr<test::FunctionHandlerFactory>(
        new test::FunctionHandlerFactory([](const Poco::Net::HTTPServerRequest&) {
            return new test::FunctionHandler([](auto&, Poco::Net::HTTPServerResponse& response) {
                const std::string text(100000, 'r');
                response.setKeepAlive(false);
                response.setContentLength(static_cast<std::streamsize>(text.size()));
                response.send() << text;
            });
        }));
    HttpTestServer server(handlers);
    RawHttpClient client(server.port());
    // Small enough to sit in the socket buffers unread while the handler answers.
    const std::size_t bodySize = 100000;
    client.send("POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(bodySize) +
                "\r\n\r\n" + std::string(bodySize, 'b'));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(100000, 'r'));
    // The server read the rest away before closing: an orderly end, not a reset.
    EXPECT_EQ(client.endWithin(3000ms), RawHttpClient::End::Closed);
}

TEST(ConnectionLimits, StopEndsWaitingConnectionsPromptly) {
    struct Case {
        std::string name;
        bool sendOneRequest;  // then the connection waits in its 5 s keep-alive wait; else for its
                              // first request head, without a worker
    };
    for (const Case& c : {Case{"keep-alive wait", true}, Case{"first-request wait", false}}) {
        SCOPED_TRACE(c.name);
        auto handlers = router();
        auto server = std::make_unique<HttpTestServer>(handlers, neverExempt);
        std::unique_ptr<RawHttpClient> client;
        if (c.sendOneRequest) {
            client = servedClient(server->port());
        } else {
            client = std::make_unique<RawHttpClient>(server->port());
            client->send("OPTIONS / HTTP/1.1\r\n");
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(server->connections().openCounts().empty()) << "an unfinished head took a worker";
        }
        server->stop();
        // Far below the connection's own waits: the abort, not a time-out, ended it.
        EXPECT_TRUE(client->closedWithin(1500ms));
        EXPECT_TRUE(test::waitUntil([&] { return server->connections().openCounts().empty(); }));
    }
}

TEST(ConnectionLimits, AConnectionMadeOnceTheStopHasBegunIsAbortedToo) {
    // The stop raises the server-stopped event after the TCP server stopped accepting, but a
    // worker may still be making a connection that was accepted just before: that connection
    // starts listening to the event too late. Here the event has passed before it exists.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto handlers = router();
    HttpTestServer server(handlers, neverExempt, LimitedHttpConnectionFactory::kDefaultLimit, stopping);
    stopping->store(true);
    handlers->notifyServerStopped(true);

    RawHttpClient client(server.port());
    client.send(kOptions);
    // Far below the 5 s keep-alive wait after the request: the connection was aborted.
    EXPECT_TRUE(client.closedWithin(1500ms));
    EXPECT_TRUE(test::waitUntil([&] { return server.connections().openCounts().empty(); }));
}

TEST(ConnectionLimits, SlowClientsNeitherTakeAWorkerNorStay) {
    // With a 1 s connection time-out, each request must arrive whole within about 1 s of its first
    // byte, however steadily its bytes come; a head that is still coming takes no worker.
    struct Case {
        const char* name;
        bool servedFirst;     // one request answered before the slow one, on the same connection
        std::string prefix;   // sent at once
        std::string trickle;  // then one byte every 150 ms
        bool holdsAWorker;
    };
    const std::string bodyHead = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n";
    const Case cases[] = {
        {"silent", false, "", "", false},
        {"head byte by byte", false, "", kOptions, false},
        {"next request byte by byte", true, "", kOptions, true},
        {"body byte by byte", false, bodyHead, std::string(200, 'b'), true},
    };
    auto handlers = router();
    HttpTestServer server(handlers, neverExempt, LimitedHttpConnectionFactory::kDefaultLimit, nullptr,
                          Poco::Timespan(1, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = c.servedFirst ? servedClient(server.port())
                                    : std::make_unique<RawHttpClient>(server.port(), Poco::Timespan(5, 0));
        const auto start = std::chrono::steady_clock::now();
        if (!c.prefix.empty()) client->send(c.prefix);
        std::atomic<bool> done{false};
        std::thread trickler([&] {
            for (char byte : c.trickle) {
                if (done.load()) return;
                try {
                    client->send(std::string(1, byte));
                } catch (const Poco::Exception&) {
                    return;
                }
                std::this_thread::sleep_for(150ms);
            }
        });
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(server.connections().openCounts().count("127.0.0.1"), c.holdsAWorker ? 1u : 0u);
        // Meanwhile a whole request is answered at once.
        servedClient(server.port());
        EXPECT_TRUE(client->closedWithin(3000ms));
        const auto lasted = std::chrono::steady_clock::now() - start;
        done = true;
        trickler.join();
        EXPECT_GE(lasted, 900ms);
        EXPECT_LT(lasted, 2000ms) << "the slow request was not cut at its time-out";
        EXPECT_TRUE(test::waitUntil([&] { return server.connections().openCounts().empty(); }));
    }
}

// Handlers for "/block" wait until released; every other path reads its body and is answered 200.
class BlockingHandlers {
public:
    BlockingHandlers()
        : factory_(new test::FunctionHandlerFactory([this](const Poco::Net::HTTPServerRequest& request) {
              const bool block = request.getURI() == "/block";
              return new test::FunctionHandler([this, block](Poco::Net::HTTPServerRequest& request,
                                                             Poco::Net::HTTPServerResponse& response) {
                  std::string body;
                  Poco::StreamCopier::copyToString(request.stream(), body);
                  if (block) {
                      std::unique_lock lock(mutex_);
                      ++entered_;
                      released_.wait(lock, [&] { return open_ > 0 || all_; });
                      if (!all_) --open_;
                  }
                  response.setContentLength(0);
                  response.send();
              });
          })) {}
    ~BlockingHandlers() { releaseAll(); }
    // Declared after the server: a failing test must not leave the server's stop waiting for
    // handlers that nobody releases.
    struct ReleaseAtEnd {
        BlockingHandlers& handlers;
        ~ReleaseAtEnd() { handlers.releaseAll(); }
    };

    Poco::SharedPtr<test::FunctionHandlerFactory> factory() const { return factory_; }
    int entered() const {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void releaseOne() {
        std::lock_guard lock(mutex_);
        ++open_;
        released_.notify_all();
    }
    void releaseAll() {
        std::lock_guard lock(mutex_);
        all_ = true;
        released_.notify_all();
    }

private:
    Poco::SharedPtr<test::FunctionHandlerFactory> factory_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    int entered_ = 0;
    int open_ = 0;
    bool all_ = false;
};

const std::string kGet = "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
const std::string kBlock = "GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connection whose one request was answered and that now stays open, kept alive.
std::unique_ptr<RawHttpClient> keptAlive(unsigned short port, const std::string& from = {}) {
    auto client = std::make_unique<RawHttpClient>(port, Poco::Timespan(5, 0), from);
    client->send(kGet);
    EXPECT_EQ(client->readReply().status, 200);
    return client;
}

TEST(ConnectionLimits, KeptAliveConnectionsWaitForTheirNextRequestWithoutAWorker) {
    // 64 workers. With 64 idle kept-alive connections, 64 more requests still all get a worker
    // at once, and the idle connections stay usable.
    BlockingHandlers handlers;
    HttpTestServer server(handlers.factory());
    BlockingHandlers::ReleaseAtEnd release{handlers};
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(keptAlive(server.port()));
    std::vector<std::unique_ptr<RawHttpClient>> busy;
    for (int i = 0; i < 64; ++i) {
        busy.push_back(std::make_unique<RawHttpClient>(server.port()));
        busy.back()->send(kBlock);
    }
    ASSERT_TRUE(test::waitUntil([&] { return handlers.entered() == 64; })) << handlers.entered();
    handlers.releaseAll();
    for (auto& client : busy)
        EXPECT_EQ(client->readReply().status, 200);
    for (auto& client : idle) {
        client->send(kGet);
        EXPECT_EQ(client->readReply().status, 200);
    }
}

TEST(ConnectionLimits, AShareOfTheWorkersIsKeptForThisComputer) {
    // 127.0.0.1 plays this computer, 127.0.0.2 another one (its connections are not limited here).
    BlockingHandlers handlers;
    const Poco::Net::IPAddress here("127.0.0.1");
    HttpTestServer server(
        handlers.factory(), LimitedHttpConnectionFactory::isLoopbackPeer, LimitedHttpConnectionFactory::kDefaultLimit,
        nullptr, Poco::Timespan(15, 0), "127.0.0.1",
        [&](const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress&) { return peer == here; });
    BlockingHandlers::ReleaseAtEnd release{handlers};
    // The other computer asks for all 64 workers at once and gets only the general ones.
    const int general = 64 - HeadWaitingServerSocket::kKeptForThisComputer;
    std::vector<std::unique_ptr<RawHttpClient>> remote;
    for (int i = 0; i < 64; ++i) {
        remote.push_back(std::make_unique<RawHttpClient>(server.port(), Poco::Timespan(5, 0), "127.0.0.2"));
        remote.back()->send(kBlock);
    }
    ASSERT_TRUE(test::waitUntil([&] { return handlers.entered() >= general; }));

    // This computer still gets workers, including for a request that holds one.
    for (int i = 0; i < 3; ++i) {
        RawHttpClient local(server.port(), Poco::Timespan(5, 0), "127.0.0.1");
        local.send(kGet);
        EXPECT_EQ(local.readReply().status, 200);
    }
    auto localBusy = std::make_unique<RawHttpClient>(server.port(), Poco::Timespan(5, 0), "127.0.0.1");
    localBusy->send(kBlock);
    ASSERT_TRUE(test::waitUntil([&] { return handlers.entered() >= general + 1; }));
    RawHttpClient local(server.port(), Poco::Timespan(5, 0), "127.0.0.1");
    local.send(kGet);
    EXPECT_EQ(local.readReply().status, 200);
    EXPECT_EQ(handlers.entered(), general + 1) << "the other computer took a kept worker";

    // A general worker that comes free goes to the next waiting request of the other computer.
    handlers.releaseOne();
    EXPECT_TRUE(test::waitUntil([&] { return handlers.entered() == general + 2; }));
    handlers.releaseAll();
    for (auto& client : remote)
        EXPECT_EQ(client->readReply().status, 200);
    EXPECT_EQ(localBusy->readReply().status, 200);
}

TEST(ConnectionLimits, ACompleteRequestWaitingForAWorkerIsAnsweredAfterTheTimeOut) {
    // All 64 workers stay busy for longer than the 1 s time-out; a whole request that waits
    // meanwhile is answered once a worker is free, not cut off by its time-out.
    BlockingHandlers handlers;
    test::LogCapture log("HttpServer");
    HttpTestServer server(handlers.factory(), LimitedHttpConnectionFactory::isLoopbackPeer,
                          LimitedHttpConnectionFactory::kDefaultLimit, nullptr, Poco::Timespan(1, 0));
    BlockingHandlers::ReleaseAtEnd release{handlers};
    std::vector<std::unique_ptr<RawHttpClient>> busy;
    for (int i = 0; i < 64; ++i) {
        busy.push_back(std::make_unique<RawHttpClient>(server.port()));
        busy.back()->send(kBlock);
    }
    ASSERT_TRUE(test::waitUntil([&] { return handlers.entered() == 64; }));
    RawHttpClient late(server.port());
    late.send(kGet);
    std::this_thread::sleep_for(1500ms);
    handlers.releaseOne();
    EXPECT_EQ(late.readReply().status, 200);
    handlers.releaseAll();
    for (auto& client : busy)
        EXPECT_EQ(client->readReply().status, 200);
    EXPECT_FALSE(log.contains("closed", Poco::Message::PRIO_WARNING)) << log.dump();

    // A request that does not arrive whole in time is still closed, and that is logged.
    RawHttpClient slow(server.port());
    slow.send("POST /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(slow.closedWithin(5000ms));
    EXPECT_TRUE(test::waitUntil([&] {
        return log.contains("HTTP connection from 127.0.0.1 closed: request not complete within 1 s",
                            Poco::Message::PRIO_WARNING);
    })) << log.dump();
}

}  // namespace
}  // namespace lumastra
