/*
 * Keeps the unsent part of a connection's reply within a shared byte limit. Bytes enter a held
 * reply only after the budget has granted them, go out in as many non-blocking writes as the
 * socket needs, and return to the budget together when the reply is destroyed or assigned over.
 */
#include "web/HeldReply.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace lumastra {

ReplyBudget::ReplyBudget(std::size_t total, std::size_t perConnection)
    : total_(total), perConnection_(perConnection) {}

// Both limits are tested by subtraction, since a sum could wrap round. With a share of 262144, a
// connection holding 200000 that asks for 70000 fails: 200000 exceeds 192144. A failed exchange
// reloads the held count, so the total is tested again before the next try.
bool ReplyBudget::take(std::size_t bytes, std::size_t alreadyHeld) {
    if (bytes > perConnection_ || alreadyHeld > perConnection_ - bytes) return false;
    std::size_t held = held_.load();
    do {
        if (bytes > total_ || held > total_ - bytes) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes));
    return true;
}

void ReplyBudget::giveBack(std::size_t bytes) {
    held_.fetch_sub(bytes);
}

HeldReply::HeldReply(std::shared_ptr<ReplyBudget> budget) : budget_(std::move(budget)) {}

HeldReply::~HeldReply() {
    giveBack();
}

HeldReply::HeldReply(HeldReply&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::move(other.bytes_)), sent_(std::exchange(other.sent_, 0)) {
    // A moved-from string may keep its content; left there, its size would be given back twice.
    other.bytes_.clear();
}

HeldReply& HeldReply::operator=(HeldReply&& other) noexcept {
    if (this != &other) {
        // Must come before the budget and the buffer are replaced, or the old bytes would stay
        // counted.
        giveBack();
        budget_ = std::move(other.budget_);
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
        sent_ = std::exchange(other.sent_, 0);
    }
    return *this;
}

void HeldReply::giveBack() {
    // The whole buffer counts until it goes: its memory stays until then.
    if (budget_ && !bytes_.empty()) budget_->giveBack(bytes_.size());
    bytes_.clear();
    sent_ = 0;
}

bool HeldReply::append(const std::vector<std::string_view>& pieces) {
    std::size_t more = 0;
    for (const std::string_view piece : pieces)
        more += piece.size();
    if (more == 0) return true;
    if (!budget_ || !budget_->take(more, bytes_.size())) return false;
    bytes_.reserve(bytes_.size() + more);
    for (const std::string_view piece : pieces)
        bytes_.append(piece);
    return true;
}

HeldReply::Progress HeldReply::sendSome(int fd) {
    while (sent_ < bytes_.size()) {
        const ssize_t n = ::send(fd, bytes_.data() + sent_, bytes_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The count of sent bytes stays, so the next call resumes at the first unsent byte.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::Blocked;
        return Progress::Failed;
    }
    return Progress::Done;
}

}  // namespace lumastra
