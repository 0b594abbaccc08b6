#pragma once

// Stop requests of a Linux service: SIGINT (Ctrl-C), SIGTERM (systemd's stop), SIGQUIT and
// SIGHUP all ask the service to run its full stop sequence.
//
// blockStopSignals must run in the main thread before any other thread exists: threads inherit
// the signal mask, so afterwards no thread can be killed by one of these signals and the main
// thread takes them with waitForStopSignal. It also ignores SIGPIPE, so that a write to a peer
// that went away fails with an error instead of ending the process.

#include <csignal>

namespace lumastra {

// The four stop signals as a set.
sigset_t stopSignalSet();

// Blocks the stop signals in the calling thread (and so in every thread it starts later) and
// ignores SIGPIPE. Throws Poco::SystemException when the system refuses.
void blockStopSignals();

// Waits until one of the stop signals is pending and returns its number; they must be blocked.
int waitForStopSignal();

}  // namespace lumastra
