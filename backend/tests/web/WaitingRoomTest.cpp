#include "web/WaitingRoom.h"

#include "web/FixedReplies.h"
#include "web/RequestFraming.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "web/RequestRouter.h"

#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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

// Waits for an event with a deadline far beyond what a busy machine takes; true once it happened.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 30000ms) {
    return test::waitUntil(condition, deadline);
}

// A clock that stands still: no connection leaves the room by a time-out, however long the
// machine takes, so that whatever ends one is the event under test.
std::chrono::steady_clock::time_point stoppedClock() {
    return std::chrono::steady_clock::time_point{};
}
test::LayerSeams stoppedRoomClock() {
    test::LayerSeams seams;
    seams.roomClock = stoppedClock;
    return seams;
}

// The loopback test client plays a remote computer.
bool neverExempt(const Poco::Net::IPAddress&) {
    return false;
}

Poco::SharedPtr<AppRequestHandlerFactory> router() {
    ServiceContext context;
    context.shuttingDown = std::make_shared<std::atomic<bool>>(false);
    return new AppRequestHandlerFactory(context);
}

// A client connection whose one request was answered and that now stays open, kept alive: by
// default it sent OPTIONS to the router and got 204.
std::unique_ptr<RawHttpClient> servedClient(unsigned short port, const std::string& from = {},
                                            const std::string& request = kOptions, int status = 204) {
    auto client = std::make_unique<RawHttpClient>(port, RawHttpClient::kPatience, from);
    client->send(request);
    EXPECT_EQ(client->readReply().status, status);
    return client;
}

TEST(WaitingRoom, TheConnectionOverTheLimitGetsTheFixed503) {
    EXPECT_EQ(kBusyReply.size(), 90u);
    auto handlers = router();
    HttpTestServer server(handlers, neverExempt);

    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 32; ++i)
        open.push_back(servedClient(server.port()));
    EXPECT_EQ(server.openCounts(), (std::map<std::string, int>{{"127.0.0.1", 32}}));

    RawHttpClient refused(server.port());
    EXPECT_EQ(refused.readToEnd(), std::string(kBusyReply));  // sent without reading a request
    EXPECT_EQ(server.openCounts().at("127.0.0.1"), 32);

    // Once one of the 32 is gone (its lingering close included), the next one is served.
    open.pop_back();
    ASSERT_TRUE(waitFor([&] { return server.openCounts().at("127.0.0.1") == 31; }));
    open.push_back(servedClient(server.port()));

    open.clear();
    EXPECT_TRUE(waitFor([&] { return server.openCounts().empty(); }));
}

TEST(WaitingRoom, LoopbackPeersAreNeverCountedOrRefused) {
    HttpTestServer server(router());  // the production predicate: loopback is exempt
    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 40; ++i)
        open.push_back(servedClient(server.port()));
    EXPECT_TRUE(server.openCounts().empty());
}

TEST(WaitingRoom, AddressesHaveSeparateCountsAndLeaveTheTableAtZero) {
    HttpTestServer server(router(), neverExempt, 2);
    auto a1 = servedClient(server.port(), "127.0.0.1");
    auto a2 = servedClient(server.port(), "127.0.0.1");
    auto b1 = servedClient(server.port(), "127.0.0.2");
    EXPECT_EQ(server.openCounts(),
              (std::map<std::string, int>{{"127.0.0.1", 2}, {"127.0.0.2", 1}}));

    RawHttpClient refused(server.port(), RawHttpClient::kPatience, "127.0.0.1");
    EXPECT_EQ(refused.readToEnd(), std::string(kBusyReply));
    auto b2 = servedClient(server.port(), "127.0.0.2");

    a1.reset();
    a2.reset();
    ASSERT_TRUE(waitFor([&] { return server.openCounts().count("127.0.0.1") == 0; }));
    EXPECT_EQ(server.openCounts(), (std::map<std::string, int>{{"127.0.0.2", 2}}));
}

TEST(WaitingRoom, LingeringCloseLetsTheClientReadTheWholeReplyDespiteAnUnreadBody) {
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
    EXPECT_EQ(client.endWithin(30000ms), RawHttpClient::End::Closed);
}

TEST(WaitingRoom, StopEndsWaitingConnectionsPromptly) {
    struct Case {
        std::string name;
        bool sendOneRequest;  // then the connection waits in its 5 s keep-alive wait; else for its
                              // first request head, without a worker
    };
    for (const Case& c : {Case{"keep-alive wait", true}, Case{"first-request wait", false}}) {
        SCOPED_TRACE(c.name);
        auto handlers = router();
        auto server = std::make_unique<HttpTestServer>(handlers, neverExempt, AddressLimits::kDefaultLimit, nullptr,
                                                       Poco::Timespan(15, 0), "127.0.0.1", isThisComputerPeer,
                                                       stoppedRoomClock());
        std::unique_ptr<RawHttpClient> client;
        if (c.sendOneRequest) {
            client = servedClient(server->port());
        } else {
            client = std::make_unique<RawHttpClient>(server->port());
            const std::string part = "OPTIONS / HTTP/1.1\r\n";
            client->send(part);
            ASSERT_TRUE(waitFor([&] { return server->bytesTakenIn() >= part.size(); }, 30000ms));
            EXPECT_EQ(server->workersInUse(), 0) << "an unfinished head took a worker";
        }
        server->stop();
        // The room's clock stands still: the abort, not a time-out, ended it.
        EXPECT_TRUE(client->closedWithin(30000ms));
        EXPECT_TRUE(waitFor([&] { return server->openCounts().empty(); }));
    }
}

TEST(WaitingRoom, AConnectionMadeOnceTheStopHasBegunIsAbortedToo) {
    // The stop raises the server-stopped event after the TCP server stopped accepting, but a
    // worker may still be making a connection that was accepted just before: that connection
    // starts listening to the event too late. Here the event has passed before it exists.
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    auto handlers = router();
    HttpTestServer server(handlers, neverExempt, AddressLimits::kDefaultLimit, stopping, Poco::Timespan(15, 0),
                          "127.0.0.1", isThisComputerPeer, stoppedRoomClock());
    stopping->store(true);
    handlers->notifyServerStopped(true);

    RawHttpClient client(server.port());
    client.send(kOptions);
    // The room's clock stands still, so its keep-alive wait never ends: the abort ended it.
    EXPECT_TRUE(client.closedWithin(30000ms));
    EXPECT_TRUE(waitFor([&] { return server.openCounts().empty(); }));
}

TEST(WaitingRoom, SlowClientsNeitherTakeAWorkerNorStay) {
    // With a 1 s connection time-out, each request must arrive whole within 1 s of its first byte
    // (and one more second for every 16 KiB of body); a head or body that is still coming takes
    // no worker. The room's clock moves by hand.
    struct Case {
        const char* name;
        bool servedFirst;     // one request answered before the slow one, on the same connection
        std::string sent;     // what has come when the time is up
        std::string reply;    // what the slow client gets before the close
    };
    const std::string bodyHead = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 200\r\n\r\n";
    const Case cases[] = {
        {"silent", false, "", ""},
        {"head in part", false, kOptions.substr(0, 20), ""},
        {"next request in part", true, kOptions.substr(0, 20), ""},
        {"body in part", false, bodyHead + std::string(100, 'b'), std::string(kBodyIncompleteReply)},
    };
    std::atomic<std::chrono::steady_clock::rep> ticks{0};
    test::LayerSeams seams;
    seams.keepWorkerWait = 0ms;
    seams.roomClock = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
    };
    const auto advance = [&](std::chrono::steady_clock::duration by) { ticks += by.count(); };
    auto handlers = router();
    HttpTestServer server(handlers, neverExempt, AddressLimits::kDefaultLimit, nullptr, Poco::Timespan(1, 0),
                          "127.0.0.1", isThisComputerPeer, seams);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = c.servedFirst ? servedClient(server.port())
                                    : std::make_unique<RawHttpClient>(server.port(), Poco::Timespan(30, 0));
        // Taken in by the room (its clock read then), and not with a worker.
        ASSERT_TRUE(waitFor(
            [&] { return server.workersInUse() == 0 && server.openCounts() == std::map<std::string, int>{{"127.0.0.1", 1}}; },
            30000ms));
        const std::uint64_t before = server.bytesTakenIn();
        if (!c.sent.empty()) client->send(c.sent);
        // Every byte sent is in the room's hands.
        ASSERT_TRUE(waitFor([&] { return server.bytesTakenIn() >= before + c.sent.size(); }, 30000ms));
        EXPECT_EQ(server.workersInUse(), 0);

        // Just short of the time-out: the room has looked at the time since, and the slow client
        // is still there.
        advance(999ms);
        test::roomLooked([&] { servedClient(server.port()); });
        EXPECT_EQ(client->endWithin(0ms), RawHttpClient::End::Open) << "closed before its time-out";

        advance(1ms);
        servedClient(server.port());
        EXPECT_EQ(client->readToEnd(), c.reply);
        EXPECT_TRUE(waitFor([&] { return server.openCounts().empty(); }, 30000ms));
    }
}

// Handlers for "/block" and the event stream wait until released; every other path reads its body
// and is answered 200.
class BlockingHandlers {
public:
    BlockingHandlers()
        : factory_(new test::FunctionHandlerFactory([this](const Poco::Net::HTTPServerRequest& request) {
              const bool block = request.getURI() == "/block" || request.getURI() == "/api/events/stream";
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


// `count` connections from this computer, each with a request that blocks in its handler.
std::vector<std::unique_ptr<RawHttpClient>> blockingRequests(unsigned short port, int count) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < count; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        clients.back()->send(kBlock);
    }
    return clients;
}

TEST(WaitingRoom, KeptAliveConnectionsWaitForTheirNextRequestWithoutAWorker) {
    // 64 workers. With 64 idle kept-alive connections, 64 more requests still all get a worker
    // at once, and the idle connections stay usable.
    BlockingHandlers handlers;
    HttpTestServer server(handlers.factory());
    BlockingHandlers::ReleaseAtEnd release{handlers};
    std::vector<std::unique_ptr<RawHttpClient>> idle;
    for (int i = 0; i < 64; ++i)
        idle.push_back(servedClient(server.port(), {}, kGet, 200));
    auto busy = blockingRequests(server.port(), 64);
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == 64; })) << handlers.entered();
    handlers.releaseAll();
    for (auto& client : busy)
        EXPECT_EQ(client->readReply().status, 200);
    for (auto& client : idle) {
        client->send(kGet);
        EXPECT_EQ(client->readReply().status, 200);
    }
}

TEST(WaitingRoom, AShareOfTheWorkersIsKeptForThisComputer) {
    // 127.0.0.1 plays this computer, 127.0.0.2 another one (its connections are not limited here).
    BlockingHandlers handlers;
    const Poco::Net::IPAddress here("127.0.0.1");
    HttpTestServer server(
        handlers.factory(), isLoopbackPeer, AddressLimits::kDefaultLimit,
        nullptr, Poco::Timespan(15, 0), "127.0.0.1",
        [&](const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress&) { return peer == here; });
    BlockingHandlers::ReleaseAtEnd release{handlers};
    // Other computers ask for all 64 workers at once and get only the general ones.
    const int general = 64 - WorkerShares::kKeptForThisComputer;
    std::vector<std::unique_ptr<RawHttpClient>> remote;
    for (int i = 0; i < 64; ++i) {
        remote.push_back(std::make_unique<RawHttpClient>(server.port(), RawHttpClient::kPatience,
                                                         "127.0.0." + std::to_string(2 + i % 4)));
        remote.back()->send(kBlock);
    }
    ASSERT_TRUE(waitFor([&] { return handlers.entered() >= general; }));

    // This computer still gets workers, including for a request that holds one.
    for (int i = 0; i < 3; ++i) {
        RawHttpClient local(server.port(), RawHttpClient::kPatience, "127.0.0.1");
        local.send(kGet);
        EXPECT_EQ(local.readReply().status, 200);
    }
    // A general worker that comes free goes to the next waiting request of the other computer.
    // (Released while only the other computer's requests are held, so that it is a general one.)
    handlers.releaseOne();
    EXPECT_TRUE(waitFor([&] { return handlers.entered() == general + 1; }));

    auto localBusy = std::make_unique<RawHttpClient>(server.port(), RawHttpClient::kPatience, "127.0.0.1");
    localBusy->send(kBlock);
    ASSERT_TRUE(waitFor([&] { return handlers.entered() >= general + 2; }));
    RawHttpClient local(server.port(), RawHttpClient::kPatience, "127.0.0.1");
    local.send(kGet);
    EXPECT_EQ(local.readReply().status, 200);
    EXPECT_EQ(handlers.entered(), general + 2) << "the other computer took a kept worker";
    handlers.releaseAll();
    for (auto& client : remote)
        EXPECT_EQ(client->readReply().status, 200);
    EXPECT_EQ(localBusy->readReply().status, 200);
}

TEST(WaitingRoom, ACompleteRequestWaitingForAWorkerIsAnsweredAfterTheTimeOut) {
    // All 64 workers stay busy for longer than the 1 s time-out; a whole request that waits
    // meanwhile is answered once a worker is free, not cut off by its time-out.
    BlockingHandlers handlers;
    test::LogCapture log("HttpServer");
    // The requests' deadlines run on a clock moved by hand.
    std::atomic<std::chrono::steady_clock::rep> ticks{0};
    test::LayerSeams seams;
    seams.deadlineClock = [&] {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
    };
    seams.roomClock = seams.deadlineClock;
    HttpTestServer server(handlers.factory(), isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                          Poco::Timespan(1, 0), "127.0.0.1", isThisComputerPeer, seams);
    BlockingHandlers::ReleaseAtEnd release{handlers};
    auto busy = blockingRequests(server.port(), 64);
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == 64; }, 30000ms));
    RawHttpClient late(server.port());
    std::uint64_t before = server.bytesTakenIn();
    late.send(kGet);
    ASSERT_TRUE(waitFor([&] { return server.bytesTakenIn() >= before + kGet.size(); }, 30000ms));
    ticks += std::chrono::steady_clock::duration(1500ms).count();
    handlers.releaseOne();
    EXPECT_EQ(late.readReply().status, 200);
    handlers.releaseAll();
    for (auto& client : busy)
        EXPECT_EQ(client->readReply().status, 200);
    EXPECT_FALSE(log.contains("closed", Poco::Message::PRIO_WARNING)) << log.dump();

    // A request that does not arrive whole in time is still closed, and that is logged.
    const auto roomLooked = [&] {
        test::roomLooked([&] {
            RawHttpClient other(server.port());
            other.send(kGet);
            EXPECT_EQ(other.readReply().status, 200);
        });
    };
    RawHttpClient slow(server.port());
    const std::string part = "POST /fast HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc";
    before = server.bytesTakenIn();
    slow.send(part);
    ASSERT_TRUE(waitFor([&] { return server.bytesTakenIn() >= before + part.size(); }, 30000ms));
    ticks += std::chrono::steady_clock::duration(999ms).count();
    roomLooked();
    EXPECT_EQ(slow.endWithin(0ms), RawHttpClient::End::Open) << "closed before its deadline";
    ticks += std::chrono::steady_clock::duration(1ms).count();
    roomLooked();
    EXPECT_EQ(slow.readToEnd(), std::string(kBodyIncompleteReply));
    EXPECT_TRUE(waitFor([&] {
        return log.contains("HTTP connection from 127.0.0.1 closed: request not complete within 1 s",
                            Poco::Message::PRIO_WARNING);
    })) << log.dump();
}

// This computer is 127.0.0.1 alone; other loopback addresses play other computers, counted and
// limited like them.
bool onlyHereExempt(const Poco::Net::IPAddress& peer) {
    return peer == Poco::Net::IPAddress("127.0.0.1");
}
bool onlyHereIsThisComputer(const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress&) {
    return onlyHereExempt(peer);
}
std::string other(int n) {
    return "127.0.0." + std::to_string(2 + n);
}

TEST(WaitingRoom, EveryRequestHeadMeetsTheSameFramingRuleWhereverItStands) {
    // While shutting down, every POST that reaches the router is answered 403 without its body
    // being read: a 400 proves the refusal came before the library and the router saw it.
    struct Case {
        const char* name;
        std::string headers;
        std::string body;
        int status;  // 403: accepted, reached the router
    };
    const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
    const Case cases[] = {
        {"one length", "Content-Length: 5\r\n", "hello", 403},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunks, 403},
        {"chunked in capitals", "Transfer-Encoding: Chunked\r\n", chunks, 403},
        {"chunked with an extension", "Transfer-Encoding: chunked\r\n", "5;a=b\r\nhello\r\n0\r\n\r\n", 403},
        {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello!", 400},
        {"the same length twice", "Content-Length: 5\r\nContent-Length: 5\r\n", "hello", 400},
        {"a list of lengths beside chunked", "Content-Length: 1, 2\r\nTransfer-Encoding: chunked\r\n", chunks, 400},
        {"a length the library reads as 12", "Content-Length: 1,2\r\n", "hello world!", 400},
        {"a list of lengths", "Content-Length: 1, 2\r\n", "hello", 400},
        {"a blank before the colon", "Content-Length : 5\r\n", "hello", 400},
        {"a signed length", "Content-Length: +5\r\n", "hello", 400},
        {"identity before chunked", "Transfer-Encoding: identity, chunked\r\n", chunks, 400},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunks, 400},
        {"another coding", "Transfer-Encoding: gzip\r\n", "hello", 400},
        {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", chunks, 400},
        {"an encoded-word coding", "Transfer-Encoding: =?UTF-8?Q?chunked?=\r\n", chunks, 400},
        {"an encoded-word length", "Content-Length: =?UTF-8?Q?5?=\r\n", "hello", 400},
        {"a folded length", "Content-Length:\r\n 5\r\n", "hello", 400},
        {"chunked then a vertical tab", "Transfer-Encoding: chunked\v\r\n", chunks, 400},
        {"a NUL inside a field name", std::string("X-A\0b: 1\r\n", 10), "", 400},
        {"a head over 64 KiB", "X-Big: " + std::string(70000, 'a') + "\r\n", "", 431},
    };
    struct Position {
        const char* name;
        bool behindAnother;  // in the same write as a request before it
        bool afterReply;     // sent once the reply to a request before it is in
        std::chrono::milliseconds keepWorkerWait;
    };
    const Position positions[] = {
        {"alone", false, false, 10ms},
        {"behind another in the same write", true, false, 10ms},
        {"next, while the worker waits for it", false, true, 60000ms},
        {"next, through the waiting room", false, true, 0ms},
    };
    for (const Position& p : positions) {
        SCOPED_TRACE(p.name);
        ServiceContext context;
        context.shuttingDown = std::make_shared<std::atomic<bool>>(true);
        Poco::SharedPtr<AppRequestHandlerFactory> handlers = new AppRequestHandlerFactory(context);
        test::LayerSeams seams;
        seams.keepWorkerWait = p.keepWorkerWait;
        HttpTestServer server(handlers, isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                              Poco::Timespan(15, 0), "127.0.0.1", isThisComputerPeer, seams);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            RawHttpClient client(server.port());
            if (p.afterReply) {
                client.send(kOptions);
                ASSERT_EQ(client.readReply().status, 204);
            }
            client.send((p.behindAnother ? kOptions : "") + "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                        c.headers + "\r\n" + c.body);
            if (p.behindAnother) {
                EXPECT_EQ(client.readReply().status, 204);
            }
            const test::RawReply reply = client.readReply();
            EXPECT_EQ(reply.status, c.status);
            if (c.status == 403) {
                // The body was read to its end and not a byte further.
                client.send(kOptions);
                EXPECT_EQ(client.readReply().status, 204);
                continue;
            }
            EXPECT_EQ(reply.header("connection"), "Close");
            EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
            EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
            if (c.status == 400) {
                EXPECT_EQ(reply.body, R"({"error":"bad request framing","ok":false})");
            }
            EXPECT_TRUE(client.closedWithin(30000ms));
        }
    }
}

TEST(WaitingRoom, AnAddressAtItsLimitIsRefusedAtOnceWhileEveryWorkerIsBusy) {
    BlockingHandlers handlers;
    HttpTestServer server(handlers.factory(), onlyHereExempt, 2, nullptr, Poco::Timespan(15, 0), "127.0.0.1",
                          onlyHereIsThisComputer);
    BlockingHandlers::ReleaseAtEnd release{handlers};
    auto busy = blockingRequests(server.port(), 64);
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == 64; }));

    // Two connections from another computer are open (silent), the third is over the limit.
    RawHttpClient first(server.port(), RawHttpClient::kPatience, other(0));
    RawHttpClient second(server.port(), RawHttpClient::kPatience, other(0));
    ASSERT_TRUE(waitFor([&] { return server.openCounts()[other(0)] == 2; }));
    RawHttpClient refused(server.port(), RawHttpClient::kPatience, other(0));
    EXPECT_EQ(refused.readToEnd(), std::string(kBusyReply)) << "the refusal needs no worker";
    EXPECT_EQ(handlers.entered(), 64);
}

TEST(WaitingRoom, EachOtherComputerHasItsShareOfTheWorkers) {
    // Two addresses hold requests on all 32 of their connections each; a third computer is
    // still served at once.
    BlockingHandlers handlers;
    HttpTestServer server(handlers.factory(), onlyHereExempt, AddressLimits::kDefaultLimit, nullptr,
                          Poco::Timespan(15, 0), "127.0.0.1", onlyHereIsThisComputer);
    BlockingHandlers::ReleaseAtEnd release{handlers};
    std::vector<std::unique_ptr<RawHttpClient>> holding;
    for (int i = 0; i < 64; ++i) {
        holding.push_back(std::make_unique<RawHttpClient>(server.port(), RawHttpClient::kPatience, other(i % 2)));
        holding.back()->send(kBlock);
    }
    const int shares = 2 * WorkerShares::kPerRemoteAddress;
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == shares; }));

    RawHttpClient third(server.port(), RawHttpClient::kPatience, other(2));
    third.send(kGet);
    EXPECT_EQ(third.readReply().status, 200);
    EXPECT_EQ(handlers.entered(), shares) << "an address took more than its share";

    // Each request beyond a share waited in the room with its head and is served in turn.
    handlers.releaseAll();
    for (auto& client : holding)
        EXPECT_EQ(client->readReply().status, 200);
}

TEST(WaitingRoom, ThisComputersStreamsLeaveTheKeptWorkersToItsShortRequests) {
    BlockingHandlers handlers;
    const std::string stream = "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    test::LayerSeams seams;
    seams.perRemoteAddress = 64;
    HttpTestServer server(handlers.factory(), onlyHereExempt, 64, nullptr, Poco::Timespan(15, 0), "127.0.0.1",
                          onlyHereIsThisComputer, seams);
    BlockingHandlers::ReleaseAtEnd release{handlers};
    // Eight UI pages here hold their event streams; then another computer asks for every worker.
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<RawHttpClient>(server.port()));
        held.back()->send(stream);
    }
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == 8; }));
    for (int i = 0; i < 64; ++i) {
        held.push_back(std::make_unique<RawHttpClient>(server.port(), RawHttpClient::kPatience, other(0)));
        held.back()->send(kBlock);
    }
    const int general = 64 - WorkerShares::kKeptForThisComputer;
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == general; }));

    RawHttpClient local(server.port());
    local.send(kGet);
    EXPECT_EQ(local.readReply().status, 200) << "the streams took the workers kept for this computer";
    EXPECT_EQ(handlers.entered(), general);
    handlers.releaseAll();
}

TEST(WaitingRoom, StrangersCannotCloseThisComputersKeptAliveConnections) {
    // 81 kept-alive connections of this computer wait between requests; then ten other computers
    // open 32 silent connections each, more than the room's places. The room's clock stands
    // still: no connection leaves by a time-out, however long the machine takes.
    test::LayerSeams seams;
    seams.roomClock = [] { return std::chrono::steady_clock::time_point{}; };
    HttpTestServer server(router(), onlyHereExempt, AddressLimits::kDefaultLimit, nullptr, Poco::Timespan(15, 0),
                          "127.0.0.1", onlyHereIsThisComputer, seams);
    std::vector<std::unique_ptr<RawHttpClient>> kept;
    for (int i = 0; i < 81; ++i)
        kept.push_back(servedClient(server.port()));
    std::vector<std::unique_ptr<RawHttpClient>> strangers;
    for (int i = 0; i < 320; ++i)
        strangers.push_back(std::make_unique<RawHttpClient>(server.port(), RawHttpClient::kPatience, other(i % 10)));
    // The room took in what it could: no address more than the others.
    ASSERT_TRUE(waitFor([&] {
        int open = 0;
        for (const auto& [address, count] : server.openCounts())
            open += count;
        return open >= static_cast<int>(WaitingRoom::kMaxWaiting) - 81 - 10;
    }));
    // A full room takes a place from the address that holds most: once the room has taken in
    // every newcomer, none holds more than another by over one.
    const auto even = [&] {
        int most = 0;
        int fewest = AddressLimits::kDefaultLimit;
        const auto counts = server.openCounts();
        for (const auto& [address, count] : counts) {
            most = std::max(most, count);
            fewest = std::min(fewest, count);
        }
        return counts.size() == 10 && most - fewest <= 1;
    };
    EXPECT_TRUE(waitFor(even));
    for (auto& client : kept) {
        client->send(kOptions);
        EXPECT_EQ(client->readReply().status, 204);
    }
}

// The server side of connections to `port` that the client has closed and the server has not.
int halfClosedOn(unsigned short port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    int count = 0;
    char local[16];
    std::snprintf(local, sizeof local, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state;
        fields >> slot >> localAddress >> remoteAddress >> state;
        if (localAddress.size() > 5 && localAddress.substr(localAddress.size() - 5) == local && state == "08") ++count;
    }
    return count;
}

TEST(WaitingRoom, AClientThatClosesBeforeItsHeadIsWholeFreesItsPlaceAtOnce) {
    HttpTestServer server(router(), neverExempt, AddressLimits::kDefaultLimit, nullptr, Poco::Timespan(15, 0),
                          "127.0.0.1", isThisComputerPeer, stoppedRoomClock());
    for (int i = 0; i < 20; ++i) {
        RawHttpClient client(server.port());
        client.send("GET / HTTP/1.1\r\nHost: 127.");
    }
    // The room's clock stands still: only noticing the close frees them.
    EXPECT_TRUE(waitFor([&] { return halfClosedOn(server.port()) == 0; }, 30000ms))
        << halfClosedOn(server.port());
    EXPECT_TRUE(waitFor([&] { return server.openCounts().empty(); }, 30000ms));
}

TEST(WaitingRoom, AWorkerWaitsForAWholeNextHeadOnlyForItsShortWait) {
    for (const auto wait : {60000ms, 0ms}) {
        SCOPED_TRACE(wait.count());
        test::LayerSeams seams;
        seams.keepWorkerWait = wait;
        HttpTestServer server(router(), isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                              Poco::Timespan(15, 0), "127.0.0.1", isThisComputerPeer, seams);
        auto client = servedClient(server.port());
        if (wait > 0ms) {
            // The worker waits for the next request itself: the room never sees it.
            const std::uint64_t before = server.bytesTakenIn();
            client->send(kOptions);
            EXPECT_EQ(client->readReply().status, 204);
            EXPECT_EQ(server.bytesTakenIn(), before) << "the request went through the room";
            EXPECT_EQ(server.workersInUse(), 1);
            // Half a head does not keep the worker: it goes on waiting in the room.
            client->send("OPTIONS / HTTP/1.1\r\n");
            EXPECT_TRUE(waitFor([&] { return server.workersInUse() == 0; }, 30000ms));
            client->send("Host: 127.0.0.1\r\n\r\n");
        } else {
            EXPECT_TRUE(waitFor([&] { return server.workersInUse() == 0; }));
            client->send(kOptions);
        }
        EXPECT_EQ(client->readReply().status, 204);
    }
}

TEST(WaitingRoom, ThisComputersShortRequestsKeepTheirWorkersWhenAllAreBusy) {
    // 64 kept-alive connections of this computer, each after its reply: while no request waits
    // for a worker, each keeps its own rather than going through the room for every request.
    test::LayerSeams seams;
    seams.keepWorkerWait = 60000ms;
    HttpTestServer server(router(), isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                          Poco::Timespan(15, 0), "127.0.0.1", isThisComputerPeer, seams);
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(servedClient(server.port()));
    EXPECT_TRUE(waitFor([&] { return server.workersInUse() == 64; }, 30000ms)) << server.workersInUse();
    for (auto& client : clients) {
        client->send(kOptions);
        EXPECT_EQ(client->readReply().status, 204);
    }
}

TEST(WaitingRoom, ARequestHeldBackByItsOwnAddressesShareTakesNoKeptConnectionsWorker) {
    // Another computer holds its whole share of the workers and has one more request waiting.
    // No worker coming free would serve that request, so this computer's kept-alive connection
    // keeps its worker between requests.
    BlockingHandlers handlers;
    test::LayerSeams seams;
    seams.keepWorkerWait = 60000ms;
    HttpTestServer server(handlers.factory(), onlyHereExempt, AddressLimits::kDefaultLimit, nullptr,
                          Poco::Timespan(15, 0), "127.0.0.1", onlyHereIsThisComputer, seams);
    BlockingHandlers::ReleaseAtEnd release{handlers};
    std::vector<std::unique_ptr<RawHttpClient>> holding;
    for (int i = 0; i <= WorkerShares::kPerRemoteAddress; ++i) {
        holding.push_back(std::make_unique<RawHttpClient>(server.port(), RawHttpClient::kPatience, other(0)));
        holding.back()->send(kBlock);
    }
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == WorkerShares::kPerRemoteAddress; }));

    auto local = servedClient(server.port(), {}, kGet, 200);
    // Served by the worker that kept the connection: the room never sees the request.
    const std::uint64_t before = server.bytesTakenIn();
    local->send(kGet);
    EXPECT_EQ(local->readReply().status, 200);
    EXPECT_EQ(server.bytesTakenIn(), before)
        << "this computer's connection went back to the room for a request it cannot help";
    EXPECT_EQ(server.workersInUse(), WorkerShares::kPerRemoteAddress + 1);
    EXPECT_EQ(handlers.entered(), WorkerShares::kPerRemoteAddress);
    handlers.releaseAll();
    // Each connection goes once answered: its worker would otherwise keep waiting the whole
    // keep-wait above for a next request, and the last request with it.
    for (auto& client : holding) {
        EXPECT_EQ(client->readReply().status, 200);
        client.reset();
    }
}

TEST(WaitingRoom, HeadAndKeepAliveTimeOutsRunOnTheRoomsClock) {
    std::atomic<std::chrono::steady_clock::rep> ticks{0};
    test::LayerSeams seams;
    seams.keepWorkerWait = 0ms;
    seams.roomClock = [&] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
    const auto advance = [&](std::chrono::steady_clock::duration by) { ticks += by.count(); };
    test::LogCapture log("HttpServer");
    HttpTestServer server(router(), neverExempt, AddressLimits::kDefaultLimit, nullptr, Poco::Timespan(15, 0),
                          "127.0.0.1", isThisComputerPeer, seams);
    // Asked on connections from this computer, which are not counted.
    const auto roomLooked = [&] {
        test::roomLooked([&] {
            RawHttpClient other(server.port(), RawHttpClient::kPatience, "127.0.0.2");
            other.send(kOptions);
            EXPECT_EQ(other.readReply().status, 204);
        });
    };
    RawHttpClient silent(server.port());
    RawHttpClient partial(server.port());
    const std::string part = "OPTIONS / HTTP/1.1\r\n";
    partial.send(part);
    ASSERT_TRUE(waitFor([&] { return server.bytesTakenIn() >= part.size(); }, 30000ms));
    auto kept = servedClient(server.port());
    ASSERT_TRUE(waitFor([&] { return server.workersInUse() == 0; }, 30000ms));
    roomLooked();
    EXPECT_EQ(kept->endWithin(0ms), RawHttpClient::End::Open);

    advance(5s);  // the keep-alive time-out
    roomLooked();
    EXPECT_TRUE(kept->closedWithin(30000ms));
    EXPECT_EQ(silent.endWithin(0ms), RawHttpClient::End::Open);
    EXPECT_EQ(partial.endWithin(0ms), RawHttpClient::End::Open);
    EXPECT_FALSE(log.contains("closed", Poco::Message::PRIO_WARNING)) << "an idle kept-alive end is normal";

    advance(10s);  // the head time-out
    roomLooked();
    EXPECT_TRUE(silent.closedWithin(30000ms));
    EXPECT_TRUE(partial.closedWithin(30000ms));
    EXPECT_TRUE(waitFor([&] {
        return log.contains("HTTP connection from 127.0.0.1 closed: request head not complete within 15 s",
                            Poco::Message::PRIO_WARNING);
    })) << log.dump();
}

TEST(WaitingRoom, SlowBodiesTakeNoWorkerAndEveryoneElseIsServed) {
    // Other computers open connections and send login heads with bodies that never arrive whole.
    // The room reads the bodies: no worker waits on them, another computer's request is served,
    // and this computer's event stream opens. The room's clock stands still: nobody is timed out.
    struct Case {
        int addresses;
        int perAddress;
    };
    for (const Case& c : {Case{4, 32}, Case{8, 32}, Case{16, 8}}) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses x " + std::to_string(c.perAddress));
        BlockingHandlers handlers;
        test::LayerSeams seams;
        seams.roomClock = [] { return std::chrono::steady_clock::time_point{}; };
        seams.deadlineClock = seams.roomClock;
        HttpTestServer server(handlers.factory(), onlyHereExempt, AddressLimits::kDefaultLimit, nullptr,
                              Poco::Timespan(15, 0), "127.0.0.1", onlyHereIsThisComputer, seams);
        BlockingHandlers::ReleaseAtEnd release{handlers};
        const std::string slow = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 40\r\n\r\n{\"password\":";
        std::vector<std::unique_ptr<RawHttpClient>> attack;
        for (int i = 0; i < c.addresses * c.perAddress; ++i) {
            attack.push_back(std::make_unique<RawHttpClient>(server.port(), Poco::Timespan(30, 0), other(i % c.addresses)));
            attack.back()->send(slow);
        }
        ASSERT_TRUE(waitFor(
            [&] { return server.bytesTakenIn() >= static_cast<std::uint64_t>(attack.size() * slow.size()); }, 30000ms))
            << server.bytesTakenIn();
        EXPECT_EQ(server.workersInUse(), 0) << "a request without its whole body took a worker";

        RawHttpClient another(server.port(), Poco::Timespan(30, 0), other(c.addresses));
        another.send(kGet);
        EXPECT_EQ(another.readReply().status, 200);
        RawHttpClient stream(server.port(), Poco::Timespan(30, 0), "127.0.0.1");
        stream.send("GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(waitFor([&] { return handlers.entered() == 1; }, 30000ms)) << "the event stream did not open";
        handlers.releaseAll();
        EXPECT_EQ(stream.readReply().status, 200);
    }
}

TEST(WaitingRoom, WaitingRequestsTakeTurnsByAddressSoThatANewcomerIsNext) {
    // Four addresses keep requests waiting behind every general worker they hold; a request of
    // a fifth computer that comes last gets the next worker that comes free.
    BlockingHandlers handlers;
    HttpTestServer server(handlers.factory(), onlyHereExempt, AddressLimits::kDefaultLimit, nullptr,
                          Poco::Timespan(15, 0), "127.0.0.1", onlyHereIsThisComputer);
    BlockingHandlers::ReleaseAtEnd release{handlers};
    std::vector<std::unique_ptr<RawHttpClient>> holding;
    for (int i = 0; i < 4 * 32; ++i) {
        holding.push_back(std::make_unique<RawHttpClient>(server.port(), Poco::Timespan(30, 0), other(i % 4)));
        holding.back()->send(kBlock);
    }
    const int general = 64 - WorkerShares::kKeptForThisComputer;
    ASSERT_TRUE(waitFor([&] { return handlers.entered() == general; }, 30000ms));
    const std::uint64_t before = server.bytesTakenIn();
    RawHttpClient newcomer(server.port(), Poco::Timespan(30, 0), other(4));
    newcomer.send(kGet);
    ASSERT_TRUE(waitFor([&] { return server.bytesTakenIn() >= before + kGet.size(); }, 30000ms));
    handlers.releaseOne();
    EXPECT_EQ(newcomer.readReply().status, 200);
    handlers.releaseAll();
    for (auto& client : holding)
        EXPECT_EQ(client->readReply().status, 200);
}

TEST(WaitingRoom, AHeadSentInSmallPiecesIsReadOnce) {
    // 16 KiB of head in 16-byte pieces, each taken in by the room before the next is sent: what
    // the room copies from the connection grows with the head's length, not with its square.
    HttpTestServer server(router());
    RawHttpClient client(server.port(), Poco::Timespan(30, 0));
    std::string head = "OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 4; ++i)
        head += "X-Long-" + std::to_string(i) + ": " + std::string(4096, 'a') + "\r\n";
    head += "\r\n";
    const std::uint64_t before = server.bytesTakenIn();
    const std::size_t last = (head.size() - 1) / 16 * 16;
    for (std::size_t at = 0; at < last; at += 16) {
        client.send(head.substr(at, 16));
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (server.bytesTakenIn() < before + at + 16 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(50us);
    }
    const std::uint64_t copied = server.bytesTakenIn() - before;
    client.send(head.substr(last));
    EXPECT_EQ(client.readReply().status, 204);
    EXPECT_LE(copied, 3 * head.size()) << "the head was read again for every piece";
}

TEST(WaitingRoom, AClientThatWaitsForWordToSendItsBodyGetsItFromTheRoom) {
    HttpTestServer server(router());
    RawHttpClient client(server.port(), Poco::Timespan(30, 0));
    client.send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\nEXPECT:  100-Continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(client.readUntil("\r\n\r\n"), std::string(kContinueReply));
    client.send("hello");
    // The library may say so once more before its reply.
    const std::string rest = client.readUntil("HTTP/1.1 204 ");
    EXPECT_TRUE(rest == "HTTP/1.1 204 " || rest == std::string(kContinueReply) + "HTTP/1.1 204 ") << rest;
}

}  // namespace
}  // namespace lumastra
