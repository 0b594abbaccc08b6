#pragma once

// Forked child processes for tests that need a process of their own: global logging set-up,
// resource limits, or a process killed in the middle of its work.

#include <sys/types.h>

#include <functional>
#include <string>

namespace lumastra::test {

struct ChildStatus {
    bool exited = false;  // ended through exit; exitCode is valid
    int exitCode = -1;
    int signal = 0;           // the signal that ended it, when it did not exit
    std::string errorOutput;  // what it wrote to standard error (runInChild only)
};

// Forks; the child runs body and ends with body's result through _exit (an escaping exception
// ends it with 99). The child's standard error stays the parent's.
pid_t startChild(const std::function<int()>& body);

// Waits for a child started by startChild.
ChildStatus waitChild(pid_t pid);

// How a child ended, from the status waitpid gave.
ChildStatus decodeWaitStatus(int status);

// Runs body in a forked child as startChild does, collects its standard error through a pipe
// (so that file-size limits of the child do not cut it short) and waits for its end.
ChildStatus runInChild(const std::function<int()>& body);

}  // namespace lumastra::test
