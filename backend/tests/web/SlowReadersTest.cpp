// Clients on other computers that read their replies slowly or not at all, played by sockets in a
// second network namespace joined to the test's own private one by a veth pair: over a real link
// the system takes only part of a large reply, unlike over loopback, which takes it all at once.
// Each such client has a receive buffer of 4 KiB.

#include "web/EmbeddedFileRows.h"
#include "web/EmbeddedFiles.h"
#include "web/HeldReply.h"
#include "web/RequestRouter.h"
#include "web/WaitingRoom.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerNetwork.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::PeerNetwork;
using test::RawHttpClient;

using Ticks = std::atomic<std::chrono::steady_clock::rep>;

// A clock that moves only by hand.
WaitingRoom::Now handClock(Ticks& ticks) {
    return [&ticks] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load())); };
}
void moveClock(Ticks& ticks, std::chrono::steady_clock::duration by) {
    ticks += by.count();
}

// `count` connections from `from` (an address of the other computer) to the server, each with a
// receive buffer of 4 KiB; a generous receive time-out, since every wait of these tests is one.
std::vector<std::unique_ptr<RawHttpClient>> connectFrom(const PeerNetwork& network, const std::string& from,
                                                        unsigned short port, int count = 1) {
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    network.runAsPeer([&] {
        for (int i = 0; i < count; ++i) {
            Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
            socket.setReceiveBufferSize(4096);
            socket.impl()->bind(Poco::Net::SocketAddress(from, 0));
            socket.connect(Poco::Net::SocketAddress(PeerNetwork::kHere, port));
            clients.push_back(std::make_unique<RawHttpClient>(socket, Poco::Timespan(20, 0)));
        }
    });
    return clients;
}

// True once the server has ended the connection (closed or reset it); reads nothing.
bool endedByServer(RawHttpClient& client) {
    pollfd p{client.socket().impl()->sockfd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// True once bytes of the reply have arrived; reads nothing.
bool replyBegun(RawHttpClient& client) {
    pollfd p{client.socket().impl()->sockfd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

std::string get(const std::string& path, const std::string& extra = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + std::string(PeerNetwork::kHere) + "\r\n" + extra + "\r\n";
}

// Waits until every worker is free, then for the answer to a later request: by then the room has
// taken over every reply handed back to it, and its clock runs for them.
void untilTheRoomHasEveryReply(const test::HttpTestServer& server, const PeerNetwork& network) {
    ASSERT_TRUE(test::waitUntil([&] { return server.workersInUse() == 0; }, 20000ms));
    auto probe = std::move(connectFrom(network, PeerNetwork::kPeer, server.port()).front());
    probe->send("OPTIONS / HTTP/1.1\r\nHost: " + std::string(PeerNetwork::kHere) + "\r\n\r\n");
    EXPECT_LT(probe->readReply().status, 300);
}

// "/large" is an embedded file of `size` bytes served by the embedded files' own handler, every
// other path a short "small". Counts the requests for "/large" whose handler has returned.
class LargeFile {
public:
    explicit LargeFile(std::size_t size) : stored_(size) {
        for (std::size_t i = 0; i < size; ++i)
            stored_[i] = static_cast<unsigned char>(i * 7 + i / 251);
        file_.data = stored_.data();
        file_.size = stored_.size();
        file_.contentType = "application/octet-stream";
        factory_ = new test::FunctionHandlerFactory([this](const Poco::Net::HTTPServerRequest& request) {
            const bool large = request.getURI() == "/large";
            return new test::FunctionHandler([this, large](Poco::Net::HTTPServerRequest& request,
                                                           Poco::Net::HTTPServerResponse& response) {
                if (large) {
                    EmbeddedFileHandler(file_).handleRequest(request, response);
                    ++finished_;
                } else {
                    response.setContentLength(5);
                    response.send() << "small";
                }
            });
        });
    }
    Poco::SharedPtr<test::FunctionHandlerFactory> factory() const { return factory_; }
    std::string plain() const {
        const std::vector<unsigned char> bytes = unscrambleEmbeddedFile(file_);
        return std::string(bytes.begin(), bytes.end());
    }
    int finished() const { return finished_.load(); }

private:
    std::vector<unsigned char> stored_;
    EmbeddedFile file_;
    Poco::SharedPtr<test::FunctionHandlerFactory> factory_;
    std::atomic<int> finished_{0};
};

TEST(SlowReaders, ALargeReplyFreesItsWorkerAtOnceAndEndsItsConnectionAtTheReplyDeadline) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    PeerNetwork network;
    Ticks ticks{0};
    test::LayerSeams seams;
    seams.roomClock = handClock(ticks);
    test::LogCapture log("HttpServer");
    struct Case {
        const char* name;
        std::size_t size;
        bool held;  // else over the connection's share: the connection is reset at once
    };
    for (const Case& c : {Case{"within the connection's share", 200000, true},
                          Case{"over the connection's share", kReplyBufferPerConnection + 100000, false}}) {
        SCOPED_TRACE(c.name);
        LargeFile file(c.size);
        // A send time-out of a minute: a worker waiting for the client would stay far longer than
        // the waits below.
        test::HttpTestServer server(file.factory(), isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                                    Poco::Timespan(60, 0), PeerNetwork::kHere, isThisComputerPeer, seams);
        auto slow = std::move(connectFrom(network, PeerNetwork::kPeer, server.port()).front());
        slow->send(get("/large"));
        ASSERT_TRUE(test::waitUntil([&] { return file.finished() == 1; }, 20000ms))
            << "the worker waits for the client to read";
        untilTheRoomHasEveryReply(server, network);
        if (!c.held) {
            EXPECT_TRUE(test::waitUntil([&] { return endedByServer(*slow); }, 20000ms));
            EXPECT_EQ(server.heldReplyBytes(), 0u);
            continue;
        }
        EXPECT_GT(server.heldReplyBytes(), 0u) << "the system took the whole reply: nothing shows here";
        EXPECT_FALSE(endedByServer(*slow));

        // Just before the deadline the connection is still open, once the room has looked at it
        // since the clock moved.
        const auto probe = [&] {
            test::roomLooked([&] {
                auto other = std::move(connectFrom(network, PeerNetwork::kPeer, server.port()).front());
                other->send(get("/small"));
                EXPECT_EQ(other->readReply().body, "small");
            });
        };
        moveClock(ticks, kReplyDeadline - 1ms);
        probe();
        EXPECT_FALSE(endedByServer(*slow)) << "ended before its reply deadline";
        moveClock(ticks, 1ms);
        probe();
        EXPECT_TRUE(test::waitUntil([&] { return endedByServer(*slow); }, 20000ms));
        EXPECT_TRUE(test::waitUntil([&] { return server.heldReplyBytes() == 0; }, 20000ms));
        EXPECT_TRUE(test::waitUntil([&] {
            return log.contains("HTTP connection from 10.211.0.2 closed: reply not taken within 15 s",
                                Poco::Message::PRIO_WARNING);
        })) << log.dump();
    }
}

TEST(SlowReaders, AFastClientGetsEveryByteOfAHeldReply) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    PeerNetwork network;
    LargeFile file(200000);
    test::HttpTestServer server(file.factory(), isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                                Poco::Timespan(60, 0), PeerNetwork::kHere);
    for (const bool keepAlive : {true, false}) {
        SCOPED_TRACE(keepAlive ? "kept alive" : "closed after the reply");
        auto client = std::move(connectFrom(network, PeerNetwork::kPeer, server.port()).front());
        const int before = file.finished();
        client->send(get("/large", keepAlive ? "" : "Connection: close\r\n"));
        // The client reads only once its worker is gone, so that the room finishes the reply.
        ASSERT_TRUE(test::waitUntil([&] { return file.finished() == before + 1; }, 20000ms));
        ASSERT_TRUE(test::waitUntil([&] { return server.workersInUse() == 0; }, 20000ms));
        EXPECT_GT(server.heldReplyBytes(), 0u);
        const test::RawReply reply = client->readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-length"), std::to_string(200000));
        EXPECT_TRUE(reply.body == file.plain()) << "the body differs from the file";
        if (keepAlive) {
            client->send(get("/small"));
            EXPECT_EQ(client->readReply().body, "small");
            client->send("HEAD /large HTTP/1.1\r\nHost: " + std::string(PeerNetwork::kHere) + "\r\n\r\n");
            const test::RawReply head = client->readReply(true);
            EXPECT_EQ(head.status, 200);
            EXPECT_EQ(head.header("content-length"), std::to_string(200000));
            // Nothing of a body followed the head: the next reply is the next thing read.
            client->send(get("/small"));
            const test::RawReply after = client->readReply();
            EXPECT_EQ(after.status, 200);
            EXPECT_EQ(after.body, "small");
        } else {
            // An orderly close once every byte is out, not a reset.
            EXPECT_EQ(client->endWithin(20000ms), RawHttpClient::End::Closed);
        }
        EXPECT_TRUE(test::waitUntil([&] { return server.heldReplyBytes() == 0; }, 20000ms));
    }
}

TEST(SlowReaders, WhenTheRoomFinishesAsManyRepliesAsItMayTheAddressHoldingMostMakesWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    PeerNetwork network;
    Ticks ticks{0};
    test::LayerSeams seams;
    seams.roomClock = handClock(ticks);
    LargeFile file(100000);
    test::HttpTestServer server(file.factory(), isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                                Poco::Timespan(60, 0), PeerNetwork::kHere, isThisComputerPeer, seams);
    const std::vector<std::string> addresses = network.addPeerAddresses(10);
    // One address holds 32 unread replies, eight others 28 each: as many as the room finishes at
    // once. The first request of the first address is the oldest reply by the room's clock.
    static_assert(32 + 8 * 28 == WaitingRoom::kMaxReplying);
    std::vector<std::vector<std::unique_ptr<RawHttpClient>>> held(addresses.size());
    int requested = 0;
    const auto ask = [&](std::size_t a, int count) {
        for (auto& client : connectFrom(network, addresses[a], server.port(), count)) {
            client->send(get("/large"));
            held[a].push_back(std::move(client));
        }
        requested += count;
        ASSERT_TRUE(test::waitUntil([&] { return file.finished() == requested; }, 30000ms));
        untilTheRoomHasEveryReply(server, network);
    };
    ask(0, 1);
    moveClock(ticks, 1ms);
    ask(0, 31);
    for (std::size_t a = 1; a <= 8; ++a)
        ask(a, 28);
    ASSERT_GT(server.heldReplyBytes(), 0u);
    const auto ended = [&](std::size_t a) {
        return std::count_if(held[a].begin(), held[a].end(), [](auto& client) { return endedByServer(*client); });
    };
    for (std::size_t a = 0; a <= 8; ++a)
        ASSERT_EQ(ended(a), 0) << addresses[a];

    // Four newcomers from a tenth address: each takes the place of one of the first address's,
    // oldest first, which then holds no more than the others.
    ask(9, 4);
    EXPECT_TRUE(test::waitUntil([&] { return ended(0) == 4; }, 20000ms)) << ended(0);
    EXPECT_TRUE(endedByServer(*held[0].front())) << "not the oldest made way";
    for (std::size_t a = 1; a <= 9; ++a)
        EXPECT_EQ(ended(a), 0) << addresses[a];
}

// The largest file the service embeds, as a request path.
const embedded::FileRow& largestEmbeddedFile() {
    const embedded::FileRow* largest = &embedded::kFileRows[0];
    for (std::size_t i = 1; i < embedded::kFileRowCount; ++i)
        if (embedded::kFileRows[i].size > largest->size) largest = &embedded::kFileRows[i];
    return *largest;
}

TEST(SlowReaders, FourAddressesOfSlowReadersKeepNoOtherComputerWaiting) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const embedded::FileRow& largest = largestEmbeddedFile();
    ASSERT_GT(largest.size, 64u * 1024) << largest.path;
    PeerNetwork network;
    Ticks ticks{0};
    test::LayerSeams seams;
    seams.roomClock = handClock(ticks);
    ServiceContext context;
    context.shuttingDown = std::make_shared<std::atomic<bool>>(false);
    Poco::SharedPtr<AppRequestHandlerFactory> router = new AppRequestHandlerFactory(context);
    test::HttpTestServer server(router, isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
                                Poco::Timespan(60, 0), PeerNetwork::kHere, isThisComputerPeer, seams);
    const std::vector<std::string> addresses = network.addPeerAddresses(5);

    // Four other computers ask for the largest file on 16 connections each (together more than
    // the general workers) and read none of it.
    std::vector<std::unique_ptr<RawHttpClient>> attack;
    for (int a = 0; a < 4; ++a) {
        for (auto& client : connectFrom(network, addresses[static_cast<std::size_t>(a)], server.port(), 16)) {
            client->send(get(largest.path));
            attack.push_back(std::move(client));
        }
    }
    const auto count = [&](bool (*check)(RawHttpClient&)) {
        return std::count_if(attack.begin(), attack.end(), [&](auto& client) { return check(*client); });
    };
    const long general = 64 - WorkerShares::kKeptForThisComputer;
    ASSERT_TRUE(test::waitUntil([&] { return count(replyBegun) >= general; }, 30000ms)) << count(replyBegun);

    // A fifth computer is answered meanwhile, each time.
    const std::string& fifth = addresses[4];
    for (int i = 0; i < 4; ++i) {
        auto client = std::move(connectFrom(network, fifth, server.port()).front());
        client->send(i % 2 ? get("/") : "OPTIONS / HTTP/1.1\r\nHost: " + std::string(PeerNetwork::kHere) + "\r\n\r\n");
        EXPECT_EQ(client->readReply().status, i % 2 ? 200 : 204);
    }
    // Every attack request was served, and none holds a worker or has ended.
    EXPECT_TRUE(test::waitUntil([&] { return count(replyBegun) == 64; }, 30000ms)) << count(replyBegun);
    untilTheRoomHasEveryReply(server, network);
    EXPECT_GT(server.heldReplyBytes(), 0u);
    EXPECT_EQ(count(endedByServer), 0) << "the answers came from attack connections that ended";

    // Once their reply deadline passes, every attack connection is ended.
    moveClock(ticks, kReplyDeadline);
    EXPECT_TRUE(test::waitUntil([&] { return count(endedByServer) == 64; }, 30000ms)) << count(endedByServer);
    EXPECT_TRUE(test::waitUntil([&] { return server.heldReplyBytes() == 0; }, 20000ms));
    EXPECT_TRUE(test::waitUntil([&] {
        const auto counts = server.openCounts();
        return std::none_of(addresses.begin(), addresses.begin() + 4,
                            [&](const std::string& address) { return counts.count(address) != 0; });
    }, 20000ms));
}

}  // namespace
}  // namespace lumastra
