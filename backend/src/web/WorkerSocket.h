#pragma once

// The socket a worker serves a connection through, between the HTTP library and the accepted
// descriptor. Its jobs, each below: it gives the library one framed request at a time, decides
// whether the next request is awaited by the worker or back in the waiting room, holds the part
// of a reply the client does not take at once, and closes with a lingering close.
//
// One request at a time: before the library sees a byte of a request, the raw head is judged by
// the framing rule (RequestFraming) and a refused head gets its fixed reply; then the library is
// given exactly that head and the body its framing announces, never bytes of the request behind
// it. So every head, pipelined or not, passes the same rule, and the library's own parsing of
// folded lines or encoded words never decides where a request ends. The head and body must
// arrive within their RequestDeadline; once the request is in, nothing more is read for the
// library until it asks for the next request. A request that the waiting room read whole (the
// first one of every hand-over) is served from the room's buffer, without a wait.
//
// The next request: a connection that came from the waiting room goes back there to await it,
// without its worker. Going through the room costs more than a short wait, so while workers are
// to spare a worker first waits `keepWorkerWait` for a whole next request itself (its head and a
// body with a length that the room would read ahead too, all of it there already). When the library
// asks for the next request and it is to be awaited in the room, the wait ends at once, the
// library ends the connection, and nextRequestInRoom() tells the connection to hand it back.
//
// Replies: on a connection from the waiting room, a send never waits for the client. What the
// socket does not take at once, and everything the reply sends after it, goes into a HeldReply;
// the worker goes on at once, and the connection goes back to the room with it, which finishes
// the reply and then awaits the next request, or closes with a lingering close when the
// connection is not kept alive. A reply that does not fit the reply budget ends its connection
// at once (a reset). Streams are written as the library does, within the send time-outs their
// handlers set.
//
// Closing: on the owner thread (the worker) close() is a lingering close: it ends the sending
// side and reads away what the client still sends, for at most 1 s and 4 MiB, ending at the first
// 100 ms of silence, so that an unread request does not turn the close into a reset that destroys
// the reply. On a connection from the waiting room the room makes it, after the reply's rest.
// From any other thread close() and shutdown() abort: they shut the descriptor down, which wakes
// the owner's read or wait at once. The descriptor is never closed here: it belongs
// to the accepted socket, which the worker may still be using.

#include "core/LogThrottle.h"
#include "web/HeldReply.h"
#include "web/RequestDeadline.h"
#include "web/RequestFraming.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lumastra {

class RoomSocketImpl;

// The lingering close's bounds.
inline constexpr std::chrono::seconds kLingerTotal{1};
inline constexpr std::chrono::milliseconds kLingerSilence{100};
inline constexpr std::size_t kLingerMaxBytes = 4194304;
// How long a worker socket's refusal of a head may take to go out.
inline constexpr std::chrono::seconds kRefusalPatience{1};
// The longest single wait of a worker socket: an abort from another thread is seen within it.
inline constexpr std::chrono::milliseconds kAbortCheckSlice{100};
// The pause between looks at a head still coming on a connection that did not come from the room.
inline constexpr std::chrono::milliseconds kHeadRecheckPause{10};

// Writes all of `bytes` without blocking, waiting for room in the send buffer until one deadline
// `patience` from now, however the kernel splits the write. 0 when all of it went out, ETIMEDOUT
// when the time was up, else the errno of the failed send (EPIPE for a peer that took nothing).
int sendAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds patience);

// Writes a fixed reply (a refusal) within `patience`; the one way every refusal of the connection
// layer goes out. False when not all of it was written.
inline bool sendFixedReply(int fd, std::string_view reply, std::chrono::milliseconds patience) {
    return sendAllWithin(fd, reply, patience) == 0;
}

class WorkerSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    using Clock = std::chrono::steady_clock;

    // `requestTimeout`: each request's RequestDeadline (zero: none), its time-outs logged through
    // `timeoutLog`; `keepWorkerWait`: how long the worker awaits a next request itself; `now`:
    // the deadline's clock.
    WorkerSocketImpl(const Poco::Net::StreamSocket& accepted, Poco::Timespan requestTimeout,
                     std::shared_ptr<LogThrottle> timeoutLog, Clock::duration keepWorkerWait,
                     RequestDeadline::Now now);

    void close() override;
    void shutdown() override;
    // Waits in slices of at most 100 ms so that an abort ends the wait promptly. A wait for the
    // next request ends false at once when that request is to be awaited in the waiting room.
    bool poll(const Poco::Timespan& timeout, int mode) override;
    using Poco::Net::StreamSocketImpl::receiveBytes;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    // A reply to a request that is not a stream is written without waiting (see above).
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int sendBytes(const Poco::Net::SocketBufVec& buffers, int flags = 0) override;
    // Remembered, so that a receive does not ask the system for it each time.
    void setReceiveTimeout(const Poco::Timespan& timeout) override;
    // Both ends of a connection never change: asked of the system once, not for every request.
    Poco::Net::SocketAddress address() override;
    Poco::Net::SocketAddress peerAddress() override;

    // Ends the sending side, then reads away what the client still sends (see above). Returns the
    // last receive count, 0 after 100 ms of silence.
    int lingerDrain();

    // From any thread: sets the closing flag and shuts the descriptor down (never closes it).
    void abort();

    // Once the HTTP connection has ended: how long the connection may wait in the waiting room for
    // its next request, when it is to go back there.
    std::optional<Clock::duration> nextRequestInRoom() const;
    // Once the HTTP connection has ended: the rest of the reply that the client has not taken yet,
    // for the waiting room to finish. None when all went out or the connection was aborted.
    std::optional<HeldReply> takeHeldReply();

protected:
    ~WorkerSocketImpl() override;

private:
    enum class Phase { Between, Head, Body, Done };

    void letGo();
    bool waitFor(const Poco::Timespan& timeout, int mode);
    std::optional<HeadCheck> peekHead(bool wait);
    bool wholeRequestWaits(const HeadCheck& head);
    bool startRequest();
    void waitForData();
    void readPart(std::size_t n);
    Poco::Timespan receiveTimeout();
    bool holdsReplies() const;
    int sendOrHold(const std::vector<std::string_view>& pieces);

    Poco::Net::StreamSocket accepted_;
    // The accepted socket's room side, when it came from the waiting room (kept alive by accepted_).
    RoomSocketImpl* const room_;
    const std::thread::id owner_;
    const Clock::duration keepWorkerWait_;
    std::shared_ptr<LogThrottle> timeoutLog_;
    // The request being read, on the owner thread only.
    RequestDeadline deadline_;
    Phase phase_ = Phase::Done;
    std::optional<HeadCheck> nextHead_;  // judged already while waiting for it
    // The request the waiting room read whole, served before any byte of the descriptor.
    std::string handed_;
    std::size_t handedAt_ = 0;
    std::size_t headLeft_ = 0;
    std::uint64_t bodyLeft_ = 0;
    std::optional<ChunkedBodyEnd> chunked_;
    bool lastRequest_ = false;  // refused or unreadable: no request follows on this connection
    bool waitedOnce_ = false;   // the library waited for its first request
    std::optional<Clock::duration> handBack_;
    bool draining_ = false;
    bool timedOut_ = false;
    std::vector<char> peek_;
    std::optional<Poco::Timespan> receiveTimeout_;
    std::optional<Poco::Net::SocketAddress> address_;
    std::optional<Poco::Net::SocketAddress> peerAddress_;
    std::optional<HeldReply> held_;  // the reply's bytes the client has not taken yet
    bool replyDropped_ = false;      // a reply did not fit its budget: the connection ends with a reset
    std::atomic<bool> closing_{false};
    std::mutex fdMutex_;  // the owner letting go vs. a foreign abort using the descriptor
};

}  // namespace lumastra
