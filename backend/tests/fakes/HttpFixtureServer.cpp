/*
 * Starts a Python HTTP server as a child process, learns its port from the first line it prints,
 * and ends it with the object. All constructors go through start(), which returns only once the
 * port is known and otherwise throws with the child killed and reaped. The same spawn helper also
 * runs the script that makes the test certificates, which is waited for until it exits.
 */
#include "fakes/HttpFixtureServer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumastra::test {

namespace {

std::string fakesDir() {
    return std::string(LUMASTRA_SOURCE_DIR) + "/backend/tests/fakes/";
}

pid_t spawn(std::vector<std::string> args, int stdoutFd) {
    // The pointers lead into the strings of `args`, which must stay unchanged until the spawn call
    // returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output does not inherit close-on-exec, so it survives in the child
    // while the pipe's own descriptors vanish. With -1 the child shares the parent's output.
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    return pid;
}

}  // namespace

HttpFixtureServer::HttpFixtureServer() {
    start(Options{});
}

HttpFixtureServer::HttpFixtureServer(const std::string& certFile, const std::string& keyFile) {
    Options options;
    options.certFile = certFile;
    options.keyFile = keyFile;
    start(options);
}

HttpFixtureServer::HttpFixtureServer(const Options& options) {
    start(options);
}

void HttpFixtureServer::start(const Options& options) {
    // The certificate alone decides between HTTPS and HTTP, for the arguments here and for url().
    secure_ = !options.certFile.empty();
    host_ = options.bindAddress;
    // Debian's own interpreter (package python3), not whatever a version manager put first on PATH.
    std::vector<std::string> args = {"/usr/bin/python3", fakesDir() + "http_fixture_server.py", "--bind",
                                     options.bindAddress, "--root", options.root};
    if (secure_) args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        pid_ = spawn(args, fds[1]);
    } catch (...) {
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // With the parent's write end closed, a child that dies early gives end-of-file at once;
    // otherwise the loop would sit out the whole deadline.
    close(fds[1]);

    // Wait for its "PORT <n>" line. The interpreter alone took 7 s to start on a loaded machine;
    // the wait ends as soon as the line comes.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos) {
        // Worked out anew for each byte, so the limit covers the whole line and not each read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c;
        if (read(fds[0], &c, 1) != 1) break;
        line.push_back(c);
    }
    close(fds[0]);
    if (line.rfind("PORT ", 0) != 0) {
        // A constructor that throws gets no destructor call, so the child must be ended and reaped
        // here.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("the HTTP fixture server did not start: '" + line + "'");
    }
    // For "PORT 8123" and its newline, substr(5) leaves the digits and the newline, where stoi
    // stops: 8123.
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
}

HttpFixtureServer::~HttpFixtureServer() {
    // The guard matters: kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string HttpFixtureServer::url(const std::string& path) const {
    // The path is appended as it is, so it must bring its own leading slash.
    return std::string(secure_ ? "https" : "http") + "://" + hostAndPort() + path;
}

std::string HttpFixtureServer::hostAndPort() const {
    return host_ + ":" + std::to_string(port_);
}

void makeTestCertificates(const std::string& folder) {
    const pid_t pid = spawn({"bash", fakesDir() + "make_test_certs.sh", folder}, -1);
    int status = 0;
    // A signal can interrupt the wait; only then is it repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A script ended by a signal has no exit code, so that is tested first and counts as a failure
    // too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("making the test certificates failed in " + folder);
}

}  // namespace lumastra::test
