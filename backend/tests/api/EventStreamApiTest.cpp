// The live event stream and the clients API, through the service's router on a real listener.

#include "api/EventStreamApi.h"
#include "core/EventBus.h"
#include "fakes/ApiTestServer.h"
#include "web/ClientRegistry.h"

#include <Poco/ThreadPool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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
        [&] { return registry->snapshot().count == 0 && bus->subscriberCount() == 0; }, 3000ms));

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
        // The next ping comes at most 1.5 s later; allow for a loaded machine.
        const bool released = test::waitUntil(
            [&] { return bus->subscriberCount() == 0 && registry->snapshot().count == 0; }, 2500ms);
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
    EXPECT_TRUE(test::waitUntil([&] { return registry->snapshot().count == 0; }));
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

}  // namespace
}  // namespace lumastra
