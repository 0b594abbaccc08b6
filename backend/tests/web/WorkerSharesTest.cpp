#include "web/WorkerShares.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace lumastra {
namespace {

TEST(WorkerShares, KeptWorkersServeOnlyThisComputersShortRequestsAndEachAddressHasItsShare) {
    using Claim = WorkerShares::Claim;
    const Claim here{"", true, false};
    const Claim hereStream{"", true, true};
    const Claim a{"10.0.0.1", false, false};
    const Claim b{"10.0.0.2", false, false};
    WorkerShares shares(10, 2, 3);  // 8 general workers, 3 per other computer

    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(shares.mayServe(a));
        shares.handedOver(a);
    }
    EXPECT_FALSE(shares.mayServe(a)) << "an address beyond its share";
    EXPECT_TRUE(shares.mayServe(b));
    for (int i = 0; i < 3; ++i)
        shares.handedOver(b);
    // Two general workers left: this computer's streams may take them, and then none is left
    // for them, while the kept workers still serve this computer's short requests.
    EXPECT_TRUE(shares.toSpare());
    shares.handedOver(hereStream);
    shares.handedOver(hereStream);
    EXPECT_FALSE(shares.mayServe(hereStream));
    EXPECT_FALSE(shares.mayServe(Claim{"10.0.0.4", false, false}));
    EXPECT_FALSE(shares.toSpare());
    EXPECT_TRUE(shares.mayServe(here));
    shares.handedOver(here);
    shares.handedOver(here);
    EXPECT_FALSE(shares.mayServe(here)) << "every worker busy";

    const Claim c{"10.0.0.3", false, false};
    shares.finished(here);
    EXPECT_TRUE(shares.mayServe(here));
    EXPECT_FALSE(shares.mayServe(c)) << "a kept worker came free, not a general one";
    shares.finished(hereStream);
    EXPECT_TRUE(shares.mayServe(c));
    EXPECT_FALSE(shares.mayServe(a)) << "still at its share";
    shares.finished(a);
    EXPECT_TRUE(shares.mayServe(a));

    WorkerShares unlimited;
    EXPECT_TRUE(unlimited.mayServe(a));
    EXPECT_FALSE(unlimited.toSpare());
}

TEST(WorkerShares, TheWaitingHeadsAreAdmittedInOrderAndOnlyThoseAFreedWorkerWouldLetInCountAsWaitingForIt) {
    using Claim = WorkerShares::Claim;
    const Claim here{"", true, false};
    const Claim a{"10.0.0.1", false, false};
    const Claim b{"10.0.0.2", false, false};
    const Claim c{"10.0.0.3", false, false};
    struct Case {
        const char* name;
        std::vector<Claim> served;   // handed over already
        std::vector<Claim> waiting;  // in their order of arrival
        std::optional<std::size_t> next;
        bool waitForAny;
        bool waitForGeneral;
        bool heldBack;
    };
    // 4 workers, 1 kept for this computer, 2 per other computer.
    const std::vector<Case> cases = {
        {"nothing waits", {}, {}, std::nullopt, false, false, false},
        {"several heads, workers for all of them", {}, {a, b, here}, 0, false, false, false},
        {"the heads ahead take the workers", {}, {a, b, here, c}, 0, false, false, false},
        {"one head more than the general workers", {}, {a, b, c, c}, 0, false, true, true},
        {"held back by its own share alone", {a, a}, {a, b}, 1, false, false, true},
        {"the heads ahead fill its share", {}, {a, a, a}, 0, false, false, true},
        {"general workers all busy, the kept one free", {a, b, c}, {c, here}, 1, false, true, true},
        {"every worker busy", {a, b, c, here}, {here, b}, std::nullopt, true, true, true},
        {"every worker busy, a short request of this computer waits", {a, b, c, here}, {here}, std::nullopt, true,
         false, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        WorkerShares shares(4, 1, 2);
        for (const Claim& claim : t.served)
            shares.handedOver(claim);
        std::vector<const Claim*> waiting;
        for (const Claim& claim : t.waiting)
            waiting.push_back(&claim);
        const WorkerShares::Admission admission = shares.admit(waiting);
        EXPECT_EQ(admission.next, t.next);
        EXPECT_EQ(admission.waitForAny, t.waitForAny);
        EXPECT_EQ(admission.waitForGeneral, t.waitForGeneral);
        EXPECT_EQ(admission.heldBack, t.heldBack);
    }
}

TEST(WorkerShares, WaitingRequestsTakeTurnsByAddress) {
    using Claim = WorkerShares::Claim;
    const Claim here{"", true, false};
    const Claim a{"10.0.0.1", false, false};
    const Claim b{"10.0.0.2", false, false};
    const Claim c{"10.0.0.3", false, false};
    WorkerShares shares(64, 8, 16);
    // The first comes first while no address has had a turn.
    EXPECT_EQ(shares.admit({&a, &a, &b}).next, 0u);
    shares.handedOver(a);
    // Then the address whose turn came longest ago (never, here) goes first, whatever its place.
    EXPECT_EQ(shares.admit({&a, &a, &b}).next, 2u);
    shares.handedOver(b);
    EXPECT_EQ(shares.admit({&b, &a, &b}).next, 1u);
    shares.handedOver(a);
    EXPECT_EQ(shares.admit({&a, &a, &b, &c, &here}).next, 3u) << "a newcomer behind many waiting requests";
    shares.handedOver(c);
    EXPECT_EQ(shares.admit({&a, &a, &b, &here}).next, 3u) << "this computer takes turns as one address";
    shares.handedOver(here);
    EXPECT_EQ(shares.admit({&a, &here, &b, &c}).next, 2u);
    // An address whose requests finished keeps its place in the turns.
    shares.finished(b);
    EXPECT_EQ(shares.admit({&c, &b}).next, 1u);
    // Turns are taken among those that may have a worker now: not one held back by its share.
    WorkerShares small(4, 1, 1);
    small.handedOver(a);
    EXPECT_EQ(small.admit({&a, &b}).next, 1u);
}

}  // namespace
}  // namespace lumastra
