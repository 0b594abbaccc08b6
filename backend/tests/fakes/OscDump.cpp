#include "fakes/OscDump.h"

#include "fakes/PeerListeners.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumastra::test {

namespace {

const char kMarker[] = "/lumastra-test-ready";

// A marker message with no arguments, as oscdump expects it.
std::string markerMessage() {
    std::string m(kMarker);
    m.push_back('\0');
    while (m.size() % 4)
        m.push_back('\0');
    m += std::string(",\0\0\0", 4);
    return m;
}

}  // namespace

OscDump::OscDump(Transport transport) : transport_(transport) {
    // The port is found free and then handed to oscdump; another program may take it in between,
    // so a failed start is tried again on another port.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(freePort(transport == Transport::Udp ? PortUse::Udp : PortUse::Tcp))) return;
    throw std::runtime_error("oscdump did not start (is liblo-tools installed?)");
}

OscDump::~OscDump() {
    stop();
}

bool OscDump::start(uint16_t port) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    // liblo takes a host in a server URL as a multicast group, so oscdump listens on every address;
    // the tests only ever send to 127.0.0.1.
    const std::string url =
        std::string(transport_ == Transport::Udp ? "osc.udp" : "osc.tcp") + "://:" + std::to_string(port);
    std::string prog = "oscdump", line = "-L";
    char* argv[] = {prog.data(), line.data(), const_cast<char*>(url.c_str()), nullptr};
    const int rc = posix_spawnp(&pid_, "oscdump", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (rc != 0) {
        close(pipeFds[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start oscdump: " + std::string(std::strerror(rc)));
    }
    port_ = port;
    outFd_ = pipeFds[0];
    {
        std::lock_guard lock(mutex_);
        messages_.clear();
        ended_ = false;
        markerSeen_ = false;
    }
    reader_ = std::thread([this, fd = outFd_] { readLoop(fd); });

    // Ready once a marker message comes back through its output; it has ended when its output closes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            sendMarker();
        } catch (const Poco::Exception&) {
            // TCP not listening yet.
        }
        std::unique_lock lock(mutex_);
        if (markerSeen_) return true;
        if (ended_) break;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

void OscDump::sendMarker() {
    const std::string m = markerMessage();
    const Poco::Net::SocketAddress to("127.0.0.1", port_);
    if (transport_ == Transport::Udp) {
        Poco::Net::DatagramSocket s(Poco::Net::SocketAddress::IPv4);
        s.sendTo(m.data(), static_cast<int>(m.size()), to);
        return;
    }
    Poco::Net::StreamSocket s;
    s.connect(to, Poco::Timespan(0, 200000));
    const uint32_t n = static_cast<uint32_t>(m.size());
    const char prefix[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                            static_cast<char>(n)};
    s.sendBytes(prefix, 4);
    s.sendBytes(m.data(), static_cast<int>(m.size()));
    s.close();
}

void OscDump::readLoop(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            // "<time tag> <address> <types> <arguments>": drop the time tag and trailing blanks.
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            line.erase(0, space + 1);
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            std::lock_guard lock(mutex_);
            // Markers (the readiness check, some perhaps still in flight) are not test messages.
            if (line.rfind(kMarker, 0) == 0)
                markerSeen_ = true;
            else
                messages_.push_back(line);
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
}

void OscDump::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) {
        close(outFd_);
        outFd_ = -1;
    }
}

std::vector<std::string> OscDump::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<std::string> OscDump::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (messages_.size() >= n || std::chrono::steady_clock::now() >= deadline) return messages_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void OscDump::clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

}  // namespace lumastra::test
