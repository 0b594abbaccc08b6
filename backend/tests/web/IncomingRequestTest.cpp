/*
 * Drives an IncomingRequest with raw HTTP text and checks where it stops, what it refuses and what
 * it counts on the way. Bytes go in through feed(), which offers no more than wanted() asks for
 * and leaves the request in Whole, Refused or, when the bytes run out, still in Head or Body. The
 * tests then read the result that belongs to that state: the buffered bytes and head verdict, the
 * refusal reply, or the body counters.
 */
#include "web/IncomingRequest.h"

#include "web/FixedReplies.h"

#include <gtest/gtest.h>

#include <string>

namespace lumastra {
namespace {

using State = IncomingRequest::State;

// Feeds `bytes` in pieces of `piece` bytes, each limited to what the request wants, as the room
// does; returns how many of them the request took.
std::size_t feed(IncomingRequest& request, const std::string& bytes, std::size_t piece) {
    std::size_t at = 0;
    while (at < bytes.size() && (request.state() == State::Head || request.state() == State::Body)) {
        // Each step needs wanted() to be above zero while the state is Head or Body, since a step
        // of zero bytes does not advance.
        const std::size_t n = std::min({piece, bytes.size() - at, request.wanted()});
        const std::size_t taken = request.take(std::string_view(bytes).substr(at, n));
        at += taken;
        // A short take marks where the request stopped, so the count returned leaves out the bytes
        // behind it.
        if (taken < n) break;
    }
    return at;
}

TEST(IncomingRequest, TakesExactlyItsHeadAndBodyHoweverTheyArePieced) {
    const std::string get = "GET /api/status HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string post = "POST /api/login HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunked = "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;  // whole, then the next request follows
        // Expected expectsContinue(). The case that sets it writes the field name in lower case
        // and its value in upper case, so neither may be matched by case.
        bool continues;
    };
    const Case cases[] = {
        {"no body", get, false},
        {"empty lines before the request line", "\r\n\n" + get, false},
        {"bare line ends", "GET / HTTP/1.1\nHost: a\n\n", false},
        {"a body with a length", post, false},
        {"a chunked body", chunked, false},
        {"asks for word before its body",
         "POST /x HTTP/1.1\r\nexpect: 100-CONTINUE\r\nContent-Length: 2\r\n\r\n{}", true},
    };
    for (const Case& c : cases) {
        // Pieces of 1 split every CR LF pair, pieces of 7 cut through words and numbers, and 65536
        // would offer both requests at once if wanted() did not limit it.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            IncomingRequest request;
            EXPECT_EQ(feed(request, c.request + get, piece), c.request.size()) << "took bytes of the next request";
            ASSERT_EQ(request.state(), State::Whole) << request.reason();
            EXPECT_EQ(request.head().verdict, HeadCheck::Verdict::Accept);
            EXPECT_EQ(request.expectsContinue(), c.continues);
            // The bytes come back as sent, including empty lines before the request line and the
            // chunk framing.
            EXPECT_EQ(request.takeBytes(), c.request);
        }
    }
}

TEST(IncomingRequest, WhatCannotBeHandedOnWholeIsRefusedWithItsReply) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string_view reply;
    };
    // The oversized head never ends and the announced body never arrives, so size and
    // Content-Length alone must cause those refusals. The chunk size is hexadecimal: 200000 stands
    // for the 0x200000 = 2,097,152 bytes that follow.
    const Case cases[] = {
        {"a framing the rule refuses", "POST /x HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         kBadRequestReply},
        {"a head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a'), kHeadTooLargeReply},
        {"an announced body over the bound",
         "POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(kMaxBodyInRoom + 1) + "\r\n\r\n", kBodyTooLargeReply},
        {"a chunked body over the bound",
         "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("200000\r\n") +
             std::string(0x200000, 'x'),
         kBodyTooLargeReply},
        {"a trailer field", "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\n\r\n",
         kBadRequestReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IncomingRequest request;
        feed(request, c.bytes, 65536);
        ASSERT_EQ(request.state(), State::Refused);
        EXPECT_EQ(request.refusal(), c.reply);
        EXPECT_EQ(request.buffered(), 0u) << "a refused request keeps no bytes";
    }
}

TEST(IncomingRequest, ABodyStillComingIsCountedAndNotWhole) {
    IncomingRequest request;
    const std::string head = "POST /x HTTP/1.1\r\nContent-Length: 40\r\n\r\n";
    feed(request, head + "0123456789", 3);
    EXPECT_EQ(request.state(), State::Body);
    EXPECT_TRUE(request.endKnown());
    // 40 announced less 10 received leaves 30, so the request asks for nothing beyond its own
    // body.
    EXPECT_EQ(request.wanted(), 30u);
    EXPECT_EQ(request.bodyReceived(), 10u);
    EXPECT_EQ(request.bodyLength(), std::optional<std::uint64_t>(40));
    EXPECT_EQ(request.buffered(), head.size() + 10);
}

}  // namespace
}  // namespace lumastra
