#pragma once

// Assembles WebSocket frames into whole messages under a size limit, answers pings (or hands them
// to the caller) and tells pongs (or skips them). One reader serves one connection on its receiving thread.

#include <Poco/Timespan.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Poco::Net {
class WebSocket;
}

namespace lumastra {

class WsMessageReader {
public:
    enum Result { Message = 0, Ping = 1, Closed = 2, Pong = 3 };

    using Clock = std::chrono::steady_clock;

    // `quietInterval` above zero makes every frame read wait for the first byte with poll() first:
    // when nothing arrives within it, receive() throws Poco::TimeoutException with the stream still
    // on a frame boundary. A receive time-out that fires once a frame has begun then means a stalled
    // peer and is thrown as a Poco::Net::NetException ("WebSocket peer stalled inside a frame"), so
    // that the owner ends the connection instead of reading on from the middle of a frame. The
    // socket's own receive time-out must be longer than any gap a live peer leaves inside a frame.
    // Zero reads frames directly and lets the socket's receive time-out pass through.
    // The quiet interval is measured on `clock` (null: the steady clock) and waited for in slices
    // of at most 100 ms; when `lookNow` returns true, the wait ends early as a quiet interval, so
    // that the owner sees its stop (or whatever else it watches) at once.
    WsMessageReader(std::size_t frameBufferSize, std::uint64_t maxMessageSize,
                    Poco::Timespan quietInterval = 0, std::function<Clock::time_point()> clock = {},
                    std::function<bool()> lookNow = {});

    // The waits for the next frame end at this time on the clock, in place of the quiet interval,
    // until it is set again; the owner sets its next due time.
    void waitUntil(Clock::time_point deadline) { until_ = deadline; }

    // Message: a whole message was moved into `out`. Ping: `out` holds the ping's payload and the
    // caller must answer with a pong frame (FIN, opcode 10) carrying it. Pong: the peer answered a
    // ping (nothing in `out`). Closed: the peer closed.
    // Network and time-out exceptions pass through; a message over the limit throws
    // Poco::DataException ("WebSocket message exceeds limit").
    int receive(Poco::Net::WebSocket& ws, std::string& out);

    // For a connection that one thread alone uses: answers pings itself and returns true for a
    // whole non-empty message, false for a close or an empty message.
    bool receiveMessage(Poco::Net::WebSocket& ws, std::string& out);

    // After a close frame: its status code (1005 when it carried none) and reason. Until a close
    // frame arrives, also when the connection just ended, the code is 0 and the reason empty.
    int closeCode() const { return closeCode_; }
    const std::string& closeReason() const { return closeReason_; }

    // Frame flags the owners send.
    static constexpr int kTextFrame = 0x81;
    static constexpr int kPingFrame = 0x89;
    static constexpr int kPongFrame = 0x8A;

private:
    enum class Step { Message, Ping, Pong, Closed, More };
    Step readFrame(Poco::Net::WebSocket& ws, std::string& out);
    void waitForFrame(Poco::Net::WebSocket& ws);

    std::vector<char> frameBuffer_;
    std::uint64_t maxMessageSize_;
    Poco::Timespan quietInterval_;
    std::function<Clock::time_point()> clock_;
    std::function<bool()> lookNow_;
    std::optional<Clock::time_point> until_;
    std::string partial_;
    int closeCode_ = 0;
    std::string closeReason_;
};

}  // namespace lumastra
