#pragma once

// One request as it arrives on a connection that waits in the waiting room: its bytes are kept
// in a buffer of its own as they come, the end of its head is looked for only in the bytes new
// since the last look, the head is judged once by the framing rule (RequestFraming) when its
// end is there, and then its whole body is read, up to kMaxBodyInRoom. So a head sent in many
// small pieces costs time linear in its length, and no worker ever waits for a body: a request
// goes to a worker only once it is whole. Knows nothing of sockets: the room gives it the bytes
// that the connection has and consumes from the connection only what it took.

#include "web/RequestFraming.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumastra {

// The longest body the waiting room reads before a worker gets the request: the limit that every
// request body obeys (readRequestBody's), so that a body a handler would take is never refused
// here; the bodies of the service's own pages (a login, the settings, a form) are far smaller.
// A longer one is refused with kBodyTooLargeReply. A chunked body may have kChunkFramingAllowance
// bytes of chunk framing on top.
inline constexpr std::size_t kMaxBodyInRoom = 1048576;
inline constexpr std::size_t kChunkFramingAllowance = 65536;

class IncomingRequest {
public:
    enum class State { Head, Body, Whole, Refused };

    // How many of the connection's next bytes are worth looking at now (at least 1 until whole).
    std::size_t wanted() const;
    // True when every byte that wanted() allows belongs to this request, so that the connection's
    // bytes can be consumed without looking at them first.
    bool endKnown() const { return state_ == State::Body && !chunked_; }
    // Takes the connection's next bytes (at most wanted()); returns how many of them belong to this
    // request, which are kept. Fewer than given only once the request is whole or refused.
    std::size_t take(std::string_view bytes);

    State state() const { return state_; }
    // Body and Whole: the head's verdict (Accept).
    const HeadCheck& head() const { return head_; }
    // Refused: the fixed reply to send, and why.
    std::string_view refusal() const { return refusal_; }
    const std::string& reason() const { return reason_; }
    // The body's bytes received so far (chunk framing included) and, for a body with a length,
    // how many it announced.
    std::size_t bodyReceived() const { return bodyReceived_; }
    std::optional<std::uint64_t> bodyLength() const;
    // Body: the client waits for a "100 Continue" before it sends the body ("Expect: 100-continue").
    bool expectsContinue() const { return head_.body != HeadCheck::Body::None && head_.expectsContinue; }
    // The bytes kept so far.
    std::size_t buffered() const { return bytes_.size(); }
    // Whole: the request's bytes, head and body, exactly as sent; the request is empty afterwards.
    std::string takeBytes();

private:
    std::size_t takeHead(std::string_view bytes);
    std::size_t takeBody(std::string_view bytes);
    void refuse(std::string_view reply, std::string reason);

    State state_ = State::Head;
    std::string bytes_;
    // The head's scan: the next byte not looked at, the start of the line it is in, and whether a
    // byte other than the line ends skipped before a request line has come.
    std::size_t scanned_ = 0;
    std::size_t lineStart_ = 0;
    bool started_ = false;
    HeadCheck head_;
    std::uint64_t bodyLeft_ = 0;  // a body with a length
    std::optional<ChunkedBodyEnd> chunked_;
    std::size_t bodyReceived_ = 0;
    std::string_view refusal_;
    std::string reason_;
};

}  // namespace lumastra
