/*
 * Gathers the frames of one WebSocket into whole messages. Both receive loops call readFrame()
 * until it reports more than an unfinished fragment. readFrame() waits for a readable socket when
 * a quiet interval is set, reads one frame and sorts it by opcode. Fragments collect in partial_,
 * which outlives a call, so a ping between two fragments can be handed out and the message
 * finished by a later call.
 */
#include "devices/WsMessageReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>

namespace lumastra {

namespace {
constexpr int kOpcodeMask = 0x0F;
constexpr int kFin = 0x80;
constexpr int kOpContinuation = 0x0;
constexpr int kOpClose = 0x8;
constexpr int kOpPing = 0x9;
constexpr int kOpPong = 0xA;
constexpr int kNoStatusReceived = 1005;
constexpr std::chrono::microseconds kSlice{100'000};
// An error ends the wait as well, so that the read after it meets the error at once.
constexpr int kReadable = Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR;
}  // namespace

WsMessageReader::WsMessageReader(std::size_t frameBufferSize, std::uint64_t maxMessageSize,
                                 Poco::Timespan quietInterval, std::function<Clock::time_point()> clock,
                                 std::function<bool()> lookNow)
    : frameBuffer_(frameBufferSize, 0),
      maxMessageSize_(maxMessageSize),
      quietInterval_(quietInterval),
      clock_(std::move(clock)),
      lookNow_(std::move(lookNow)) {}

void WsMessageReader::waitForFrame(Poco::Net::WebSocket& ws) {
    // Bytes that the handshake already read sit in the WebSocket's own buffer, where poll() cannot
    // see them; available() counts them.
    if (ws.available() > 0) return;
    const auto now = [this] { return clock_ ? clock_() : Clock::now(); };
    // A time set with waitUntil() stays in force after it has passed: later waits then look just
    // once, without waiting, until a new one is set.
    const auto deadline =
        until_ ? *until_ : now() + std::chrono::microseconds(quietInterval_.totalMicroseconds());
    for (;;) {
        const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now());
        if (remaining.count() <= 0 || (lookNow_ && lookNow_())) {
            // A frame that came with the interval's end is read all the same.
            if (ws.poll(Poco::Timespan(0), kReadable)) return;
            throw Poco::TimeoutException();
        }
        // With 250 ms left and nothing arriving, the polls last 100, 100 and about 50 ms, and
        // lookNow_ is asked before each.
        if (ws.poll(Poco::Timespan(std::min(remaining, kSlice).count()), kReadable)) return;
    }
}

WsMessageReader::Step WsMessageReader::readFrame(Poco::Net::WebSocket& ws, std::string& out) {
    // A single frame must fit the buffer; only a message in several fragments may be longer, up to
    // maxMessageSize_.
    ws.setMaxPayloadSize(static_cast<int>(frameBuffer_.size()));
    int flags = 0;
    int n = 0;
    if (quietInterval_.totalMicroseconds() > 0) {
        // Stays outside the try: its time-out means silence and must not be turned into the stall
        // error below.
        waitForFrame(ws);
        try {
            n = ws.receiveFrame(frameBuffer_.data(), static_cast<int>(frameBuffer_.size()), flags);
        } catch (const Poco::TimeoutException&) {
            throw Poco::Net::NetException("WebSocket peer stalled inside a frame");
        }
    } else {
        n = ws.receiveFrame(frameBuffer_.data(), static_cast<int>(frameBuffer_.size()), flags);
    }
    // The connection ended without a close frame, so closeCode_ stays as it was. An empty text
    // message has flags 0x81 and goes on.
    if (n == 0 && flags == 0) return Step::Closed;
    const int opcode = flags & kOpcodeMask;
    if (opcode == kOpClose) {
        // The payload: a two-byte status code (big-endian), then a reason in UTF-8. Without one
        // the code is 1005, "no status received".
        closeCode_ = kNoStatusReceived;
        closeReason_.clear();
        if (n >= 2) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(frameBuffer_.data());
            // The bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
            closeCode_ = bytes[0] << 8 | bytes[1];
            closeReason_.assign(frameBuffer_.data() + 2, static_cast<std::size_t>(n - 2));
        }
        return Step::Closed;
    }
    if (opcode == kOpPong) return Step::Pong;
    if (n < 0) n = 0;
    if (opcode == kOpPing) {
        out.assign(frameBuffer_.data(), static_cast<std::size_t>(n));
        return Step::Ping;
    }
    // A new text or binary frame drops what is left of an unfinished message.
    if (opcode != kOpContinuation) partial_.clear();
    // Checked before appending, so partial_ never grows past the limit; a message of exactly the
    // limit passes.
    if (partial_.size() + static_cast<std::uint64_t>(n) > maxMessageSize_) {
        partial_.clear();
        throw Poco::DataException("WebSocket message exceeds limit");
    }
    partial_.append(frameBuffer_.data(), static_cast<std::size_t>(n));
    if ((flags & kFin) == 0) return Step::More;
    // Swapping keeps an allocated buffer in `partial_` for the next message.
    out.swap(partial_);
    // After the swap partial_ holds the caller's old text, which must not lead the next message.
    partial_.clear();
    return Step::Message;
}

int WsMessageReader::receive(Poco::Net::WebSocket& ws, std::string& out) {
    for (;;) {
        switch (readFrame(ws, out)) {
            case Step::Message:
                return Message;
            case Step::Ping:
                return Ping;
            case Step::Pong:
                return Pong;
            case Step::Closed:
                return Closed;
            case Step::More:
                // The break leaves only the switch, so the loop reads the next fragment, with a
                // fresh quiet interval unless a deadline is set.
                break;
        }
    }
}

// `out` also serves as the buffer for ping payloads, so after false it may hold one; a whole
// message replaces it.
bool WsMessageReader::receiveMessage(Poco::Net::WebSocket& ws, std::string& out) {
    for (;;) {
        switch (readFrame(ws, out)) {
            case Step::Message:
                return !out.empty();
            case Step::Ping:
                ws.sendFrame(out.data(), static_cast<int>(out.size()), kPongFrame);
                break;
            case Step::Closed:
                return false;
            case Step::Pong:
            case Step::More:
                break;
        }
    }
}

}  // namespace lumastra
