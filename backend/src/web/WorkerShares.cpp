/*
 * Decides by counting which waiting request may have a worker, without owning threads or queues.
 * admit() only proposes an index; the counts and turns move when the caller reports handedOver(),
 * and go back when it reports finished() with an equal claim. A mutex guards each step singly, so
 * admitting and handing over are not one atomic step.
 */
#include "web/WorkerShares.h"

#include <algorithm>
#include <iterator>

namespace lumastra {

// The clamp keeps workers_ - kept_, the limit for general claims, from going negative: 20 workers
// with 8 kept leave 12.
WorkerShares::WorkerShares(int workers, int keptForThisComputer, int perRemoteAddress)
    : workers_(std::max(0, workers)),
      kept_(std::clamp(keptForThisComputer, 0, workers_)),
      perAddress_(std::max(1, perRemoteAddress)) {}

// Alone in the list, the claim meets only the limits; turns play no part.
bool WorkerShares::mayServe(const Claim& claim) const {
    return admit({&claim}).next.has_value();
}

WorkerShares::Admission WorkerShares::admit(const std::vector<const Claim*>& waiting) const {
    Admission admission;
    if (workers_ == 0) {
        if (!waiting.empty()) admission.next = 0;
        return admission;
    }
    std::lock_guard lock(mutex_);
    // The next: of those that may have a worker with the counts as they are, the first of the
    // address whose turn came longest ago.
    std::uint64_t nextTurn = 0;
    // The counts as they would be with the heads ahead handed over, for what would still wait.
    int served = served_;
    int general = servedGeneral_;
    std::map<std::string, int> ahead;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        const Claim& claim = *waiting[i];
        const bool counted = claim.general() && !claim.thisComputer && !claim.key.empty();
        const auto it = counted ? perKey_.find(claim.key) : perKey_.end();
        const int heldNow = it == perKey_.end() ? 0 : it->second;
        // Tested against the real counts, not the trial ones, since only one head is handed over
        // per call.
        if ((!counted || heldNow < perAddress_) && (!claim.general() || servedGeneral_ < workers_ - kept_) &&
            served_ < workers_) {
            const auto turn = lastTurn_.find(turnKey(claim));
            const std::uint64_t last = turn == lastTurn_.end() ? 0 : turn->second;
            // Strictly less, so equal turns go to the earlier arrival. An address not remembered
            // has 0 and precedes all others.
            if (!admission.next || last < nextTurn) {
                admission.next = i;
                nextTurn = last;
            }
        }
        // Tested first, so that a head stopped by its own share sets neither wait flag.
        if (counted && heldNow + ahead[claim.key] >= perAddress_) {  // its own share holds it back
            admission.heldBack = true;
            continue;
        }
        if (claim.general() && general >= workers_ - kept_) {
            admission.waitForGeneral = admission.heldBack = true;
            continue;
        }
        if (served >= workers_) {
            admission.waitForAny = admission.heldBack = true;
            continue;
        }
        ++served;
        if (claim.general()) ++general;
        if (counted) ++ahead[claim.key];
    }
    return admission;
}

std::string WorkerShares::turnKey(const Claim& claim) {
    // Never an address text: those hold no blank.
    return claim.thisComputer ? std::string("this computer") : claim.key;
}

void WorkerShares::handedOver(const Claim& claim) {
    std::lock_guard lock(mutex_);
    // A forgotten address counts as new and goes first next time. Addresses being served stay, so
    // the map can exceed the limit.
    if (lastTurn_.size() >= kMaxTurnsRemembered) {
        for (auto it = lastTurn_.begin(); it != lastTurn_.end();)
            it = perKey_.count(it->first) ? std::next(it) : lastTurn_.erase(it);
    }
    // Incremented first: turns start at 1, leaving 0 for unknown addresses.
    lastTurn_[turnKey(claim)] = ++turns_;
    ++served_;
    if (claim.general()) ++servedGeneral_;
    if (!claim.thisComputer && !claim.key.empty()) ++perKey_[claim.key];
}

void WorkerShares::finished(const Claim& claim) {
    std::lock_guard lock(mutex_);
    --served_;
    if (claim.general()) --servedGeneral_;
    if (!claim.thisComputer && !claim.key.empty()) {
        auto it = perKey_.find(claim.key);
        // Entries at zero must go, because handedOver() takes presence here as being served.
        if (it != perKey_.end() && --it->second < 1) perKey_.erase(it);
    }
}

bool WorkerShares::toSpare() const {
    std::lock_guard lock(mutex_);
    // Short requests of this computer count too: with 20 workers and 8 kept, 12 served of whatever
    // kind end the sparing.
    return workers_ > kept_ && served_ < workers_ - kept_;
}

int WorkerShares::served() const {
    std::lock_guard lock(mutex_);
    return served_;
}

}  // namespace lumastra
