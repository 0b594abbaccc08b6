#include "web/HttpReplies.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"

#include <Poco/JSON/Stringifier.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using test::FunctionHandler;
using test::FunctionHandlerFactory;
using test::HttpTestServer;
using test::RawHttpClient;

// A server whose one handler runs `handle` for every request.
Poco::SharedPtr<FunctionHandlerFactory> serving(FunctionHandler::Handle handle) {
    return new FunctionHandlerFactory(
        [handle](const Poco::Net::HTTPServerRequest&) { return new FunctionHandler(handle); });
}

// Replies with what readRequestBody gave: its length as text. Each server has its own log gate,
// so that every warning of a case is seen.
FunctionHandler::Handle replyBodyLength() {
    return [warnings = std::make_shared<LogThrottle>(std::chrono::seconds(0))](
               Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        const std::string body = readRequestBody(request, *warnings);
        Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
        reply->set("length", static_cast<Poco::UInt64>(body.size()));
        reply->set("head", body.substr(0, 16));
        sendJson(response, reply, 200);
    };
}

std::string post(const std::string& target, const std::string& body, bool announceLength = true) {
    std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (announceLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

std::string chunked(const std::string& body, std::size_t pieceSize = 60000) {
    std::string text = "POST /chunked HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += pieceSize) {
        const std::string piece = body.substr(at, pieceSize);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        text += size + piece + "\r\n";
    }
    return text + "0\r\n\r\n";
}

TEST(SendJson, WritesCompactSortedJsonWithItsHeaders) {
    HttpTestServer server(serving([](auto&, Poco::Net::HTTPServerResponse& response) {
        Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
        body->set("ok", false);
        body->set("error", "x");
        sendJson(response, body, 403);
    }));
    RawHttpClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto reply = client.readReply();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(reply.body, R"({"error":"x","ok":false})");
    EXPECT_EQ(reply.body.size(), 24u);
    EXPECT_EQ(reply.header("content-length"), "24");
    EXPECT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("cache-control"), "no-cache");
    EXPECT_FALSE(reply.has("transfer-encoding"));
}

TEST(SendJson, StatusLinesCarryTheStandardReasonAndTextStaysUtf8) {
    struct Case {
        int status;
        std::string line;
    };
    const Case cases[] = {{200, "HTTP/1.1 200 OK"},
                          {401, "HTTP/1.1 401 Unauthorized"},
                          {404, "HTTP/1.1 404 Not Found"},
                          {409, "HTTP/1.1 409 Conflict"},
                          {429, "HTTP/1.1 429 Too Many Requests"},
                          {503, "HTTP/1.1 503 Service Unavailable"}};
    for (const Case& c : cases) {
        HttpTestServer server(serving([&c](auto&, Poco::Net::HTTPServerResponse& response) {
            Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
            body->set("name", "Kamera \xC3\xA4 \"1\"\n");
            sendJson(response, body, c.status);
        }));
        RawHttpClient client(server.port());
        client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        auto reply = client.readReply();
        EXPECT_EQ(reply.statusLine, c.line);
        EXPECT_EQ(reply.body, "{\"name\":\"Kamera \xC3\xA4 \\\"1\\\"\\n\"}");
    }
}

TEST(SendJson, ClientGoneBeforeTheReplyIsNoFailure) {
    std::atomic<bool> handled{false};
    std::atomic<bool> threw{false};
    test::LogCapture logs("AppRequestHandlerFactory");
    std::promise<void> entered;
    std::promise<void> clientGone;
    auto gone = clientGone.get_future().share();
    HttpTestServer server(serving([&, gone](auto&, Poco::Net::HTTPServerResponse& response) {
        entered.set_value();
        gone.wait();
        try {
            Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
            body->set("big", std::string(1 << 22, 'a'));  // larger than any socket buffer
            sendJson(response, body, 200);
        } catch (...) {
            threw = true;
        }
        handled = true;
    }));
    {
        RawHttpClient client(server.port());
        client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        entered.get_future().wait();
        client.socket().setLinger(true, 0);  // a reset, so that the server's writes fail
    }
    clientGone.set_value();
    // Building and failing to send 4 MiB takes seconds in a sanitizer build on a busy machine.
    ASSERT_TRUE(test::waitUntil([&] { return handled.load(); }, std::chrono::minutes(2)));
    EXPECT_FALSE(threw);
    EXPECT_TRUE(logs.lines().empty());
}

TEST(SendMethodNotAllowed, Is405WithoutBodyOrAllowHeader) {
    HttpTestServer server(
        serving([](auto&, Poco::Net::HTTPServerResponse& response) { sendMethodNotAllowed(response); }));
    RawHttpClient client(server.port());
    client.send("DELETE /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto reply = client.readReply();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(reply.header("content-length"), "0");
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.has("allow"));
}

TEST(ReadRequestBody, LimitIsOneMebibyteInclusiveAnnouncedOrNot) {
    struct Case {
        std::string name;
        std::string request;
        std::size_t expectedLength;
        int warnings;
    };
    const std::string limit(kMaxRequestBody, 'b');
    const std::string over(kMaxRequestBody + 1, 'b');
    const Case cases[] = {
        {"exact limit with length", post("/x", limit), kMaxRequestBody, 0},
        {"one over with length", post("/x", over), 0, 1},
        {"exact limit chunked", chunked(limit), kMaxRequestBody, 0},
        {"one over chunked", chunked(over), 0, 1},
        {"small chunked", chunked("hello"), 5, 0},
        {"zero length", post("/x", ""), 0, 0},
        {"GET without body", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs("AppRequestHandlerFactory");
        HttpTestServer server(serving(replyBodyLength()));
        RawHttpClient client(server.port());
        client.send(c.request);
        auto reply = client.readReply();
        EXPECT_EQ(reply.status, 200);
        EXPECT_NE(reply.body.find("\"length\":" + std::to_string(c.expectedLength) + "}"), std::string::npos)
            << reply.body;
        EXPECT_EQ(logs.countStartingWith("request body too large, ignored"), c.warnings);
    }
}

TEST(ReadRequestBody, AnnouncedOversizeIsRefusedBeforeAnyByteIsRead) {
    test::LogCapture logs("AppRequestHandlerFactory");
    HttpTestServer server(serving(replyBodyLength()));
    RawHttpClient client(server.port());
    // Only the header is sent: a reader that tried to read the body would wait for it.
    client.send(
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\nConnection: close\r\n\r\n");
    auto reply = client.readReply();
    EXPECT_NE(reply.body.find("\"length\":0}"), std::string::npos) << reply.body;
    EXPECT_EQ(logs.countStartingWith("request body too large, ignored"), 1);
}

TEST(ReadRequestBody, BodyWithoutLengthOrChunksIsEmptyAndDoesNotHoldTheWorker) {
    HttpTestServer server(serving(replyBodyLength()));
    // The client keeps its side open: a reader that waited for the end of the body would only
    // answer after the connection's 15 s time-out, past this client's 5 s.
    RawHttpClient client(server.port());
    client.send(post("/x", "", false));
    auto reply = client.readReply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"length\":0}"), std::string::npos) << reply.body;
    // The connection is still usable for the next request.
    client.send(post("/y", "abc"));
    EXPECT_NE(client.readReply().body.find("\"length\":3}"), std::string::npos);
}

// What handlers got from readRequestBody, as they report it: "length <n>" or "incomplete".
class BodyOutcomes {
public:
    void add(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        arrived_.notify_all();
    }
    // The next outcome; "none" when nothing came within a minute.
    std::string next() {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return !outcomes_.empty(); })) return "none";
        std::string outcome = outcomes_.front();
        outcomes_.pop_front();
        return outcome;
    }
    std::atomic<int> reading{0};  // handlers that have begun

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> outcomes_;
};

// A handler that reads the body (or, with `parse`, parses it) through the given throttle and
// reports what it got; an incomplete body gets 400 as the router's guard gives it.
FunctionHandler::Handle reportBody(BodyOutcomes& outcomes, LogThrottle& warnings, bool parse = false) {
    return [&outcomes, &warnings, parse](Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response) {
        ++outcomes.reading;
        try {
            const std::size_t length = parse ? (parseBody(request, warnings).isNull() ? 0 : 1)
                                             : readRequestBody(request, warnings).size();
            outcomes.add("length " + std::to_string(length));
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
        } catch (const RequestBodyIncomplete&) {
            outcomes.add("incomplete");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            response.setKeepAlive(false);
        }
        response.setContentLength(0);
        response.send();
    };
}

std::string head(const std::string& framing) {
    return "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n";
}

TEST(ReadRequestBody, ABodyThatDoesNotArriveWholeIsNeverHandedOn) {
    enum class End { ClientCloses, Stalls, ServerStops };
    struct Case {
        std::string name;
        std::string bytes;
        End end;
        std::string warning;
    };
    const Case cases[] = {
        {"fewer bytes than the length", head("Content-Length: 40") + R"({"osc":{"port":9300}})", End::ClientCloses,
         "request body incomplete: received 21 of 40 bytes"},
        {"inside a chunk", head("Transfer-Encoding: chunked") + "10\r\n{\"osc\":", End::ClientCloses,
         "request body incomplete: received 7 bytes, then the body was cut short"},
        {"before the last chunk", head("Transfer-Encoding: chunked") + "2\r\n{}\r\n", End::ClientCloses,
         "request body incomplete: received 2 bytes, then the body was cut short"},
        {"inside the trailer", head("Transfer-Encoding: chunked") + "2\r\n{}\r\n0\r\nX-T: 1\r\n", End::ClientCloses,
         "request body incomplete: received 2 bytes, then the body was cut short"},
        {"time-out", head("Content-Length: 40") + "{\"osc\":", End::Stalls, "readRequestBody Poco exception: Timeout"},
        // What had arrived when the stop shut the connection down: the head may have come alone.
        {"service stops", head("Content-Length: 40") + "{\"osc\":", End::ServerStops,
         "request body incomplete: received "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs("AppRequestHandlerFactory");
        BodyOutcomes outcomes;
        LogThrottle warnings;
        // Only the stalled case ends on the time-out, short so that it ends soon; it asserts on no
        // time. Every other case ends on its own event (the client's close, the stop), which the
        // time-out must not overtake however slowly the machine runs.
        const Poco::Timespan timeout = c.end == End::Stalls ? Poco::Timespan(0, 300000) : Poco::Timespan(3600, 0);
        HttpTestServer server(serving(reportBody(outcomes, warnings)), isLoopbackPeer,
                              AddressLimits::kDefaultLimit, nullptr, timeout);
        RawHttpClient client(server.port(), Poco::Timespan(30, 0));
        client.send(c.bytes);
        if (c.end == End::ClientCloses) client.socket().shutdownSend();
        if (c.end == End::ServerStops) {
            // The request is in the handler's hands before the stop.
            for (int i = 0; i < 6000 && outcomes.reading == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            server.stop();
        }
        EXPECT_EQ(outcomes.next(), "incomplete");
        const auto lines = logs.texts(Poco::Message::PRIO_WARNING);
        ASSERT_EQ(lines.size(), 1u) << logs.dump();
        EXPECT_EQ(lines[0].rfind(c.warning, 0), 0u) << lines[0];
        if (c.end == End::ClientCloses) {
            EXPECT_EQ(client.readReply().status, 400);
        }
    }
}

TEST(ReadRequestBody, AWholeBodyLeavesTheConnectionAtTheNextRequest) {
    BodyOutcomes outcomes;
    LogThrottle warnings;
    HttpTestServer server(serving(reportBody(outcomes, warnings)));
    RawHttpClient client(server.port());
    // The next request follows the last chunk in the same write.
    client.send(head("Transfer-Encoding: chunked") + "3\r\nabc\r\n0\r\n\r\n" + head("Content-Length: 2") + "{}" +
                head("Content-Length: 0"));
    for (const std::string expected : {"length 3", "length 2", "length 0"}) {
        EXPECT_EQ(outcomes.next(), expected);
        EXPECT_EQ(client.readReply().status, 200);
    }
    // Trailer fields are not taken: the connection cannot tell where they end as the library would,
    // so the body ends there unread, is refused, and nothing behind it is read as a request.
    RawHttpClient trailing(server.port());
    trailing.send(head("Transfer-Encoding: chunked") + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n" +
                  head("Content-Length: 0"));
    EXPECT_EQ(outcomes.next(), "incomplete");
    EXPECT_EQ(trailing.readReply().status, 400);
    EXPECT_TRUE(trailing.closedWithin(std::chrono::seconds(30)));
}

// Any client can send bodies that fail as often as it likes.
TEST(ReadRequestBody, FailedAndUnparsableBodiesWriteOneLineAWindowWithTheCountHeldBack) {
    test::LogCapture logs("AppRequestHandlerFactory");
    LogThrottle::Clock::time_point now{};
    LogThrottle warnings(std::chrono::seconds(10), [&now] { return now; });
    BodyOutcomes outcomes;
    HttpTestServer server(serving(reportBody(outcomes, warnings, true)));
    const auto cutShort = [&] {
        RawHttpClient client(server.port());
        client.send(head("Content-Length: 10") + "{}");
        client.socket().shutdownSend();
        EXPECT_EQ(outcomes.next(), "incomplete");
    };
    const auto notJson = [&] {
        RawHttpClient client(server.port());
        client.send(head("Content-Length: 3") + "{{{");
        EXPECT_EQ(outcomes.next(), "length 0");
    };
    for (int i = 0; i < 5; ++i) {
        cutShort();
        notJson();
    }
    EXPECT_EQ(logs.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"request body incomplete: received 2 of 10 bytes"});
    now += std::chrono::seconds(9);
    cutShort();
    EXPECT_EQ(logs.texts(Poco::Message::PRIO_WARNING).size(), 1u);
    now += std::chrono::seconds(1);
    notJson();
    const auto lines = logs.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("parseBody Poco exception: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" (10 more since the last report)"), std::string::npos) << lines[1];
}

TEST(ParseBody, OnlyAJsonObjectIsAnObject) {
    struct Case {
        std::string body;
        bool object;
        int warnings;  // lines beginning "parseBody Poco exception: "
    };
    const Case cases[] = {
        {"{}", true, 0},        {R"({"a":[1,2],"b":"c"})", true, 0},
        {"", false, 0},         {"[1,2]", false, 1},
        {"null", false, 1},     {"42", false, 1},
        {"not json", false, 1}, {"{\"a\":", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        test::LogCapture logs("AppRequestHandlerFactory");
        LogThrottle bodyWarnings(std::chrono::seconds(0));
        HttpTestServer server(
            serving([&bodyWarnings](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
                Poco::JSON::Object::Ptr parsed = parseBody(request, bodyWarnings);
                Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
                reply->set("object", !parsed.isNull());
                reply->set("members", parsed.isNull() ? 0 : static_cast<int>(parsed->size()));
                sendJson(response, reply, 200);
            }));
        RawHttpClient client(server.port());
        client.send(post("/x", c.body));
        auto reply = client.readReply();
        EXPECT_NE(reply.body.find(std::string("\"object\":") + (c.object ? "true" : "false")),
                  std::string::npos)
            << reply.body;
        EXPECT_EQ(logs.countStartingWith("parseBody Poco exception: "), c.warnings);
        EXPECT_EQ(static_cast<int>(logs.lines().size()), c.warnings);
    }
}

TEST(ClientAddress, LoopbackPeerIsNamedAndLocal) {
    HttpTestServer server(
        serving([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            const std::string ip = clientIp(request);
            Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
            reply->set("ip", ip);
            reply->set("local", isLocalClient(request));
            sendJson(response, reply, 200);
        }));
    RawHttpClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(client.readReply().body, R"({"ip":"127.0.0.1","local":true})");
}

TEST(NormaliseHost, ReducesAHostValueToItsBareName) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  Studio-PC.Local:9161 \t", "studio-pc.local"},
        {"[FE80::1]:9161", "FE80::1"},
        {"[::1]", "::1"},
        {"fe80::1", "fe80::1"},
        {"FE80::1", "fe80::1"},
        {"localhost:", "localhost"},
        {"[fe80::1", "fe80::1"},
        {"127.0.0.1:80", "127.0.0.1"},
        {"LOCALHOST", "localhost"},
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normaliseHost(c.in), c.out) << '"' << c.in << '"';
}

}  // namespace
}  // namespace lumastra
