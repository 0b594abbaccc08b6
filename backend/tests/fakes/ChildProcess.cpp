/*
 * Forks children that run a test's function and reports how they ended. startChild leaves the
 * waiting to the caller, while runInChild also collects standard error and waits itself. Both
 * finish the child in runBody, and waitChild passes the raw status to decodeWaitStatus.
 */
#include "fakes/ChildProcess.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace lumastra::test {

namespace {

// _exit skips exit handlers and the flushing of stdio buffers, both of which the child inherited
// from the parent.
[[noreturn]] void runBody(const std::function<int()>& body) {
    int result = 99;
    try {
        result = body();
    } catch (...) {
        result = 99;
    }
    ::_exit(result);
}

}  // namespace

pid_t startChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) runBody(body);
    return pid;
}

ChildStatus waitChild(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        // A signal handled in the parent can interrupt the wait.
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got != pid) throw std::runtime_error("waitpid failed");
    return decodeWaitStatus(status);
}

ChildStatus decodeWaitStatus(int status) {
    ChildStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ChildStatus runInChild(const std::function<int()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::close(fds[0]);
        if (::dup2(fds[1], STDERR_FILENO) < 0) ::_exit(98);
        ::close(fds[1]);
        runBody(body);
    }
    ::close(fds[1]);
    // The parent's write end is closed by now; otherwise read would never report the end of the
    // output.
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    // Waiting comes after draining, since a child blocked on a full pipe would never end.
    ChildStatus status = waitChild(pid);
    status.errorOutput = std::move(output);
    return status;
}

}  // namespace lumastra::test
