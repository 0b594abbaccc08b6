/*
 * Takes places under a limit of two per address; a place is held as long as its Slot pointer
 * lives.
 */
#include "web/AddressLimits.h"

#include <gtest/gtest.h>

#include <optional>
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
    // Frees one of two places. The take below holds its place just for that statement, so the
    // count returns to 1.
    a.pop_back();
    EXPECT_TRUE(AddressLimits::take(limits, "10.0.0.1")) << "a place given back is taken again";
    a.clear();
    b.reset();
    // An address without open places is removed, not kept with a count of 0.
    EXPECT_TRUE(limits->openCounts().empty());
}

}  // namespace
}  // namespace lumastra
