/*
 * Starts a program with posix_spawn, its output going to two files in the work folder, and follows
 * it by polling. waitExit is the one place that stores the exit status, in ended_; signal() and
 * the destructor look there first, because the process number may belong to another process once
 * it has been reaped. waitForOutput rereads both files on each round and uses waitExit with no
 * waiting time to notice an early end.
 */
#include "fakes/ServiceProcess.h"

#include "fakes/TestSupport.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Path.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lumastra::test {

namespace {

// A file that cannot be read counts as empty output, so polling goes on and does not throw.
std::string readIfThere(const std::string& path) {
    try {
        return readFile(path);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& program, const std::vector<std::string>& args,
                               const std::string& workDir, const std::map<std::string, std::string>& env)
    : outPath_(Poco::Path(workDir, "stdout.txt").toString()),
      errPath_(Poco::Path(workDir, "stderr.txt").toString()) {
    // argStore owns the text that argv points into, so it must not change once the pointers are
    // taken.
    std::vector<std::string> argStore{program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        // Split at the first '=', so "A=b=c" gives the name A and the value "b=c". The map keeps
        // one entry per name, which lets env replace inherited values.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env)
        merged[name] = value;
    std::vector<std::string> envStore;
    for (const auto& [name, value] : merged)
        envStore.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child carries these out in order, the folder change first. workDir has to be absolute,
    // as the output paths built from it are opened after that change.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The child starts with an empty signal mask, whatever the test's threads block.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    const int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number, so errno is not consulted.
    if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
}

ServiceProcess::~ServiceProcess() {
    if (ended_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Repeated when a signal interrupts it, so that the killed child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void ServiceProcess::signal(int sig) {
    if (!ended_) ::kill(pid_, sig);
}

// Once the end is known, later calls return the stored status without waiting.
std::optional<ChildStatus> ServiceProcess::waitExit(std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ended_) {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            ended_ = decodeWaitStatus(status);
            break;
        }
        if (got < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
        // Tested after waitpid, so a deadline of zero still looks once.
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended_;
}

std::string ServiceProcess::out() const {
    return readIfThere(outPath_);
}
std::string ServiceProcess::err() const {
    return readIfThere(errPath_);
}

bool ServiceProcess::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        if (waitExit(std::chrono::milliseconds(0))) {
            // Searched again, because the process may have written the text after the search above
            // and then ended.
            return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace lumastra::test
