/*
 * Checks, on a clock moved by hand, how long a request may still take as its bytes arrive, and how
 * durations are worded.
 */
#include "web/RequestDeadline.h"

#include <gtest/gtest.h>

namespace lumastra {
namespace {

using namespace std::chrono_literals;

TEST(RequestDeadline, ARequestHasItsTimeOutPlusASecondPer16KiBAndNoneOnceItIsIn) {
    RequestDeadline::Clock::time_point now{};
    RequestDeadline deadline(15s, [&] { return now; });
    EXPECT_FALSE(deadline.left()) << "no request yet";

    deadline.start();
    now += 10s;
    EXPECT_EQ(deadline.left(), 5s);
    // Only full blocks earn time, so the odd byte adds nothing: 15 + 2 - 10 = 7 s.
    deadline.received(2 * RequestDeadline::kBytesPerExtraSecond + 1);
    EXPECT_EQ(deadline.left(), 7s);
    now += 8s;
    // An overrun gives a negative value, here -1 s, and not an empty one.
    EXPECT_LT(*deadline.left(), 0s);

    // Whoever reads after the request does so without its deadline; the next request starts afresh.
    deadline.finish();
    EXPECT_FALSE(deadline.left());
    deadline.start();
    EXPECT_EQ(deadline.left(), 15s);

    // A time-out of zero means no deadline, even after start().
    RequestDeadline none(0s, [&] { return now; });
    none.start();
    EXPECT_FALSE(none.left());
}

TEST(RequestDeadline, DurationsAreWrittenForLogLines) {
    EXPECT_EQ(durationText(15s), "15 s");
    EXPECT_EQ(durationText(1500ms), "1500 ms");
}

}  // namespace
}  // namespace lumastra
