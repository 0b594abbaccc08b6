#pragma once

// The part of a reply that its client did not take at once. No worker waits for a client to
// read: what the socket does not accept at once is copied into the connection's HeldReply, the
// worker goes on, and the waiting room writes the rest as the client reads it; when the whole
// reply has not gone out within kReplyDeadline of the room taking it over, the room closes the
// connection. Every held byte counts against one ReplyBudget shared by all connections, so that
// slow readers together never hold more than its total. Streams (event streams, proxied streams)
// are not held: they bound their own writes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

// What one connection may hold for its client: the largest reply that is not a stream (the
// largest web UI file, about 120 KB as stored) fits with room to spare.
inline constexpr std::size_t kReplyBufferPerConnection = 256 * 1024;
// What all connections together may hold.
inline constexpr std::size_t kReplyBufferTotal = 32 * 1024 * 1024;
// How long the waiting room goes on writing a held reply before it closes the connection.
inline constexpr std::chrono::seconds kReplyDeadline{15};

// The bytes held for all connections. Used by the workers (holding) and the waiting room
// (letting go) at once.
class ReplyBudget {
public:
    explicit ReplyBudget(std::size_t total = kReplyBufferTotal,
                         std::size_t perConnection = kReplyBufferPerConnection);
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

    // Takes `bytes` more for a connection that holds `alreadyHeld`; false (nothing taken) when
    // that connection's share or the total would be exceeded.
    bool take(std::size_t bytes, std::size_t alreadyHeld);
    void giveBack(std::size_t bytes);
    std::size_t held() const { return held_.load(); }

private:
    const std::size_t total_;
    const std::size_t perConnection_;
    std::atomic<std::size_t> held_{0};
};

class HeldReply {
public:
    explicit HeldReply(std::shared_ptr<ReplyBudget> budget);
    ~HeldReply();
    HeldReply(HeldReply&& other) noexcept;
    HeldReply& operator=(HeldReply&& other) noexcept;
    HeldReply(const HeldReply&) = delete;
    HeldReply& operator=(const HeldReply&) = delete;

    // Adds the pieces, in order, after the bytes held; false (nothing added) when they do not fit
    // the budget.
    bool append(const std::vector<std::string_view>& pieces);
    // The bytes still to go.
    std::size_t size() const { return bytes_.size() - sent_; }

    enum class Progress { Done, Blocked, Failed };
    // Writes what the socket takes now, without waiting: Done once every byte went out, Blocked
    // when the socket is full, Failed when the client has gone.
    Progress sendSome(int fd);

private:
    void giveBack();

    std::shared_ptr<ReplyBudget> budget_;
    std::string bytes_;
    std::size_t sent_ = 0;
};

}  // namespace lumastra
