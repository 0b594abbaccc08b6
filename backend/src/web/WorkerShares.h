#pragma once

// Who may have a worker now. Of the workers that serve requests each other computer gets a share,
// so that two busy or hostile addresses cannot keep a third computer waiting, and requests that
// wait take turns by address. A few workers are kept for short requests of this computer: its UI
// must answer whatever the network does. Long-lived streams (event streams, proxied streams) never
// use the kept workers, since a handful of open UI pages would hold them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumastra {

// Who may have a worker now. Called by the waiting room for every request it hands over and by
// the workers when they are done, so it is guarded by its own mutex.
class WorkerShares {
public:
    static constexpr int kKeptForThisComputer = 8;
    static constexpr int kPerRemoteAddress = 16;

    // What one handed-over request claims: its address, whether it comes from this computer, and
    // whether it is a long-lived stream.
    struct Claim {
        std::string key;
        bool thisComputer = false;
        bool stream = false;
        // Neither a short request of this computer: served only from the general workers.
        bool general() const { return !thisComputer || stream; }
    };

    // `workers`: the TCP server's threads (0: no limit at all, everything is handed over).
    explicit WorkerShares(int workers = 0, int keptForThisComputer = kKeptForThisComputer,
                          int perRemoteAddress = kPerRemoteAddress);

    bool mayServe(const Claim& claim) const;

    // What the complete requests waiting for a worker (in their order of arrival) may have now.
    // They take turns by address: of those that may have a worker, the next is the first one of
    // the address (this computer counting as one) whose turn came longest ago, so that however
    // many addresses keep requests waiting, a newcomer's is served at the next free worker.
    struct Admission {
        std::optional<std::size_t> next;  // the one to have a worker now
        // Heads that would still wait once every one that may was handed over, and that a worker
        // coming free would let in: any worker, or only a general one. A head held back by its
        // address's share alone is in neither: no other request's worker helps it.
        bool waitForAny = false;
        bool waitForGeneral = false;
        bool heldBack = false;  // any head that may not have a worker now, for whatever reason
    };
    Admission admit(const std::vector<const Claim*>& waiting) const;
    void handedOver(const Claim& claim);
    void finished(const Claim& claim);
    // Whether a worker may wait a moment for its connection's next request: only while a general
    // worker is free. The caller knows whether anyone waits for one.
    bool toSpare() const;
    int served() const;

private:
    // The address whose turn a claim takes; this computer's requests share one.
    static std::string turnKey(const Claim& claim);

    // Turns remembered at most: beyond, those of addresses with nothing served are forgotten.
    static constexpr std::size_t kMaxTurnsRemembered = 1024;

    const int workers_;
    const int kept_;
    const int perAddress_;
    mutable std::mutex mutex_;
    int served_ = 0;
    int servedGeneral_ = 0;
    std::map<std::string, int> perKey_;  // other computers' requests being served
    std::uint64_t turns_ = 0;
    std::map<std::string, std::uint64_t> lastTurn_;  // by turnKey: when it last had a worker
};

}  // namespace lumastra
