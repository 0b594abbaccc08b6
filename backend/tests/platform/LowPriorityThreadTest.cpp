/*
 * Checks that runAtLowPriority runs its work on another thread with a raised nice value, passes
 * exceptions back and returns after the work is done.
 */
#include "platform/LowPriorityThread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace lumastra {
namespace {

// On Linux, id 0 means the calling thread and not the whole process, which lets the test tell
// worker and caller apart.
int ownNice() {
    return ::getpriority(PRIO_PROCESS, 0);
}

long ownThreadId() {
    return ::syscall(SYS_gettid);
}

TEST(LowPriorityThread, TheWorkRunsOnAnotherThreadAtLowerPriorityAndTheCallerKeepsItsOwn) {
    const int before = ownNice();
    // Nice values end at 19; a larger sum would be cut off there and the comparison below could
    // not hold.
    if (before + kLowPriorityNice > 19) GTEST_SKIP() << "this process runs at nice " << before << " already";
    int workNice = 0;
    long workThread = 0;
    runAtLowPriority([&] {
        workNice = ownNice();
        workThread = ownThreadId();
    });
    EXPECT_EQ(workNice, before + kLowPriorityNice);
    EXPECT_NE(workThread, ownThreadId());
    EXPECT_EQ(ownNice(), before);

    // A second run starts from the caller's priority again, not from the first run's.
    runAtLowPriority([&] { workNice = ownNice(); });
    EXPECT_EQ(workNice, before + kLowPriorityNice);
}

TEST(LowPriorityThread, WhatTheWorkThrowsReachesTheCaller) {
    EXPECT_THROW(runAtLowPriority([] { throw std::runtime_error("derivation failed"); }), std::runtime_error);
    std::string result;
    runAtLowPriority([&] { result = "done"; });
    EXPECT_EQ(result, "done");
}

}  // namespace
}  // namespace lumastra
