/*
 * Gathers one request piece by piece and moves it from Head through Body to Whole, or to Refused
 * from either of the first two. The caller asks wanted(), offers at most that many bytes to take()
 * and consumes just the count returned. takeHead looks for the blank line, has the head judged and
 * hands surplus bytes to takeBody, which counts down a length or follows the chunk framing. Kept
 * bytes collect in bytes_ until takeBytes moves them out or refuse drops them.
 */
#include "web/IncomingRequest.h"

#include "web/FixedReplies.h"
#include "web/HttpReplies.h"

#include <algorithm>
#include <utility>

namespace lumastra {

static_assert(kMaxBodyInRoom == kMaxRequestBody, "the room reads every body that a handler would take");

namespace {

// 1048576 + 65536 = 1114112 bytes, chunk size lines included.
constexpr std::size_t kMaxChunkedBody = kMaxBodyInRoom + kChunkFramingAllowance;

}  // namespace

std::size_t IncomingRequest::wanted() const {
    switch (state_) {
    case State::Head:
        // Cannot wrap: takeHead refuses a head as soon as the buffer reaches kMaxRequestHead
        // without an end.
        return kMaxRequestHead - bytes_.size();
    case State::Body:
        // A chunked body may end anywhere; one byte over the bound shows it is too long.
        return chunked_ ? kMaxChunkedBody + 1 - bodyReceived_ : static_cast<std::size_t>(bodyLeft_);
    default:
        return 0;
    }
}

std::optional<std::uint64_t> IncomingRequest::bodyLength() const {
    if (state_ == State::Head || head_.body != HeadCheck::Body::Length) return std::nullopt;
    return head_.length;
}

std::size_t IncomingRequest::take(std::string_view bytes) {
    if (state_ == State::Head) return takeHead(bytes);
    if (state_ == State::Body) return takeBody(bytes);
    return 0;
}

std::size_t IncomingRequest::takeHead(std::string_view bytes) {
    bytes = bytes.substr(0, wanted());
    // The result counts bytes of this call alone, so what earlier calls kept is subtracted. With
    // 100 bytes before, a bodiless head of 130 and 50 new bytes, 30 are taken and 20 stay on the
    // connection.
    const std::size_t before = bytes_.size();
    bytes_.append(bytes);
    // Only the bytes new since the last look are scanned; the framing rule reads the head once.
    std::optional<std::size_t> end;
    while (scanned_ < bytes_.size()) {
        if (!started_) {
            // Empty lines before the request line are skipped, as the framing rule does.
            if (bytes_[scanned_] == '\r' || bytes_[scanned_] == '\n') {
                lineStart_ = ++scanned_;
                continue;
            }
            started_ = true;
        }
        const std::size_t lf = bytes_.find('\n', scanned_);
        if (lf == std::string::npos) {
            // lineStart_ stays put, so a line split over several calls is still measured as a
            // whole.
            scanned_ = bytes_.size();
            break;
        }
        scanned_ = lf + 1;
        const std::size_t length = lf - lineStart_;
        // A line of length 0 is a bare LF, one of length 1 holding CR is CRLF. In "GET /
        // HTTP/1.1\r\n\r\n" the second LF is at 17 and its line starts at 16, so the head ends at
        // 18.
        if (length == 0 || (length == 1 && bytes_[lineStart_] == '\r')) {
            end = scanned_;
            break;
        }
        lineStart_ = scanned_;
    }
    if (!end) {
        if (bytes_.size() >= kMaxRequestHead) {
            HeadCheck check = checkRequestHead(bytes_);
            refuse(check.refusal, std::move(check.reason));
        }
        return bytes.size();
    }
    HeadCheck check = checkRequestHead(std::string_view(bytes_).substr(0, *end));
    if (check.verdict != HeadCheck::Verdict::Accept) {
        refuse(check.refusal.empty() ? kBadRequestReply : check.refusal, std::move(check.reason));
        return bytes.size();
    }
    head_ = std::move(check);
    // Copied and cut off first, because takeBody appends these bytes to bytes_ again.
    const std::string rest = bytes_.substr(head_.headLength);
    bytes_.resize(head_.headLength);
    if (head_.body == HeadCheck::Body::Length) {
        if (head_.length > kMaxBodyInRoom) {
            refuse(kBodyTooLargeReply, "request body too large");
            return bytes.size();
        }
        bodyLeft_ = head_.length;
    } else if (head_.body == HeadCheck::Body::Chunked) {
        chunked_.emplace();
    } else {
        // Without a body there is nothing to continue with.
        state_ = State::Whole;
        return head_.headLength - before;
    }
    state_ = State::Body;
    // Called even when rest is empty: a length of 0 becomes Whole here, where otherwise wanted()
    // would stay 0 in state Body.
    return head_.headLength - before + takeBody(rest);
}

std::size_t IncomingRequest::takeBody(std::string_view bytes) {
    std::size_t used = 0;
    if (chunked_) {
        used = chunked_->feed(bytes.substr(0, wanted()));
        bodyReceived_ += used;
        bytes_.append(bytes.substr(0, used));
        if (chunked_->failed())
            refuse(kBadRequestReply, "malformed chunked body");
        else if (bodyReceived_ > kMaxChunkedBody)
            refuse(kBodyTooLargeReply, "request body too large");
        else if (chunked_->done())
            state_ = State::Whole;
    } else {
        // Bytes past the announced length are left on the connection, as they are not part of this
        // request.
        used = static_cast<std::size_t>(std::min<std::uint64_t>(bodyLeft_, bytes.size()));
        bodyLeft_ -= used;
        bodyReceived_ += used;
        bytes_.append(bytes.substr(0, used));
        if (bodyLeft_ == 0) state_ = State::Whole;
    }
    return used;
}

// The reply is kept as a view, so its text must outlive this object. The buffer is given up
// because a refused request is not passed on.
void IncomingRequest::refuse(std::string_view reply, std::string reason) {
    state_ = State::Refused;
    refusal_ = reply;
    reason_ = std::move(reason);
    bytes_.clear();
    bytes_.shrink_to_fit();
}

std::string IncomingRequest::takeBytes() {
    return std::exchange(bytes_, {});
}

}  // namespace lumastra
