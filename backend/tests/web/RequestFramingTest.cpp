/*
 * Tests how the raw bytes of a request are split into head and body, and whether the request asks
 * for a stream. Most tests feed a literal head to checkRequestHead and compare the verdict with
 * the fields that go with it: the canned reply of a refusal, or the body kind, length, head length
 * and stream flag of an accepted head. The stream flag is also held against isStreamTarget,
 * isStreamPath and the router's own table, so that these cannot drift apart. The last test drives
 * ChunkedBodyEnd, which finds where a chunked body stops. No server or socket takes part.
 */
#include "web/RequestFraming.h"

#include "web/RequestRouter.h"

#include <gtest/gtest.h>

#include <string>

namespace lumastra {
namespace {

using Verdict = HeadCheck::Verdict;
using Body = HeadCheck::Body;

// Each field passed in must bring its own line end, because only the CRLF of the empty line is
// added behind them. With no fields the result is still a whole head: request line, Host and empty
// line.
std::string head(const std::string& fields, const std::string& target = "/api/login") {
    return "POST " + target + " HTTP/1.1\r\nHost: studio\r\n" + fields + "\r\n";
}

TEST(RequestFraming, EveryHeadIsJudgedOnItsRawBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        Verdict verdict;
        // These defaults are the expectation for a head without a body. The row with
        // "Content-Length: 0" relies on them too: a zero length must come out as Body::None, not
        // as Body::Length with 0.
        Body body = Body::None;
        std::uint64_t length = 0;
    };
    // The size is given because a plain C string would end at the NUL: 7 bytes of "Content", the
    // NUL, 7 of "Length:", a blank, "3" and CRLF make 19. A wrong count would cut the line or read
    // past the literal.
    const std::string nul("Content\0Length: 3\r\n", 19);
    // Repeated framing fields are refused even when they agree, as in the row with two lengths of
    // 1. Incomplete is kept for heads whose empty line has not arrived, where more bytes may still
    // change the outcome.
    const Case cases[] = {
        {"no body", head(""), Verdict::Accept},
        {"a length", head("Content-Length: 17\r\n"), Verdict::Accept, Body::Length, 17},
        {"a zero length", head("Content-Length: 0\r\n"), Verdict::Accept},
        {"blanks around the length", head("Content-Length: \t17 \r\n"), Verdict::Accept, Body::Length, 17},
        {"chunked in any case", head("Transfer-Encoding: Chunked\r\n"), Verdict::Accept, Body::Chunked},
        {"bare LF line ends", "GET / HTTP/1.1\nHost: a\nContent-Length: 2\n\n", Verdict::Accept, Body::Length, 2},
        {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", Verdict::Accept},
        {"a list of lengths", head("Content-Length: 1, 2\r\n"), Verdict::Refuse},
        {"two lengths", head("Content-Length: 1\r\nContent-Length: 1\r\n"), Verdict::Refuse},
        {"an encoded-word length", head("Content-Length: =?UTF-8?Q?17?=\r\n"), Verdict::Refuse},
        {"an encoded-word coding", head("Transfer-Encoding: =?UTF-8?Q?chunked?=\r\n"), Verdict::Refuse},
        {"chunked then a vertical tab", head("Transfer-Encoding: chunked\v\r\n"), Verdict::Refuse},
        {"a coding other than chunked", head("Transfer-Encoding: gzip, chunked\r\n"), Verdict::Refuse},
        {"two codings", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), Verdict::Refuse},
        {"a length beside chunked", head("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), Verdict::Refuse},
        {"a folded length", head("Content-Length:\r\n 17\r\n"), Verdict::Refuse},
        {"a folded other field", head("X-A: b\r\n\tc\r\n"), Verdict::Refuse},
        {"a NUL inside a field name", head(nul), Verdict::Refuse},
        {"a blank before the colon", head("Content-Length : 3\r\n"), Verdict::Refuse},
        {"a field line without a colon", head("Content-Length 3\r\n"), Verdict::Refuse},
        {"a NUL in a value", head(std::string("X-A: b\0c\r\n", 10)), Verdict::Refuse},
        {"a bare CR in a value", head("X-A: b\rc\r\n"), Verdict::Refuse},
        {"a head still coming", "GET / HTTP/1.1\r\nHost: a\r\n", Verdict::Incomplete},
        {"nothing yet", "", Verdict::Incomplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HeadCheck check = checkRequestHead(c.bytes);
        EXPECT_EQ(check.verdict, c.verdict) << check.reason;
        if (c.verdict == Verdict::Refuse) {
            EXPECT_EQ(check.refusal, kBadRequestReply);
        }
        // Body and length are compared for accepted heads only; the table states no expectation of
        // them for the others.
        if (c.verdict != Verdict::Accept) continue;
        EXPECT_EQ(check.body, c.body);
        EXPECT_EQ(check.length, c.length);
    }
}

TEST(RequestFraming, TheHeadEndsAtItsEmptyLineAndNotBeyond) {
    const std::string first = "GET /a HTTP/1.1\r\nHost: a\r\n\r\n";
    // The coding "x" would get a head refused, so an Accept below shows that the check did not
    // read on into the second request.
    const std::string second = "GET /b HTTP/1.1\r\nTransfer-Encoding: x\r\n\r\n";
    const HeadCheck check = checkRequestHead(first + second);
    EXPECT_EQ(check.verdict, Verdict::Accept);
    // The length counts the empty line as well, 28 bytes here, which makes it the offset at which
    // the next bytes of the connection start.
    EXPECT_EQ(check.headLength, first.size());
}

TEST(RequestFraming, AHeadOverTheLimitIsRefusedWith431) {
    // 16 bytes of request line, 5 of field name and blank and 100 of value make 121 bytes without
    // a closing line end. That is over the limit of 64 and well under 4096.
    const std::string big = "GET / HTTP/1.1\r\nX-A: " + std::string(100, 'a');
    EXPECT_EQ(checkRequestHead(big, 64).verdict, Verdict::Refuse);
    EXPECT_EQ(checkRequestHead(big, 64).refusal, kHeadTooLargeReply);
    // Whole but longer than the limit: refused too, even when more bytes were looked at.
    EXPECT_EQ(checkRequestHead(big + "\r\n\r\n", 64).refusal, kHeadTooLargeReply);
    // The same unfinished bytes under a roomy limit are merely incomplete, so the refusal above
    // comes from the size alone.
    EXPECT_EQ(checkRequestHead(big, 4096).verdict, Verdict::Incomplete);
    EXPECT_EQ(checkRequestHead(big + "\r\n\r\n", 4096).verdict, Verdict::Accept);
}

TEST(RequestFraming, StreamsAreKnownByTheirDecodedPath) {
    struct Case {
        const char* target;
        bool stream;
    };
    // "%65" decodes to "e", so that target names the same path as the first one. A target that
    // cannot be decoded, like the one with "%zz", counts as no stream.
    for (const Case& c : {Case{"/api/events/stream", true}, Case{"/api/events/stream?x=1", true},
                          Case{"/api/%65vents/stream", true}, Case{"/api/stream/program/index.m3u8", true},
                          Case{"http://studio:9161/api/stream/p.ts", true}, Case{"/api/status", false},
                          Case{"/api/events", false}, Case{"/api/stream", false}, Case{"/", false},
                          // The library reads "//api" as an authority: the path is "/events/stream".
                          Case{"//api/events/stream", false}, Case{"/api/events/stream%zz", false}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(isStreamTarget(c.target), c.stream);
        // The head built here is a POST, so the flag has to follow from the target and not from
        // the method.
        EXPECT_EQ(checkRequestHead(head("", c.target)).stream, c.stream);
    }
}

// The head check counts a request among the streams exactly when the router's row for its path
// says it serves one: a stream route added to the table is counted without another word.
TEST(RequestFraming, TheRouteTablesStreamColumnDecidesWhatIsAStream) {
    // Counted so that the loop cannot pass on a table in which no row serves a stream.
    int streams = 0;
    for (const ApiRouteRow& row : apiRouteRows()) {
        const bool stream = row.serves == ApiRouteRow::Serves::Stream;
        streams += stream ? 1 : 0;
        const std::string path(row.path);
        // A prefix row is tried with something behind its prefix, any other row with its path as
        // it stands.
        const std::string target = row.match == ApiRouteRow::Match::Prefix ? path + "program/index.m3u8" : path;
        SCOPED_TRACE(target);
        EXPECT_EQ(checkRequestHead("GET " + target + " HTTP/1.1\r\nHost: studio\r\n\r\n").stream, stream);
        EXPECT_EQ(checkRequestHead("GET " + target + "?a=b HTTP/1.1\r\n\r\n").stream, stream);
    }
    // The event stream and the proxied streams.
    EXPECT_EQ(streams, 2);
    EXPECT_TRUE(isStreamPath("/api/events/stream"));
    EXPECT_TRUE(isStreamPath("/api/stream/program/index.m3u8"));
    // The event stream's path matches only as a whole: one slash more and it is no stream.
    EXPECT_FALSE(isStreamPath("/api/events/stream/"));
    EXPECT_FALSE(isStreamPath("/assets/stream"));
}

// The library splits a request line on any run of white space; a line it could read otherwise
// than as three parts apart by single blanks is refused, so that no stream is counted as a short
// request, nor the reverse.
TEST(RequestFraming, ARequestLineTheLibraryCouldSplitOtherwiseIsRefused) {
    const char* const lines[] = {
        "GET\t/api/events/stream\tHTTP/1.1",
        "GET  /api/events/stream HTTP/1.1",
        "GET /api/events/stream  HTTP/1.1",
        "GET /x /api/events/stream HTTP/1.1",
        " GET /api/events/stream HTTP/1.1",
        "GET /api/events/stream HTTP/1.1 ",
        "GET /api/events/stream\vHTTP/1.1",
        "GET /api/events/stream\fHTTP/1.1",
        "GET /api/events/stream HTTP/1.1\r",
        "GET\r/api/events/stream HTTP/1.1",
        "GET /api/events/stream",
        "GET",
        "/api/events/stream",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // The rest of the head is whole and well formed, so the verdict can only come from the
        // request line.
        const HeadCheck check = checkRequestHead(std::string(line) + "\r\nHost: studio\r\n\r\n");
        EXPECT_EQ(check.verdict, Verdict::Refuse);
        EXPECT_EQ(check.refusal, kBadRequestReply);
    }
    // The plain form, after the empty lines the library skips.
    const HeadCheck plain = checkRequestHead("\r\nGET /api/events/stream HTTP/1.1\r\nHost: studio\r\n\r\n");
    EXPECT_EQ(plain.verdict, Verdict::Accept);
    EXPECT_TRUE(plain.stream);
}

TEST(RequestFraming, AChunkedBodyEndsAfterItsLastChunk) {
    struct Case {
        const char* name;
        std::string body;
        // A row with neither flag set is a body that needs more bytes; feeding it must not report
        // an end or an error.
        bool done;
        bool failed;
    };
    const std::string next = "GET / HTTP/1.1\r\n\r\n";
    const Case cases[] = {
        {"two chunks", "3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n", true, false},
        {"hex sizes", "A\r\n0123456789\r\n0\r\n\r\n", true, false},
        {"a trailer field", "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", false, true},
        {"bare LF", "1\na\n0\n\n", true, false},
        {"not over yet", "3\r\nabc\r\n", false, false},
        {"no size", "\r\nzz\r\n", false, true},
        {"data longer than its size", "1\r\nab\r\n0\r\n\r\n", false, true},
        {"a size over eight digits", "100000000\r\n", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A request behind a finished body is not read into it.
        const std::string bytes = c.done ? c.body + next : c.body;
        ChunkedBodyEnd whole;
        // feed returns how many of the given bytes belong to the body. For the bare LF row it gets
        // 7 bytes of body and 18 of the next request, and must return 7.
        const std::size_t used = whole.feed(bytes);
        EXPECT_EQ(whole.done(), c.done);
        EXPECT_EQ(whole.failed(), c.failed);
        if (c.done) {
            EXPECT_EQ(used, c.body.size()) << "the request behind it belongs to no body";
        }
        // Byte by byte, the same end.
        ChunkedBodyEnd split;
        std::size_t total = 0;
        // Single bytes cut through every size and line end, so the state has to carry over between
        // calls. Once the body is done, the bytes of the next request must add 0, or the total
        // would exceed the body's size.
        for (char byte : bytes)
            total += split.feed(std::string(1, byte));
        EXPECT_EQ(split.done(), c.done);
        if (c.done) {
            EXPECT_EQ(total, c.body.size());
        }
    }
}

}  // namespace
}  // namespace lumastra
