// The live event stream and the clients API, through the service's router on a real listener.

#include "api/EventStreamApi.h"
#include "core/EventBus.h"
#include "fakes/ApiTestServer.h"
#include "web/ClientRegistry.h"
#include "web/UiAuth.h"

#include "fakes/TestSupport.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::ApiTestServer;
using test::RawHttpClient;
using test::RawReply;

struct EventStream : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::atomic<int> changes{0};
    std::shared_ptr<ClientRegistry> registry =
        std::make_shared<ClientRegistry>([this](const ClientSnapshot&) { ++changes; });
    std::unique_ptr<ApiTestServer> api = serve(bus);

    // As the service stops: open streams end once the bus closes, and their workers are joined
    // before the registry and its callback go.
    ~EventStream() override {
        bus->closeAll();
        api.reset();
        Poco::ThreadPool::defaultPool().joinAll();
    }

    std::unique_ptr<ApiTestServer> serve(std::shared_ptr<EventBus> withBus) {
        ServiceContext context;
        context.eventBus = std::move(withBus);
        context.clientRegistry = registry;
        return std::make_unique<ApiTestServer>(context);
    }

    // Opens a stream and reads its header and the reconnection hint.
    std::unique_ptr<RawHttpClient> open(RawReply* header = nullptr, const std::string& method = "GET") {
        auto client = std::make_unique<RawHttpClient>(api->port());
        client->send(ApiTestServer::request(method, "/api/events/stream"));
        RawReply reply = client->readReply(true);
        if (header) *header = reply;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(client->readUntil("\n\n"), "retry: 2000\n\n");
        return client;
    }
};

TEST_F(EventStream, HeaderHintThenEveryPublishedTextAsOneDataLine) {
    RawReply header;
    auto client = open(&header);
    EXPECT_EQ(header.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(header.header("content-type"), "text/event-stream; charset=utf-8");
    EXPECT_EQ(header.header("cache-control"), "no-cache");
    EXPECT_EQ(header.header("x-accel-buffering"), "no");
    EXPECT_EQ(header.header("connection"), "Close");  // the body lasts until the connection ends
    EXPECT_FALSE(header.has("content-length"));
    EXPECT_FALSE(header.has("transfer-encoding"));
    EXPECT_EQ(header.header("x-content-type-options"), "nosniff");

    const ClientSnapshot clients = registry->snapshot();
    ASSERT_EQ(clients.count, 1u);
    EXPECT_EQ(clients.clients[0].ip, "127.0.0.1");
    EXPECT_TRUE(clients.clients[0].local);

    bus->publish(R"({"type":"telemetry","n":1})");
    bus->publish(R"({"type":"telemetry","n":2})");
    EXPECT_EQ(client->readUntil("\n\n"), "data: {\"type\":\"telemetry\",\"n\":1}\n\n");
    EXPECT_EQ(client->readUntil("\n\n"), "data: {\"type\":\"telemetry\",\"n\":2}\n\n");
}

TEST_F(EventStream, SilenceIsFilledWithPings) {
    // Measured from before the request: every wait of the server starts after this point, however
    // late this thread reads a ping on a loaded machine, so ping n cannot come before n waits.
    const auto start = std::chrono::steady_clock::now();
    auto client = open();
    for (int i = 1; i <= 2; ++i) {
        EXPECT_EQ(client->readUntil("\n\n"), ":ping\n\n");
        EXPECT_GE(std::chrono::steady_clock::now() - start, i * 1300ms) << "ping " << i << " came too early";
    }
}

TEST_F(EventStream, StreamsPastTheBusLimitAreRefused) {
    std::vector<std::unique_ptr<RawHttpClient>> streams;
    for (std::size_t i = 0; i < EventBus::kMaxSubscribers; ++i)
        streams.push_back(open());
    const RawReply refused = api->exchange("GET", "/api/events/stream");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_TRUE(refused.body.empty());
    EXPECT_EQ(registry->snapshot().count, EventBus::kMaxSubscribers);

    // Without a bus there is nothing to stream, and no time to wait for.
    api = serve(nullptr);
    const RawReply noBus = api->exchange("GET", "/api/events/stream");
    EXPECT_EQ(noBus.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_FALSE(noBus.has("retry-after"));
    EXPECT_TRUE(noBus.body.empty());
}

TEST_F(EventStream, PostStreamsButHeadGetsOnlyTheHeader) {
    auto posted = open(nullptr, "POST");
    EXPECT_EQ(registry->snapshot().count, 1u);
    posted.reset();
    // The lease ends a moment before the subscription: wait for both.
    ASSERT_TRUE(test::waitUntil(
        [&] { return registry->snapshot().count == 0 && bus->subscriberCount() == 0; }, 60000ms));

    const int changesBefore = changes;
    RawHttpClient client(api->port());
    client.send(ApiTestServer::request("HEAD", "/api/events/stream"));
    const RawReply head = client.readReply(true);
    EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(head.header("content-type"), "text/event-stream; charset=utf-8");
    // No body follows: the same connection carries the next request.
    client.send(ApiTestServer::request("GET", "/api/clients"));
    EXPECT_EQ(client.readReply().body, R"({"clients":[],"count":0})");
    EXPECT_EQ(changes, changesBefore) << "a HEAD request is no client";
    EXPECT_EQ(bus->subscriberCount(), 0u);
}

TEST_F(EventStream, AStreamWhosePeerLeftEndsAtItsNextWriteOrPing) {
    struct Case {
        const char* name;
        bool busy;  // telemetry at 20 Hz, or silence with pings only
    };
    for (const Case c : {Case{"silent", false}, Case{"busy", true}}) {
        SCOPED_TRACE(c.name);
        auto client = open();
        ASSERT_EQ(bus->subscriberCount(), 1u);
        std::atomic<bool> stop{false};
        std::thread publisher([&] {
            while (c.busy && !stop) {
                bus->publish(R"({"type":"telemetry"})");
                std::this_thread::sleep_for(50ms);
            }
        });
        client.reset();  // the browser tab closes
        // Nothing but the stream's own next write or ping releases it.
        const bool released = test::waitUntil(
            [&] { return bus->subscriberCount() == 0 && registry->snapshot().count == 0; }, 60000ms);
        stop = true;
        publisher.join();
        EXPECT_TRUE(released);
    }
}

TEST_F(EventStream, ClosingTheBusWritesWhatIsQueuedThenEndsTheStream) {
    auto client = open();
    bus->publish(R"({"n":1})");
    bus->publish(R"({"n":2})");
    bus->closeAll();
    EXPECT_EQ(client->readToEnd(), "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
    EXPECT_TRUE(test::waitUntil([&] { return registry->snapshot().count == 0; }, 60000ms));
}

TEST_F(EventStream, ClientsListAndDisconnectRefusals) {
    auto stream = open();
    const std::string id = registry->snapshot().clients.at(0).id;
    const RawReply list = api->exchange("GET", "/api/clients");
    EXPECT_EQ(list.body, R"({"clients":[{"id":")" + id + R"(","ip":"127.0.0.1","local":true}],"count":1})");
    EXPECT_EQ(api->exchange("HEAD", "/api/clients").status, 405);

    struct Case {
        std::string method;
        std::string id;
        std::string statusLine;
        std::string body;
    };
    const Case cases[] = {
        {"POST", id, "HTTP/1.1 409 Conflict", R"({"error":"the machine itself cannot be disconnected"})"},
        {"POST", "abc", "HTTP/1.1 404 Not Found", R"({"error":"no such client"})"},
        {"POST", "99", "HTTP/1.1 404 Not Found", R"({"error":"no such client"})"},
        {"GET", id, "HTTP/1.1 405 Method Not Allowed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.id);
        const RawReply reply = api->exchange(c.method, "/api/clients/" + c.id + "/disconnect");
        EXPECT_EQ(reply.statusLine, c.statusLine);
        EXPECT_EQ(reply.body, c.body);
    }
    // The local client's stream runs on.
    bus->publish(R"({"still":true})");
    EXPECT_EQ(stream->readUntil("\n\n"), "data: {\"still\":true}\n\n");
    EXPECT_EQ(registry->snapshot().count, 1u);
}

// Reads what still comes until the server ends the connection; fails when it is still open after
// `wait`.
::testing::AssertionResult endsWithin(RawHttpClient& client, std::chrono::milliseconds wait,
                                      std::string* rest) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    try {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ::testing::AssertionFailure() << "still open; read: " << *rest;
            client.socket().setReceiveTimeout(Poco::Timespan(left.count()));
            char buffer[4096];
            const int n = client.socket().receiveBytes(buffer, sizeof buffer);
            if (n <= 0) return ::testing::AssertionSuccess();
            rest->append(buffer, static_cast<std::size_t>(n));
        }
    } catch (const Poco::TimeoutException&) {
        return ::testing::AssertionFailure() << "still open; read: " << *rest;
    } catch (const Poco::Exception& e) {
        return ::testing::AssertionSuccess() << e.displayText();  // reset: ended too
    }
}

// Browsers on another computer (a loopback source address of this test's own, with a Host header
// that names another machine) that logged in with the UI password, and one that sends the
// password in its header.
class RemoteEventStream : public EventStream {
protected:
    void SetUp() override {
        initUiAuth(dir_.file("ui_password.dat"));
        ASSERT_TRUE(setPassword("Studio-Pass1"));
    }
    void TearDown() override { setPassword(""); }

    // A password check runs below the caller's priority, which on a machine whose cores are all
    // busy takes long: the replies that may wait for one get a minute.
    RawReply exchange(const std::string& host, const std::string& from, const std::string& method,
                      const std::string& target, const std::string& headers, const std::string& body = "") {
        RawHttpClient client(api->port(), Poco::Timespan(60, 0), from);
        client.send(method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.readReply();
    }
    RawReply remote(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
        return exchange("studio.example", kFrom, method, target, headers, body);
    }
    std::string login() {
        const RawReply reply = remote("POST", "/api/login", "Content-Type: application/json\r\n",
                                      R"({"password":"Studio-Pass1"})");
        std::smatch m;
        const std::string cookie = reply.header("set-cookie");
        EXPECT_TRUE(std::regex_search(cookie, m, std::regex("^lumastra_session=([0-9a-f]{64});"))) << cookie;
        return m.size() > 1 ? std::string(m[1]) : std::string();
    }
    std::unique_ptr<RawHttpClient> openRemote(const std::string& headers) {
        auto client = std::make_unique<RawHttpClient>(api->port(), Poco::Timespan(60, 0), kFrom);
        client->send("GET /api/events/stream HTTP/1.1\r\nHost: studio.example\r\n" + headers + "\r\n");
        EXPECT_EQ(client->readReply(true).status, 200);
        EXPECT_EQ(client->readUntil("\n\n"), "retry: 2000\n\n");
        return client;
    }

    static constexpr const char* kFrom = "127.0.0.83";
    test::TempDir dir_;
};

TEST_F(RemoteEventStream, ALogoutOrAPasswordChangeEndsTheStreamsOfThatLoginAtOnce) {
    const std::string a = login();
    const std::string b = login();
    auto streamA = openRemote("Cookie: lumastra_session=" + a + "\r\n");
    auto streamB = openRemote("Cookie: lumastra_session=" + b + "\r\n");
    auto byHeader = openRemote("X-Custom-Auth-Token: Studio-Pass1\r\n");
    auto local = open();
    ASSERT_EQ(registry->snapshot().count, 4u);

    // A logs out: its stream ends, B's and the others run on.
    EXPECT_EQ(remote("POST", "/api/logout", "Cookie: lumastra_session=" + a + "\r\n").status, 200);
    bus->publish(R"({"after":"logout"})");
    // Nothing but the end of its login ends a stream that pings: waits are generous.
    std::string rest;
    EXPECT_TRUE(endsWithin(*streamA, 60000ms, &rest));
    EXPECT_EQ(rest.find("logout"), std::string::npos) << "no event after the logout: " << rest;
    for (RawHttpClient* running : {streamB.get(), byHeader.get(), local.get()})
        EXPECT_NO_THROW(running->readUntil(R"(data: {"after":"logout"})"));

    // A new password ends every remote stream: B's session and the old password in the header.
    const RawReply changed =
        exchange("127.0.0.1", "127.0.0.1", "POST", "/api/password", "", R"({"password":"Studio-Pass2"})");
    ASSERT_EQ(changed.status, 200) << changed.body;
    bus->publish(R"({"after":"change"})");
    for (RawHttpClient* ended : {streamB.get(), byHeader.get()}) {
        std::string after;
        EXPECT_TRUE(endsWithin(*ended, 60000ms, &after));
        EXPECT_EQ(after.find("change"), std::string::npos) << "no event after the change: " << after;
    }
    EXPECT_NO_THROW(local->readUntil(R"(data: {"after":"change"})")) << "this computer needs no login";
    EXPECT_TRUE(
        test::waitUntil([&] { return registry->snapshot().count == 1 && bus->subscriberCount() == 1; }, 60000ms));

    // The old cookie opens no new stream.
    RawHttpClient refused(api->port(), Poco::Timespan(60, 0), kFrom);
    refused.send("GET /api/events/stream HTTP/1.1\r\nHost: studio.example\r\nCookie: lumastra_session=" + b +
                 "\r\n\r\n");
    EXPECT_EQ(refused.readReply().status, 401);
}

// Streams whose readers stop reading, with small receive buffers so that the stream's writes
// soon have nowhere to go; a stall time of 1 s in place of the service's 10 s.
TEST(EventStreamStall, StreamsWhoseReadersStopAreEndedAndTheirSlotsFreed) {
    auto bus = std::make_shared<EventBus>();
    auto registry = std::make_shared<ClientRegistry>();
    ServiceContext context;
    context.eventBus = bus;
    context.clientRegistry = registry;
    Poco::SharedPtr<test::FunctionHandlerFactory> handlers = new test::FunctionHandlerFactory(
        [&](const Poco::Net::HTTPServerRequest&) { return new ApiEventStreamHandler(context, 1000ms); });
    test::HttpTestServer server(handlers);
    const Poco::Net::SocketAddress target("127.0.0.1", server.port());

    const auto openUnread = [&] {
        Poco::Net::StreamSocket socket(Poco::Net::SocketAddress::IPv4);
        socket.setReceiveBufferSize(4096);  // before the connection, so that the window stays small
        socket.connect(target);
        auto client = std::make_unique<RawHttpClient>(socket);
        client->send(ApiTestServer::request("GET", "/api/events/stream"));
        return client;
    };
    std::vector<std::unique_ptr<RawHttpClient>> stalled;
    for (std::size_t i = 0; i < EventBus::kMaxSubscribers; ++i) {
        stalled.push_back(openUnread());
        EXPECT_EQ(stalled.back()->readReply(true).status, 200);
    }
    ASSERT_TRUE(
        test::waitUntil([&] { return registry->snapshot().count == EventBus::kMaxSubscribers; }, 60000ms));
    const auto tryStream = [&] {
        auto client = std::make_unique<RawHttpClient>(server.port());
        client->send(ApiTestServer::request("GET", "/api/events/stream"));
        return client->readReply(true).status == 200 ? std::move(client) : nullptr;
    };
    ASSERT_EQ(tryStream(), nullptr) << "every slot is taken";

    // Telemetry flows on until the readers' windows and the streams' send buffers are full.
    std::atomic<bool> stop{false};
    std::thread publisher([&] {
        const std::string text = R"({"type":"telemetry","pad":")" + std::string(4096, 'x') + R"("})";
        while (!stop) {
            bus->publish(text);
            std::this_thread::sleep_for(2ms);
        }
    });
    // Only the stall rule frees a slot: the readers never read. The wait for it is generous.
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<RawHttpClient> admitted;
    while (!admitted && std::chrono::steady_clock::now() - start < 60s) {
        admitted = tryStream();
        if (!admitted) std::this_thread::sleep_for(100ms);
    }
    stop = true;
    publisher.join();
    ASSERT_NE(admitted, nullptr) << "no stream admitted within 60 s";
    // The stalled streams are all gone from the bus and the registry, not only one of them.
    EXPECT_TRUE(
        test::waitUntil([&] { return registry->snapshot().count <= 1 && bus->subscriberCount() <= 1; }, 60000ms));
    bus->closeAll();
    server.stop();
}

}  // namespace
}  // namespace lumastra
