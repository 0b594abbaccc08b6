#pragma once

// Long computations that any client can start (a password check runs 200,000 rounds) must not hold
// the cores against the threads that answer requests and run the director: on a machine with two
// cores, four checks at once would otherwise make every request that wakes up wait for a core, up
// to a scheduler tick. runAtLowPriority runs such a computation on a thread of its own whose nice
// value is raised by kLowPriorityNice. On an idle machine it runs as fast as before; beside
// busy threads of normal priority it still gets about a tenth of a core, so it ends in bounded
// time. A thread cannot lower its nice value again without privileges, hence the thread of its own.

#include <functional>

namespace lumastra {

inline constexpr int kLowPriorityNice = 10;

// Runs `work` on a new thread at the lower priority and waits for it to end; what `work` throws
// is thrown here. When no thread can be started, `work` runs on the calling thread as it is.
void runAtLowPriority(const std::function<void()>& work);

}  // namespace lumastra
