#pragma once

// The fixed replies that the connection layer writes itself, without a worker and without the
// HTTP library: each is sent whole, then the connection closes with a lingering close.

#include <string_view>

namespace lumastra {

// The refusal sent to an address over its limit (or to a newcomer that finds the waiting room
// full), without reading its request.
inline constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

// Word to a client that asked for it ("Expect: 100-continue") that it may send its body.
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// A body that did not arrive whole within its time, or whose client ended its side before the
// body's end: nothing of it reaches a handler.
inline constexpr std::string_view kBodyIncompleteReply =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: Close\r\n"
    "Content-Length: 46\r\n"
    "\r\n"
    "{\"error\":\"request body incomplete\",\"ok\":false}";

// A body longer than the waiting room reads ahead of the workers (kMaxBodyInRoom).
inline constexpr std::string_view kBodyTooLargeReply =
    "HTTP/1.1 413 Content Too Large\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: Close\r\n"
    "Content-Length: 45\r\n"
    "\r\n"
    "{\"error\":\"request body too large\",\"ok\":false}";

}  // namespace lumastra
