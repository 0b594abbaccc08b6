#include "platform/ServiceSignals.h"

#include "fakes/ChildProcess.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <thread>

namespace lumastra {
namespace {

// Each case runs in a child process of its own, since it changes the process's signal handling.
TEST(ServiceSignals, EveryStopSignalIsTakenByTheWaitAndKillsNoThread) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const test::ChildStatus status = test::runInChild([sig] {
            blockStopSignals();
            // A thread started afterwards inherits the mask: a signal sent to the process while
            // the thread runs must not end it through the default action.
            std::thread worker([] { ::pause(); });
            worker.detach();
            ::kill(::getpid(), sig);
            return waitForStopSignal() == sig ? 0 : 1;
        });
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.exitCode, 0);
    }
}

TEST(ServiceSignals, AWriteToAClosedPeerFailsInsteadOfEndingTheProcess) {
    const test::ChildStatus status = test::runInChild([] {
        blockStopSignals();
        int fds[2];
        if (::pipe(fds) != 0) return 2;
        ::close(fds[0]);
        return ::write(fds[1], "x", 1) == -1 && errno == EPIPE ? 0 : 1;
    });
    EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
    EXPECT_EQ(status.exitCode, 0);
}

}  // namespace
}  // namespace lumastra
