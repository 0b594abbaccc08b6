/*
 * Runs the helpers for replies and request bodies inside real servers and reads the answers with a
 * raw client, so that status lines, headers and framing are checked as sent. serving() makes one
 * function the handler of a whole server. replyBodyLength() shows in its JSON reply what became of
 * a body, while reportBody() passes it to the test's thread through BodyOutcomes. Some bad
 * requests are answered by the waiting room before a handler runs, which the tests recognise by
 * fixed reply texts and handler counts. Whatever a handler captures by reference is declared
 * before its server, so that it outlives the server's threads.
 */
#include "web/HttpReplies.h"

#include "web/FixedReplies.h"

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
    // The factory makes a new handler for each request, and each gets a copy of the function.
    // State that must last from one request to the next therefore has to sit behind a pointer or a
    // reference.
    return new FunctionHandlerFactory(
        [handle](const Poco::Net::HTTPServerRequest&) { return new FunctionHandler(handle); });
}

// Replies with what readRequestBody gave: its length as text. Each server has its own log gate,
// so that every warning of a case is seen.
FunctionHandler::Handle replyBodyLength() {
    // The gate is held by a shared pointer so that all copies of this function use the same one. A
    // window of 0 s holds no line back.
    return [warnings = std::make_shared<LogThrottle>(std::chrono::seconds(0))](
               Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
        const std::string body = readRequestBody(request, *warnings);
        Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
        // The keys are written in sorted order, so "length" comes last. The tests can therefore
        // search for the number with the closing brace, and 5 is not mistaken for the start of 50.
        reply->set("length", static_cast<Poco::UInt64>(body.size()));
        reply->set("head", body.substr(0, 16));
        sendJson(response, reply, 200);
    };
}

std::string post(const std::string& target, const std::string& body, bool announceLength = true) {
    std::string text = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // Without this line, and with no chunked encoding either, the request says nothing about a
    // body.
    if (announceLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

// Frames the body as chunks: the size in hexadecimal, a line end, the bytes and another line end,
// then a chunk of size 0. "hello" becomes a chunk headed 5, and a full piece of 60000 bytes is
// headed ea60. An empty body gives the last chunk alone.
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
        // Set in the order ok, error, while the expected text has error first: the writer sorts
        // the keys.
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
    // The length alone must mark the end of the body; a transfer encoding next to it would
    // contradict it.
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
        // `c` can be captured by reference because the server ends with each round of the loop,
        // before the next case.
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
    // Two signals fix the order: the handler reports that it has the request, then waits until the
    // client is gone. The reply is therefore written to a dead connection in each run, not just
    // when the timing happens to allow it.
    std::promise<void> entered;
    std::promise<void> clientGone;
    // Shared because the handler's function must be copyable, which a plain future is not.
    auto gone = clientGone.get_future().share();
    HttpTestServer server(serving([&, gone](auto&, Poco::Net::HTTPServerResponse& response) {
        entered.set_value();
        gone.wait();
        // Catches everything here so that a throw is recorded for the test, which the server would
        // otherwise deal with out of its sight.
        try {
            Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
            body->set("big", std::string(1 << 22, 'a'));  // larger than any socket buffer
            sendJson(response, body, 200);
        } catch (...) {
            threw = true;
        }
        // Set last, after the catch block, so that once the test sees it the value of `threw` is
        // final.
        handled = true;
    }));
    {
        RawHttpClient client(server.port());
        client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The reset may come only after the handler has begun; an earlier one could destroy the
        // request before it was read.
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
    // An explicit length of 0 tells a client on a kept connection that the reply is complete.
    EXPECT_EQ(reply.header("content-length"), "0");
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.has("allow"));
}

TEST(ReadRequestBody, LimitIsOneMebibyteInclusiveAnnouncedOrNot) {
    struct Case {
        std::string name;
        std::string request;
        int status;  // 413: refused by the waiting room, which reads no longer announced body
        std::size_t expectedLength;
        int warnings;
    };
    const std::string limit(kMaxRequestBody, 'b');
    const std::string over(kMaxRequestBody + 1, 'b');
    // One byte over ends in two ways. With a length the excess is known from the header, so the
    // request is refused with 413 and no handler runs, hence no warning. In chunks it shows only
    // while reading: the handler still runs, gets an empty body, and one warning is logged. The
    // limit itself passes both ways.
    const Case cases[] = {
        {"exact limit with length", post("/x", limit), 200, kMaxRequestBody, 0},
        {"one over with length", post("/x", over), 413, 0, 0},
        {"exact limit chunked", chunked(limit), 200, kMaxRequestBody, 0},
        {"one over chunked", chunked(over), 200, 0, 1},
        {"small chunked", chunked("hello"), 200, 5, 0},
        {"zero length", post("/x", ""), 200, 0, 0},
        {"GET without body", "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs("AppRequestHandlerFactory");
        HttpTestServer server(serving(replyBodyLength()));
        RawHttpClient client(server.port());
        client.send(c.request);
        auto reply = client.readReply();
        EXPECT_EQ(reply.status, c.status);
        // A refused request has no JSON from the handler, so the length can be checked only for
        // 200.
        if (c.status == 200) {
            EXPECT_NE(reply.body.find("\"length\":" + std::to_string(c.expectedLength) + "}"), std::string::npos)
                << reply.body;
        }
        EXPECT_EQ(logs.countStartingWith("request body too large, ignored"), c.warnings);
    }
}

TEST(ReadRequestBody, AnnouncedOversizeIsRefusedBeforeAnyByteIsRead) {
    std::atomic<int> handled{0};
    HttpTestServer server(serving([&](auto& request, Poco::Net::HTTPServerResponse& response) {
        // Counts before anything is read, so even a handler stuck on the body would be noticed.
        ++handled;
        replyBodyLength()(request, response);
    }));
    RawHttpClient client(server.port());
    // Only the header is sent: a reader that tried to read the body would wait for it.
    client.send(
        "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\nConnection: close\r\n\r\n");
    // Reads until the server closes, so the comparison covers the whole output: any byte before or
    // after the fixed reply would fail it.
    const std::string reply = client.readToEnd();
    EXPECT_EQ(reply, std::string(kBodyTooLargeReply));
    EXPECT_EQ(handled.load(), 0);
}

TEST(ReadRequestBody, BodyWithoutLengthOrChunksIsEmptyAndDoesNotHoldTheWorker) {
    HttpTestServer server(serving(replyBodyLength()));
    // The client keeps its side open: a reader that waited for the end of the body would only
    // answer after the connection's 15 s time-out, past this client's 5 s.
    RawHttpClient client(server.port());
    // HTTP gives a request with neither a length nor chunks no body, so the handler must get an
    // empty one at once.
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
    // Called from the server's threads. The lock guards the queue, and the signal wakes a test
    // waiting in next().
    void add(std::string outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
        arrived_.notify_all();
    }
    // The next outcome; "none" when nothing came within a minute.
    std::string next() {
        // Waits with a condition, so an outcome that arrived before the call is taken at once and
        // a false wake-up does no harm. Outcomes leave in the order in which they arrived.
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return !outcomes_.empty(); })) return "none";
        std::string outcome = outcomes_.front();
        outcomes_.pop_front();
        return outcome;
    }
    // Counted on entry, apart from the queue, so a handler that began but has not finished reading
    // is seen too.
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
            // When parsing, the number is no length but a sign: 1 for a JSON object, 0 for a null
            // result.
            const std::size_t length = parse ? (parseBody(request, warnings).isNull() ? 0 : 1)
                                             : readRequestBody(request, warnings).size();
            // Reported before the reply is sent, so a test may wait for the outcome first and read
            // the reply afterwards.
            outcomes.add("length " + std::to_string(length));
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
        } catch (const RequestBodyIncomplete&) {
            outcomes.add("incomplete");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            // After a broken body the place where a next request would begin is unknown, so the
            // connection must not be used again.
            response.setKeepAlive(false);
        }
        response.setContentLength(0);
        response.send();
    };
}

// `framing` is a header line without its line end; the end and the closing blank line are added
// here. The body is appended by the caller, as in head("Content-Length: 2") + "{}".
std::string head(const std::string& framing) {
    return "POST /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "\r\n\r\n";
}

TEST(ReadRequestBody, ABodyThatDoesNotArriveWholeIsNeverHandedOn) {
    // The waiting room reads every body before a worker gets the request: one that does not
    // arrive whole is answered from there and never reaches a handler.
    enum class End { ClientCloses, Stalls, ServerStops };
    struct Case {
        std::string name;
        std::string bytes;
        End end;
        std::string reply;    // empty: the connection closes without one
        std::string warning;  // logger "HttpServer"; empty: none
    };
    const std::string incomplete(kBodyIncompleteReply);
    // The counts in the warnings follow the framing. With a length only body bytes count: the JSON
    // text has 21 of the 40 announced. With chunks the framing counts too: "10" and its line end
    // are 4 bytes, and with 7 bytes of data they make 11. The size 10 is hexadecimal, so 16 bytes
    // were due. A whole chunk of 2 bytes without a last chunk makes 3 + 2 + 2 = 7.
    const Case cases[] = {
        {"fewer bytes than the length", head("Content-Length: 40") + R"({"osc":{"port":9300}})", End::ClientCloses,
         incomplete, "HTTP connection from 127.0.0.1: request body incomplete: received 21 of 40 bytes"},
        {"inside a chunk", head("Transfer-Encoding: chunked") + "10\r\n{\"osc\":", End::ClientCloses, incomplete,
         "HTTP connection from 127.0.0.1: request body incomplete: received 11 bytes, then the body was cut short"},
        {"before the last chunk", head("Transfer-Encoding: chunked") + "2\r\n{}\r\n", End::ClientCloses,
         incomplete,
         "HTTP connection from 127.0.0.1: request body incomplete: received 7 bytes, then the body was cut short"},
        // A trailer field is framing that the room cannot follow as the library would: refused at once.
        {"inside the trailer", head("Transfer-Encoding: chunked") + "2\r\n{}\r\n0\r\nX-T: 1\r\n", End::ClientCloses,
         std::string(kBadRequestReply), ""},
        {"time-out", head("Content-Length: 40") + "{\"osc\":", End::Stalls, incomplete,
         "HTTP connection from 127.0.0.1 closed: request not complete within 15 s"},
        {"service stops", head("Content-Length: 40") + "{\"osc\":", End::ServerStops, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs("HttpServer");
        BodyOutcomes outcomes;
        LogThrottle warnings;
        // The room's time, moved by the test and read by the server's threads, hence atomic. It
        // stands still until a case adds to it, so a slow machine cannot bring on the time-out by
        // itself.
        std::atomic<std::chrono::steady_clock::rep> ticks{0};
        test::LayerSeams seams;
        seams.roomClock = [&] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load()));
        };
        HttpTestServer server(serving(reportBody(outcomes, warnings)), isLoopbackPeer, AddressLimits::kDefaultLimit,
                              nullptr, Poco::Timespan(15, 0), "127.0.0.1", isThisComputerPeer, seams);
        RawHttpClient client(server.port(), Poco::Timespan(30, 0));
        client.send(c.bytes);
        // Everything sent is in the room's hands (a refused request's bytes may be drained instead).
        ASSERT_TRUE(test::waitUntil([&] { return server.bytesTakenIn() >= c.bytes.size() || c.reply == std::string(kBadRequestReply); },
                                    std::chrono::seconds(30)));
        // Ends only the sending half, so the client can still read the answer. This comes after
        // the wait for the bytes, or the count in the warning could be smaller.
        if (c.end == End::ClientCloses) client.socket().shutdownSend();
        // Jumps straight to the limit of 15 s, so the time-out falls due without the test waiting
        // that long.
        if (c.end == End::Stalls) ticks += std::chrono::steady_clock::duration(std::chrono::seconds(15)).count();
        if (c.end == End::ServerStops) server.stop();
        EXPECT_EQ(client.readToEnd(), c.reply);
        if (!c.warning.empty()) {
            // Waits for the line, because it may be written after the client has already read the
            // reply.
            EXPECT_TRUE(test::waitUntil([&] { return logs.contains(c.warning, Poco::Message::PRIO_WARNING); }))
                << logs.dump();
        }
        EXPECT_EQ(outcomes.reading.load(), 0) << "a handler got part of a body";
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
    // All three requests were sent in one go, so the right lengths in this order show that each
    // body ended exactly where the next request began. A byte too many or too few would spoil the
    // following one.
    for (const std::string expected : {"length 3", "length 2", "length 0"}) {
        EXPECT_EQ(outcomes.next(), expected);
        EXPECT_EQ(client.readReply().status, 200);
    }
    // Trailer fields are not taken: the connection cannot tell where they end as the library would,
    // so the request is refused, and nothing behind it is read as a request.
    RawHttpClient trailing(server.port());
    trailing.send(head("Transfer-Encoding: chunked") + "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n" +
                  head("Content-Length: 0"));
    EXPECT_EQ(trailing.readReply().status, 400);
    EXPECT_TRUE(trailing.closedWithin(std::chrono::seconds(30)));
    // The next request a handler gets is a later one.
    client.send(head("Content-Length: 1") + "z");
    // Had the request behind the trailer been taken, its "length 0" would be waiting in the queue
    // ahead of this one.
    EXPECT_EQ(outcomes.next(), "length 1");
}

// Any client can send bodies that fail as often as it likes.
TEST(ReadRequestBody, FailedAndUnparsableBodiesWriteOneLineAWindowWithTheCountHeldBack) {
    test::LogCapture logs("AppRequestHandlerFactory");
    // The throttle's window follows this variable, so the test decides when 10 s have passed.
    LogThrottle::Clock::time_point now{};
    LogThrottle warnings(std::chrono::seconds(10), [&now] { return now; });
    BodyOutcomes outcomes;
    HttpTestServer server(serving(reportBody(outcomes, warnings, true)));
    // A body cut short is answered by the waiting room: it neither reaches the handler nor
    // counts in the handlers' throttle.
    const auto cutShort = [&] {
        RawHttpClient client(server.port());
        // Two of ten announced bytes, then the sending side is closed: the body cannot become
        // complete any more.
        client.send(head("Content-Length: 10") + "{}");
        client.socket().shutdownSend();
        EXPECT_EQ(client.readToEnd(), std::string(kBodyIncompleteReply));
    };
    const auto notJson = [&] {
        RawHttpClient client(server.port());
        // The body is whole, so it reaches the handler, but it is not JSON: parseBody gives null,
        // which is reported as "length 0".
        client.send(head("Content-Length: 3") + "{{{");
        // Waiting for the outcome makes sure that parsing, and with it the warning, is over before
        // the test counts lines or moves the clock.
        EXPECT_EQ(outcomes.next(), "length 0");
    };
    // The first unparsable body writes the line and the other four are held back. One more at 9 s
    // makes five, and the one at 10 s writes the second line with "5 more". Had the bodies cut
    // short been counted as well, the number would be higher.
    for (int i = 0; i < 5; ++i) {
        cutShort();
        notJson();
    }
    ASSERT_EQ(logs.texts(Poco::Message::PRIO_WARNING).size(), 1u);
    // A search fixed to position 0: the line must begin with this text, not just contain it.
    EXPECT_EQ(logs.texts(Poco::Message::PRIO_WARNING)[0].rfind("parseBody Poco exception: ", 0), 0u);
    now += std::chrono::seconds(9);
    notJson();
    EXPECT_EQ(logs.texts(Poco::Message::PRIO_WARNING).size(), 1u);
    now += std::chrono::seconds(1);
    notJson();
    const auto lines = logs.texts(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("parseBody Poco exception: ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" (5 more since the last report)"), std::string::npos) << lines[1];
}

TEST(ParseBody, OnlyAJsonObjectIsAnObject) {
    struct Case {
        std::string body;
        bool object;
        int warnings;  // lines beginning "parseBody Poco exception: "
    };
    // An empty body is an ordinary case: null without a warning. Valid JSON that is not an object,
    // such as [1,2] or 42, is treated like broken text: null with one warning.
    const Case cases[] = {
        {"{}", true, 0},        {R"({"a":[1,2],"b":"c"})", true, 0},
        {"", false, 0},         {"[1,2]", false, 1},
        {"null", false, 1},     {"42", false, 1},
        {"not json", false, 1}, {"{\"a\":", false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        test::LogCapture logs("AppRequestHandlerFactory");
        // With a window of 0 s no warning is held back, so the expected counts are exact.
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
        // The total must match too, so that no line with another beginning slips into this log
        // unnoticed.
        EXPECT_EQ(static_cast<int>(logs.lines().size()), c.warnings);
    }
}

TEST(ClientAddress, LoopbackPeerIsNamedAndLocal) {
    HttpTestServer server(
        serving([](Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
            const std::string ip = clientIp(request);
            Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
            // The address goes into the reply, so that what the handler saw can be compared on the
            // client's side.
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
    // Blanks around the value and a port are cut off, and names become lower case. Text in
    // brackets keeps its case, so [FE80::1] gives FE80::1 while the same address without brackets
    // gives fe80::1. An address with several colons and no brackets loses nothing, since its last
    // part cannot be told from a port. A colon with no port behind it and a bracket that is not
    // closed are dropped.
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
