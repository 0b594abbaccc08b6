/*
 * Blocks the four stop signals and later takes them synchronously with sigwait, both steps using
 * the same set so that what is waited for is what was blocked.
 */
#include "platform/ServiceSignals.h"

#include <Poco/Exception.h>

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace lumastra {

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaddset(&set, sig);
    return set;
}

void blockStopSignals() {
    sigset_t set = stopSignalSet();
    if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
        throw Poco::SystemException("cannot block the stop signals", std::strerror(rc));
    // std::signal reports failure through errno, while pthread_sigmask returns its error number,
    // hence the two sources of error text.
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        throw Poco::SystemException("cannot ignore SIGPIPE", std::strerror(errno));
}

int waitForStopSignal() {
    sigset_t set = stopSignalSet();
    for (;;) {
        int sig = 0;
        int rc = sigwait(&set, &sig);
        if (rc == 0) return sig;
        if (rc != EINTR) throw Poco::SystemException("waiting for a stop signal failed", std::strerror(rc));
    }
}

}  // namespace lumastra
