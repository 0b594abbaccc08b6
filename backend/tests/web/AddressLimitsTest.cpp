#include "web/AddressLimits.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumastra {
namespace {

TEST(AddressLimits, EachAddressHasItsOwnCountAndLeavesTheTableAtZero) {
    auto limits = std::make_shared<AddressLimits>(2);
    std::vector<std::shared_ptr<AddressLimits::Slot>> a{AddressLimits::take(limits, "10.0.0.1"),
                                                        AddressLimits::take(limits, "10.0.0.1")};
    auto b = AddressLimits::take(limits, "10.0.0.2");
    ASSERT_TRUE(a[0] && a[1] && b);
    EXPECT_FALSE(AddressLimits::take(limits, "10.0.0.1")) << "the third from one address";
    EXPECT_EQ(limits->openCounts(), (std::map<std::string, int>{{"10.0.0.1", 2}, {"10.0.0.2", 1}}));
    // Not counted (loopback): never refused.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(AddressLimits::take(limits, ""));
    a.pop_back();
    EXPECT_TRUE(AddressLimits::take(limits, "10.0.0.1")) << "a place given back is taken again";
    a.clear();
    b.reset();
    EXPECT_TRUE(limits->openCounts().empty());
}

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

}  // namespace
}  // namespace lumastra
