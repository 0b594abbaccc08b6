#pragma once

// The one framing rule for every request head, judged on the raw bytes before the HTTP library
// parses them. The library joins folded lines and decodes encoded words in field values, so a
// head it accepts can frame its body differently from a proxy in front of us; the only way to
// be sure where a request ends is to look at what was sent.
//
// checkRequestHead says whether a head is complete, where it ends, how its body is framed and
// whether the router's table serves its target as a stream, or gives the fixed refusal to send.
// ChunkedBodyEnd finds where a chunked body ends, so that the connection never hands the library
// bytes of the request behind it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumastra {

// The most a request head may hold; a longer one is refused with kHeadTooLargeReply.
inline constexpr std::size_t kMaxRequestHead = 65536;

// The refusal of a head whose framing is ambiguous or malformed; the connection then closes.
inline constexpr std::string_view kBadRequestReply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: Close\r\n"
    "Content-Length: 42\r\n"
    "\r\n"
    "{\"error\":\"bad request framing\",\"ok\":false}";

// The refusal of a head longer than kMaxRequestHead.
inline constexpr std::string_view kHeadTooLargeReply =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: Close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

struct HeadCheck {
    enum class Verdict { Incomplete, Accept, Refuse };
    enum class Body { None, Length, Chunked };

    Verdict verdict = Verdict::Incomplete;
    std::size_t headLength = 0;  // Accept: bytes up to and including the empty line
    Body body = Body::None;
    std::uint64_t length = 0;          // Body::Length: the body's bytes
    bool stream = false;               // Accept: the target is a long-lived stream
    bool expectsContinue = false;      // Accept: a field "Expect: 100-continue" (the value's start)
    std::string_view refusal;          // Refuse: the reply to send
    std::string reason;                // Refuse: why, for tests and logs
};

// Judges the bytes that start a request (empty lines before the request line are skipped, as the
// library does). Incomplete: no empty line yet and fewer than `limit` bytes. A request line that
// is not method, target and version apart by single blanks is refused: the library would split
// it on other white space too and could route a target other than the one judged here.
HeadCheck checkRequestHead(std::string_view bytes, std::size_t limit = kMaxRequestHead);

// Whether a request target is served as a long-lived stream (event stream, proxied stream): the
// stream column of the router's row for the target's path, read as the router reads it.
bool isStreamTarget(std::string_view target);

// Follows a chunked body byte by byte: chunk-size lines (with extensions), data, the last chunk
// and the final empty line. Whatever the library would read differently (trailer fields, sizes
// over eight hex digits, white space other than blanks) counts as malformed: the connection
// then takes no further request, so that no byte is ever read as two different things.
class ChunkedBodyEnd {
public:
    // Takes the next bytes of the body; returns how many of them belong to it (fewer than given
    // once the body has ended). A malformed body stops the count where it went wrong.
    std::size_t feed(std::string_view bytes);
    bool done() const { return state_ == State::Done; }
    bool failed() const { return state_ == State::Failed; }

private:
    enum class State { Size, Extension, Data, DataCr, DataLf, Trailer, Done, Failed };
    State state_ = State::Size;
    std::uint64_t left_ = 0;
    bool sizeSeen_ = false;
};

}  // namespace lumastra
