#include "web/RequestRouter.h"

#include "web/AddressLimits.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace lumastra {
namespace {

using test::HttpTestServer;
using test::RawHttpClient;
using test::RawReply;

// The router behind the service's connection layer, on a free loopback port.
class RouterTest : public ::testing::Test {
protected:
    RouterTest() {
        context_.shuttingDown = std::make_shared<std::atomic<bool>>(false);
        factory_ = new AppRequestHandlerFactory(context_);
        server_ = std::make_unique<HttpTestServer>(factory_);
    }

    RawReply exchange(const std::string& request, bool head = false) {
        RawHttpClient client(server_->port());
        client.send(request);
        return client.readReply(head);
    }

    static std::string request(const std::string& method, const std::string& target,
                               const std::string& headers = "", const std::string& body = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9161\r\n" + headers;
        if (!body.empty() || method == "POST")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return text + "\r\n" + body;
    }

    static void expectSecurityHeaders(const RawReply& reply) {
        EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
        EXPECT_EQ(reply.header("content-security-policy"), "frame-ancestors 'self'");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }

    static void expectServer501(const RawReply& reply) {
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 501 Not Implemented");
        EXPECT_TRUE(reply.body.empty());
        EXPECT_EQ(reply.header("connection"), "Close");
        EXPECT_FALSE(reply.has("x-frame-options"));
    }

    ServiceContext context_;
    Poco::SharedPtr<AppRequestHandlerFactory> factory_;
    std::unique_ptr<HttpTestServer> server_;
};

TEST_F(RouterTest, OptionsIsAnsweredOnEveryPathBeforeAnyGate) {
    context_.shuttingDown->store(true);
    for (const std::string target : {"/api/settings", "/", "/api/nothing/here", "/a/../b", "/%zz"}) {
        SCOPED_TRACE(target);
        auto reply = exchange(
            request("OPTIONS", target, "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n"));
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 204 No Content");
        EXPECT_EQ(reply.header("allow"), "GET, POST, OPTIONS");
        EXPECT_FALSE(reply.has("access-control-allow-origin"));
        EXPECT_TRUE(reply.body.empty());
        expectSecurityHeaders(reply);
    }
}

TEST_F(RouterTest, WhileShuttingDownOnlyReadingRequestsPass) {
    context_.shuttingDown->store(true);
    struct Case {
        std::string method;
        std::string target;
        bool refused;
        // Behind another request the library's own parser fails on it first: the connection
        // then ends without a reply, and nothing of the request reaches a handler either.
        bool libraryFailsBehindAnother = false;
    };
    const Case cases[] = {
        {"POST", "/api/settings", true}, {"POST", "/index.html", true}, {"PUT", "/api/x", true},
        {"DELETE", "/", true},           {"get", "/api/status", true},  {"GET", "/api/status", false},
        {"HEAD", "/api/status", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = exchange(request(c.method, c.target), c.method == "HEAD");
        if (c.refused) {
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");
            EXPECT_EQ(reply.body, R"({"error":"service is shutting down","ok":false})");
            expectSecurityHeaders(reply);
        } else {
            // Not refused: the status handler answers.
            EXPECT_EQ(reply.status, 200);
        }
    }
}

TEST_F(RouterTest, CrossSiteStateChangesAreRefused) {
    // Every refusal's line is seen here: no window holds any back.
    factory_ = new AppRequestHandlerFactory(context_, std::chrono::seconds(0));
    server_ = std::make_unique<HttpTestServer>(factory_);
    struct Case {
        std::string name;
        std::string headers;  // besides "Host: 127.0.0.1:9161" unless a row gives its own
        bool refused;
        // Behind another request the library's own parser fails on it first: the connection
        // then ends without a reply, and nothing of the request reaches a handler either.
        bool libraryFailsBehindAnother = false;
    };
    const Case cases[] = {
        {"same-origin fetch without Origin", "Sec-Fetch-Site: same-origin\r\n", false},
        {"no headers at all", "", false},
        {"Sec-Fetch-Site cross-site", "Sec-Fetch-Site: cross-site\r\n", true},
        {"Sec-Fetch-Site same-site even with a matching Origin",
         "Sec-Fetch-Site: Same-Site\r\nOrigin: http://127.0.0.1:9161\r\n", true},
        {"Sec-Fetch-Site none", "Sec-Fetch-Site: none\r\n", false},
        {"Origin null", "Origin: null\r\n", true},
        {"foreign Origin", "Origin: http://evil.example\r\n", true},
        {"Origin matching Host", "Origin: http://127.0.0.1:9161\r\n", false},
        {"Origin matching Host in other case", "Origin: HTTP://127.0.0.1:9161\r\n", false},
        {"same host, other port", "Origin: http://127.0.0.1:9162\r\n", true},
        {"Origin that is no URI", "Origin: http://[::1\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs("AppRequestHandlerFactory");
        auto reply = exchange(request("POST", "/api/settings", c.headers, "{}"));
        if (c.refused) {
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");
            EXPECT_EQ(reply.body, R"({"error":"cross-site request refused","ok":false})");
            expectSecurityHeaders(reply);
            EXPECT_EQ(logs.texts(Poco::Message::PRIO_WARNING),
                      std::vector<std::string>{"refused cross-site POST /api/settings"});
        } else {
            // Passed on to the settings handler, which has no settings store here.
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 200 OK");
            EXPECT_EQ(reply.body, R"({"ok":false})");
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST_F(RouterTest, CrossSiteHostForms) {
    struct Case {
        std::string name;
        std::string host;  // empty: no Host header
        std::string origin;
        bool refused;
        // Behind another request the library's own parser fails on it first: the connection
        // then ends without a reply, and nothing of the request reaches a handler either.
        bool libraryFailsBehindAnother = false;
    };
    const Case cases[] = {
        {"Origin without port, Host with port 80", "studio-pc:80", "http://studio-pc", false},
        {"Origin with default port, Host without", "studio-pc", "http://studio-pc:80", false},
        {"https Origin against a Host naming port 80", "studio-pc:80", "https://studio-pc", true},
        {"https Origin against a Host without port", "studio-pc", "https://studio-pc", false},
        {"loopback address against localhost", "localhost:9161", "http://127.0.0.1:9161", true},
        {"Host in capitals", "Studio-PC:9161", "http://studio-pc:9161", false},
        {"IPv6 literal", "[::1]:9161", "http://[::1]:9161", false},
        {"no Host header", "", "http://127.0.0.1:9161", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "POST /api/settings HTTP/1.1\r\n";
        if (!c.host.empty()) text += "Host: " + c.host + "\r\n";
        text += "Origin: " + c.origin + "\r\nContent-Length: 0\r\n\r\n";
        auto reply = exchange(text);
        // A Host that names another machine meets the login gate after the cross-site test.
        EXPECT_EQ(reply.body == R"({"error":"cross-site request refused","ok":false})", c.refused) << reply.body;
    }
}

TEST_F(RouterTest, ReadingRequestsAreNeverRefusedAsCrossSite) {
    for (const std::string method : {"GET", "HEAD"}) {
        auto reply =
            exchange(request(method, "/api/settings", "Origin: http://evil.example\r\n"), method == "HEAD");
        EXPECT_EQ(reply.status, method == "GET" ? 200 : 405) << method;  // the settings handler's own
    }
    // Outside "/api/" no cross-site test is made at all: the UI's fallback page answers.
    EXPECT_EQ(exchange(request("POST", "/upload", "Origin: null\r\n")).status, 200);
}

TEST_F(RouterTest, PathsWithoutRouteGetTheServers501) {
    for (const std::string target :
         {"/api/status/", "/api/nothing", "/api/stream", "/api/clients/disconnect", "/api/",
          "/assets/../secret", "/a/..", "/api/clients/7", "/api/clients/7/disconnect/",
          "/api/director/go/", "/api/events"}) {
        SCOPED_TRACE(target);
        expectServer501(exchange(request("GET", target)));
    }
}

TEST_F(RouterTest, ApiRowsMatchTheDecodedPathWithoutQuery) {
    // The context holds no component: each handler answers with what it does without one.
    struct Case {
        std::string method;
        std::string target;
        std::string statusLine;
        std::string body;
    };
    const Case cases[] = {
        {"GET", "/api/status?x=1", "HTTP/1.1 200 OK", ""},
        {"GET", "/api/st%61tus", "HTTP/1.1 200 OK", ""},
        {"GET", "/api/settings", "HTTP/1.1 200 OK", "{}"},
        {"HEAD", "/api/settings", "HTTP/1.1 405 Method Not Allowed", ""},
        {"GET", "/api/director/go", "HTTP/1.1 405 Method Not Allowed", ""},
        {"POST", "/api/director/take?cameraId=x", "HTTP/1.1 200 OK", R"({"ok":false})"},
        {"GET", "/api/events/stream", "HTTP/1.1 503 Service Unavailable", ""},
        {"GET", "/api/clients", "HTTP/1.1 200 OK", R"({"clients":[],"count":0})"},
        {"POST", "/api/clients/7/disconnect", "HTTP/1.1 404 Not Found", R"({"error":"no such client"})"},
        {"POST", "/api/clients/a/b/disconnect", "HTTP/1.1 404 Not Found", R"({"error":"no such client"})"},
        {"GET", "/api/clients/7/disconnect", "HTTP/1.1 405 Method Not Allowed", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto reply = exchange(request(c.method, c.target), c.method == "HEAD");
        EXPECT_EQ(reply.statusLine, c.statusLine);
        if (!c.body.empty()) {
            EXPECT_EQ(reply.body, c.body);
        }
        expectSecurityHeaders(reply);
    }
}

TEST_F(RouterTest, UnparsableTargetIs501WithOneErrorLine) {
    test::LogCapture logs("AppRequestHandlerFactory");
    expectServer501(exchange(request("GET", "/api/st%zzatus?token=secret")));
    const auto errors = logs.texts(Poco::Message::PRIO_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Routing failed for /api/st%zzatus: ", 0), 0u) << errors[0];
}

TEST_F(RouterTest, LinesThatClientsRepeatAtWillAreWrittenOncePerWindow) {
    // The 10 s window runs on a hand-moved clock: however long the requests take on a loaded
    // machine, only the clock decides which of them fall into one window.
    auto nowMs = std::make_shared<std::atomic<int64_t>>(0);
    factory_ = new AppRequestHandlerFactory(context_, std::chrono::seconds(10), [nowMs] {
        return LogThrottle::Clock::time_point(std::chrono::milliseconds(nowMs->load()));
    });
    server_ = std::make_unique<HttpTestServer>(factory_);
    test::LogCapture logs("AppRequestHandlerFactory");
    const auto repeat = [&](int from, int count) {
        for (int i = from; i < from + count; ++i) {
            expectServer501(exchange(request("GET", "/%zz" + std::to_string(i))));
            EXPECT_EQ(exchange(request("POST", "/api/settings", "Origin: null\r\n", "{}")).status, 403);
        }
    };
    // 1,000 of each kind spread over the first 9.99 s: one line each.
    for (int i = 0; i < 1000; ++i) {
        nowMs->store(i * 10);
        repeat(i, 1);
    }
    EXPECT_EQ(logs.texts(Poco::Message::PRIO_ERROR).size(), 1u) << logs.dump();
    EXPECT_EQ(logs.texts(Poco::Message::PRIO_WARNING).size(), 1u) << logs.dump();

    // At 10 s the window has passed: the next line of each kind tells how many were held back.
    nowMs->store(10000);
    repeat(1000, 1);
    nowMs->store(19999);
    repeat(1001, 5);
    const auto errors = logs.texts(Poco::Message::PRIO_ERROR);
    const auto warnings = logs.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(errors.size(), 2u) << logs.dump();
    ASSERT_EQ(warnings.size(), 2u) << logs.dump();
    EXPECT_EQ(errors[1].rfind("Routing failed for /%zz1000: ", 0), 0u) << errors[1];
    EXPECT_NE(errors[1].find(" (999 more since the last report)"), std::string::npos) << errors[1];
    EXPECT_EQ(warnings[1], "refused cross-site POST /api/settings (999 more since the last report)");
}

TEST_F(RouterTest, DrainedBodyKeepsTheConnectionUsable) {
    context_.shuttingDown->store(true);  // the refusal reads nothing of the body; the guard must
    struct Case {
        std::string name;
        std::string first;
    };
    const std::string body(70000, 'x');
    const Case cases[] = {
        {"with length", request("POST", "/api/settings", "", body)},
        {"chunked",
         "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpClient client(server_->port());
        client.send(c.first);
        auto first = client.readReply();
        EXPECT_EQ(first.status, 403);
        client.send(request("OPTIONS", "/api/settings"));
        auto second = client.readReply();
        EXPECT_EQ(second.status, 204) << "the second request must start at a request line";
    }
}

TEST_F(RouterTest, HugeUnreadBodyIsDrainedOnlyPastOneMebibyteThenTheConnectionCloses) {
    context_.shuttingDown->store(true);
    // Neither the connection's time-out nor the request's deadline ever ends this request: a
    // connection that closes was closed by the drain.
    test::LayerSeams seams;
    seams.deadlineClock = [] { return std::chrono::steady_clock::time_point{}; };
    HttpTestServer server(factory_, isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr, Poco::Timespan(3600, 0),
                          "127.0.0.1", isThisComputerPeer, seams);
    // A chunked body whose data is a little over what the drain reads: the handler refuses
    // without reading it, and the connection closes rather than reading on.
    const std::size_t size = 1048576 + 30000;
    std::string chunks;
    for (std::size_t sent = 0; sent < size; sent += 60000) {
        const std::size_t piece = std::min<std::size_t>(60000, size - sent);
        char line[16];
        std::snprintf(line, sizeof line, "%zx\r\n", piece);
        chunks += line + std::string(piece, 'x') + "\r\n";
    }
    chunks += "0\r\n\r\n";
    RawHttpClient client(server.port(), Poco::Timespan(60, 0));
    client.send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks);
    EXPECT_EQ(client.readReply().status, 403);
    EXPECT_TRUE(client.closedWithin(std::chrono::seconds(60)));

    // An announced body over the limit is refused before any handler, without reading it.
    RawHttpClient announced(server.port(), Poco::Timespan(60, 0));
    announced.send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n");
    EXPECT_EQ(announced.readReply().status, 413);
    EXPECT_TRUE(announced.closedWithin(std::chrono::seconds(60)));
}

// The library splits a request line on any run of white space; the connection refuses a line
// that it could read otherwise, wherever the request stands, before any worker serves it as a
// stream or as a short request.
TEST_F(RouterTest, AStreamRequestLineSplitByOtherWhiteSpaceIsRefused) {
    const std::string options = request("OPTIONS", "/");
    for (const std::string line : {"GET\t/api/events/stream\tHTTP/1.1", "GET  /api/events/stream HTTP/1.1",
                                   "GET /api/events/stream  HTTP/1.1", "GET\t/api/stream/p.ts HTTP/1.1"}) {
        for (const bool behindAnother : {false, true}) {
            SCOPED_TRACE(line + (behindAnother ? " behind another request" : " alone"));
            RawHttpClient client(server_->port(), Poco::Timespan(60, 0));
            client.send((behindAnother ? options : std::string()) + line + "\r\nHost: 127.0.0.1\r\n\r\n" + options);
            if (behindAnother) {
                EXPECT_EQ(client.readReply().status, 204);
            }
            const RawReply reply = client.readReply();
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Bad Request");
            EXPECT_EQ(reply.body, R"({"error":"bad request framing","ok":false})");
            EXPECT_EQ(reply.header("connection"), "Close");
            EXPECT_EQ(client.readToEnd(), "") << "a request behind the refused one was answered";
        }
    }
}

}  // namespace
}  // namespace lumastra
