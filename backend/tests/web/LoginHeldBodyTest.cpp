// The login lock-out against a client on another computer that sends complete login request heads
// at once and holds their bodies (the passwords) back: played by sockets in a second network
// namespace joined to the test's own private one by a veth pair.

#include "web/LoginApi.h"
#include "web/UiAuth.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/PeerNetwork.h"
#include "fakes/TestSupport.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = LoginThrottle::Clock;
using test::PeerNetwork;
using test::RawHttpClient;
using test::RawReply;

TEST(LoginHeldBodies, BodiesHeldBackPastTheEndOfALockGetOneCheckAndThenTheNewLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    test::TempDir dir;
    initUiAuth(dir.file("ui_password.dat"));
    ASSERT_TRUE(setPassword("Studio-Pass1"));  // otherwise another computer may not even try

    // The throttle's clock moves by hand only; each password check is counted and fails.
    std::atomic<Clock::rep> ticks{(Clock::time_point{} + 1000h).time_since_epoch().count()};
    std::atomic<int> clockReads{0};
    std::atomic<int> checks{0};
    LoginThrottle throttle(
        [&] {
            ++clockReads;
            return Clock::time_point(Clock::duration(ticks.load()));
        },
        [&](const std::string&) {
            ++checks;
            return false;
        },
        [](const std::string&) { return false; });
    const auto advance = [&](Clock::duration by) { ticks += by.count(); };

    PeerNetwork network;
    Poco::SharedPtr<test::FunctionHandlerFactory> handlers = new test::FunctionHandlerFactory(
        [&](const Poco::Net::HTTPServerRequest&) { return new ApiLoginHandler(throttle); });
    // Room for every held-back request at once besides the ones that ended a moment ago, and a
    // worker for each of them.
    test::LayerSeams seams;
    seams.perRemoteAddress = 32;
    test::HttpTestServer server(handlers, isLoopbackPeer, 64, nullptr, Poco::Timespan(15, 0),
                                PeerNetwork::kHere, isThisComputerPeer, seams);
    const Poco::Net::SocketAddress target(PeerNetwork::kHere, server.port());
    const auto connect = [&](int count) {
        std::vector<std::unique_ptr<RawHttpClient>> clients;
        network.runAsPeer([&] {
            for (int i = 0; i < count; ++i)
                clients.push_back(std::make_unique<RawHttpClient>(Poco::Net::StreamSocket(target)));
        });
        return clients;
    };
    const auto head = [](const std::string& body) {
        return "POST /api/login HTTP/1.1\r\nHost: " + std::string(PeerNetwork::kHere) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n";
    };

    // Twelve wrong passwords, each after the lock of the one before: the twelfth locks for 60 s.
    for (int i = 0; i < 12; ++i) {
        advance(60s);
        auto client = std::move(connect(1).front());
        const std::string body = R"({"password":"guess)" + std::to_string(i) + R"("})";
        client->send(head(body) + body);
        ASSERT_EQ(client->readReply().status, 401) << "failure " << i + 1;
    }
    ASSERT_EQ(checks.load(), 12);
    advance(1ms);
    {
        auto client = std::move(connect(1).front());
        client->send(head("{}") + "{}");
        const RawReply locked = client->readReply();
        ASSERT_EQ(locked.status, 429);
        ASSERT_EQ(locked.header("retry-after"), "60");
    }
    ASSERT_EQ(checks.load(), 12) << "a locked attempt is not checked";

    // The lock ends; 32 request heads arrive, their bodies held back. The waiting room reads
    // each body before a worker gets its request: none is handled (or looks at the lock) yet.
    advance(60s);
    const int readsBefore = clockReads.load();
    auto held = connect(32);
    const std::string body = R"({"password":"guess"})";
    const std::uint64_t takenBefore = server.bytesTakenIn();
    for (auto& client : held)
        client->send(head(body));
    ASSERT_TRUE(test::waitUntil([&] { return server.bytesTakenIn() >= takenBefore + 32 * head(body).size(); },
                                30000ms));
    EXPECT_EQ(server.workersInUse(), 0) << "a request without its body took a worker";
    EXPECT_EQ(clockReads.load(), readsBefore);

    // The bodies come one after another, each once the reply to the one before is in, so that a
    // check slot is always free: the first fails and locks the address for 60 s, which every
    // later body meets when it is read.
    std::vector<RawReply> replies;
    for (auto& client : held) {
        client->send(body);
        replies.push_back(client->readReply());
        if (replies.size() == 1) advance(1ms);
    }
    EXPECT_EQ(checks.load() - 12, 1) << "password checks for the 32 held-back bodies";
    EXPECT_EQ(replies.front().status, 401);
    EXPECT_EQ(replies.front().body, R"({"error":"wrong password","ok":false})");
    int refused = 0;
    for (std::size_t i = 1; i < replies.size(); ++i) {
        SCOPED_TRACE("body " + std::to_string(i + 1));
        EXPECT_EQ(replies[i].statusLine, "HTTP/1.1 429 Too Many Requests");
        EXPECT_EQ(replies[i].header("retry-after"), "60");
        EXPECT_EQ(replies[i].body, R"({"error":"too many wrong passwords, wait 60 s","ok":false})");
        refused += replies[i].status == 429;
    }
    EXPECT_EQ(refused, 31);

    // Refused attempts neither count nor stretch the lock: once it is over, the address may try again.
    advance(60s);
    auto again = std::move(connect(1).front());
    again->send(head(body) + body);
    EXPECT_EQ(again->readReply().status, 401);
    EXPECT_EQ(checks.load() - 12, 2);
    server.stop();
    setPassword("");
}

}  // namespace
}  // namespace lumastra
