#pragma once

// The HTTP port's listening socket, and the room where connections wait without a thread.
//
// Workers are few (64) and a client on the network can be slow or silent on purpose, so no
// worker ever waits for a client to send a request. The TCP server polls and accepts on this
// socket as it always does, but gets a connection (and gives it a worker) only once a whole
// request has arrived: its head, read once into a buffer of its own and passed by the framing
// rule (RequestFraming), and its body, up to kMaxBodyInRoom (IncomingRequest). The worker's
// connection serves that request from the room's buffer. Until then the connection waits here,
// on the acceptor thread, in an epoll set:
// - a head that has not arrived whole within the head time-out of its first byte (of the accept
//   when nothing comes) is closed without a reply (logged, at most once per 10 s);
// - a body that has not arrived whole by then (one second more for every 16 KiB of it) is
//   answered 400 (kBodyIncompleteReply), and so is one whose client ended its side first;
// - a client that asks for word before its body ("Expect: 100-continue") gets it from here;
// - a client that closes before its head is whole frees its place at once;
// - a head the framing rule refuses, and a connection from an address at its connection limit,
//   get their fixed refusal written from here without blocking, then a short lingering close
//   here too: refusals never need a worker;
// - a kept-alive connection comes back here between requests (handed back by its worker) and
//   is closed when no byte of its next request comes within the keep-alive time-out;
// - a reply its client did not take at once is finished here from its HeldReply, and the
//   connection then awaits its next request or gets its lingering close; one whose reply has not
//   gone out within kReplyDeadline is reset. A connection that is not kept alive gets its
//   lingering close here too, after its reply. At most kMaxReplying connections are finished at
//   once: beyond that the remote address holding the most gives up its oldest.
// Everything the room holds is bounded: at most kMaxWaiting connections wait (requests coming,
// kept-alive, whole requests waiting for a worker), kMaxRefusing are being refused, and the
// requests' bytes take at most 64 MiB (beyond, the one holding most is refused as busy). When the
// room is full, the remote address holding the most places loses its oldest one; this
// computer's connections never make way for another computer's.
//
// Whole requests go to the workers as WorkerShares allows: some workers are kept for this
// computer's short requests, each other computer gets a share, and the requests that wait take
// turns by address.

#include "core/NetAddress.h"
#include "web/AddressLimits.h"
#include "web/HeldReply.h"
#include "web/RequestFraming.h"
#include "web/WorkerShares.h"

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Timespan.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lumastra {

class RoomInbox;

// What travels with a connection between the room and the workers.
struct Visit {
    WorkerShares::Claim claim;
    std::shared_ptr<AddressLimits::Slot> slot;  // its address's count; none when not counted
    // The request that the room read whole (head and body), for the worker to serve first, and
    // the head's verdict; empty once taken, and for a connection the room has not read for.
    std::string request;
    HeadCheck head;
};

class WaitingRoom : public Poco::Net::ServerSocket {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // Which peers are neither counted nor limited; in production the loopback addresses.
    using IsExempt = std::function<bool(const Poco::Net::IPAddress& peer)>;
    // Whether a peer, seen on a connection to the local address `local`, runs on this computer.
    using IsThisComputer =
        std::function<bool(const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress& local)>;

    static constexpr std::size_t kMaxWaiting = 256;
    static constexpr std::size_t kMaxRefusing = 256;
    static constexpr std::size_t kMaxReplying = 256;

    // `now`: the clock of the head and keep-alive time-outs.
    explicit WaitingRoom(Poco::Timespan headTimeout = Poco::Timespan(15, 0), Now now = Clock::now);

    // Set before the TCP server starts: the per-address connection counts (none: no limit).
    void setLimits(std::shared_ptr<AddressLimits> limits, IsExempt isExempt = isLoopbackPeer);
    // Set before the TCP server starts; `workers` is the TCP server's thread limit.
    void setWorkers(int workers, int keptForThisComputer = WorkerShares::kKeptForThisComputer,
                    IsThisComputer isThisComputer = isThisComputerPeer,
                    int perRemoteAddress = WorkerShares::kPerRemoteAddress);

    // Requests being served by a worker now (connections handed over and not yet back or gone).
    int workersInUse() const;
    // Bytes the room has copied from its connections so far (looked at and read): what reading
    // the requests' heads and bodies has cost it.
    std::uint64_t bytesTakenIn() const;
    // The bytes held for replies their clients have not taken yet (HeldReply).
    std::size_t heldReplyBytes() const;

    // The capacity of the thread pool the TCP server runs `workers` connections on. The server's
    // dispatcher counts a thread as gone before the pool has it back, and when it finds the pool
    // without a free thread it still queues the connection handed to it, with no thread left to
    // run it until the next connection comes: a request answered by nobody. The room never hands
    // over more than `workers` connections at once, so room for as many threads again covers
    // those on their way out.
    static constexpr int threadPoolCapacity(int workers) { return 2 * workers; }

};

// The socket of a connection the room handed to a worker: who it is, and the way back.
class RoomSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    RoomSocketImpl(poco_socket_t fd, std::shared_ptr<RoomInbox> inbox, Visit visit);

    const Visit& visit() const { return visit_; }
    // The request the room read whole for this connection, with its head's verdict; none after
    // the first call, or when the room read none.
    std::optional<std::pair<std::string, HeadCheck>> takeRequest();
    // Whether the worker may wait a moment for the next request itself: only while its going back
    // would let no complete head waiting for a worker in, and, but for a short request of this
    // computer, general workers are free.
    bool workersToSpare() const;
    // Gives the connection back to the room to await its next request for at most `idle`; the
    // descriptor is the room's from then on (closed at once when the room has closed).
    void handBack(std::chrono::steady_clock::duration idle);
    // Gives the connection back to the room with the rest of its reply: the room writes it, then
    // awaits the next request for at most `idle`, or closes the connection when none.
    void handBack(std::optional<std::chrono::steady_clock::duration> idle, HeldReply rest);
    // What the replies of all connections may hold.
    std::shared_ptr<ReplyBudget> replyBudget() const;

protected:
    ~RoomSocketImpl() override;

private:
    std::shared_ptr<RoomInbox> inbox_;
    Visit visit_;
    bool handedBack_ = false;
};

}  // namespace lumastra
