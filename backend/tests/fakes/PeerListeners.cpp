/*
 * Runs small loopback UDP and TCP servers that store what arrives, and hands out port numbers for
 * servers opened elsewhere. A recorder binds in its constructor, so its port is known at once; its
 * thread then appends under the mutex and signals the condition variable on which waitFor blocks.
 * The destructors set the stop flag, join the thread and only then close the socket. freePort
 * tests a number by binding and releasing it, while ClosedPort keeps its descriptor bound for its
 * whole life.
 */
#include "fakes/PeerListeners.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

namespace lumastra::test {

namespace {
// 20 ms: an idle recorder thread looks at stop_ this often, so joining it takes about that long at
// most.
const Poco::Timespan kPollSlice(0, 20000);
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (i) out += ' ';
        out += buf;
    }
    return out;
}

// The cast keeps the low eight bits, so -1 becomes FF and 0x181 becomes 81.
Bytes bytesOf(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

UdpRecorder::UdpRecorder(uint16_t port) : socket_(Poco::Net::SocketAddress::IPv4) {
    // No SO_REUSEPORT: a second socket on the same port would steal datagrams.
    socket_.bind(Poco::Net::SocketAddress("127.0.0.1", port), false, false);
    // Read back from the socket, because with port 0 the kernel chose the number during the bind.
    port_ = socket_.address().port();
    thread_ = std::thread([this] { run(); });
}

UdpRecorder::~UdpRecorder() {
    // The flag must come before the join, and the close after it, as run() still polls the socket
    // until it sees the flag.
    stop_ = true;
    thread_.join();
    socket_.close();
}

void UdpRecorder::setReply(Bytes reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void UdpRecorder::run() {
    // Larger than the largest UDP payload, so no datagram is cut short.
    uint8_t buffer[65536];
    while (!stop_) {
        try {
            if (!socket_.poll(kPollSlice, Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::SocketAddress from;
            const int n = socket_.receiveFrom(buffer, sizeof buffer, from);
            Bytes reply;
            {
                std::lock_guard lock(mutex_);
                received_.push_back({Bytes(buffer, buffer + n), from});
                // Copied under the lock but sent after it is released, so setReply and waitFor are
                // not held up by the send. A waiting test can therefore wake before the answer has
                // gone out.
                reply = reply_;
            }
            changed_.notify_all();
            if (!reply.empty()) socket_.sendTo(reply.data(), static_cast<int>(reply.size()), from);
        } catch (const Poco::Exception&) {
            // A stray ICMP error on the socket: keep listening.
        }
    }
}

std::vector<Datagram> UdpRecorder::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so datagrams that came earlier count. A time-out
    // does not throw: the list is just shorter than n, and the caller has to check its size.
    changed_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
    return received_;
}

std::vector<Datagram> UdpRecorder::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

TcpRecorder::TcpRecorder(uint16_t port, std::optional<std::size_t> acceptLimit) : acceptLimit_(acceptLimit) {
    server_.bind(Poco::Net::SocketAddress("127.0.0.1", port), false, false);
    server_.listen(16);
    port_ = server_.address().port();
    thread_ = std::thread([this] { run(); });
}

TcpRecorder::~TcpRecorder() {
    // The inner read loop does not look at stop_, so the join waits for a connection in progress
    // until its peer closes or stays silent for 30 seconds.
    stop_ = true;
    thread_.join();
    server_.close();
}

void TcpRecorder::run() {
    std::size_t accepted = 0;
    while (!stop_) {
        try {
            // Tested between connections: with a limit of 1 the listener closes once the first
            // peer has been read to its end, with 0 before accepting anything.
            if (acceptLimit_ && accepted >= *acceptLimit_) {
                server_.close();  // later connections are refused
                break;
            }
            if (!server_.poll(kPollSlice, Poco::Net::Socket::SELECT_READ)) continue;
            Poco::Net::StreamSocket peer = server_.acceptConnection();
            // Counted before reading, so a connection that stalls or resets uses up the limit
            // although it is not recorded.
            ++accepted;
            peer.setReceiveTimeout(Poco::Timespan(30, 0));  // room for a sender on a busy machine
            Bytes got;
            uint8_t buffer[4096];
            for (;;) {
                const int n = peer.receiveBytes(buffer, sizeof buffer);
                // Zero means the peer closed its side; a peer that sent nothing is still recorded,
                // as an empty entry.
                if (n <= 0) break;
                got.insert(got.end(), buffer, buffer + n);
            }
            {
                std::lock_guard lock(mutex_);
                connections_.push_back(std::move(got));
            }
            changed_.notify_all();
        } catch (const Poco::Exception&) {
            // A peer that stalled or reset: its connection is not recorded.
        }
    }
}

std::vector<Bytes> TcpRecorder::waitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return connections_.size() >= n; });
    return connections_;
}

std::vector<Bytes> TcpRecorder::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

DualRecorder::DualRecorder() {
    // The UDP port is free; the same number for TCP usually is too. Try a few times when it is not.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // A new UDP recorder for each attempt: when the TCP bind fails, this one is destroyed at
        // the end of the round and its port given back.
        auto u = std::make_unique<UdpRecorder>();
        try {
            auto t = std::make_unique<TcpRecorder>(u->port());
            udp = std::move(u);
            tcp = std::move(t);
            return;
        } catch (const Poco::Net::NetException&) {
        }
    }
    throw std::runtime_error("no port free for both UDP and TCP on 127.0.0.1");
}

namespace {

// The kernel's ephemeral ports begin here (32768 when the setting cannot be read).
int firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int first = 0;
    return range >> first && first > 0 ? first : 32768;
}

// The wildcard address also conflicts with a port taken on loopback alone. Both probe sockets
// close on return, which leaves the number free for the caller.
bool bindable(uint16_t port, PortUse use) {
    const Poco::Net::SocketAddress any("0.0.0.0", port);
    try {
        if (use != PortUse::Udp) {
            Poco::Net::ServerSocket tcp;
            tcp.bind(any, true, false);  // as a server binds: a connection in TIME_WAIT does not count
        }
        if (use != PortUse::Tcp) {
            Poco::Net::DatagramSocket udp(Poco::Net::SocketAddress::IPv4);
            udp.bind(any, false, false);
        }
        return true;
    } catch (const Poco::Exception&) {
        return false;
    }
}

}  // namespace

uint16_t freePort(PortUse use) {
    constexpr int kLowest = 10000;
    const int end = firstEphemeralPort();
    // With the usual 32768 there are 22768 numbers to draw from; a range that begins at 10500
    // leaves 500, too few, and the kernel is asked instead.
    if (end - kLowest >= 1000) {
        thread_local std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<int> pick(kLowest, end - 1);
        for (int attempt = 0; attempt < 1000; ++attempt) {
            const auto port = static_cast<uint16_t>(pick(random));
            if (bindable(port, use)) return port;
        }
    }
    // No room below the ephemeral range: one from the kernel, as good as it gets.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress::IPv4);
        probe.bind(Poco::Net::SocketAddress("0.0.0.0", 0), false, false);
        const uint16_t port = probe.address().port();
        // Closed before the test below, which would otherwise find the port taken by the probe
        // itself. The test is still needed for TCP, since the kernel only chose a number free for
        // UDP.
        probe.close();
        if (bindable(port, use)) return port;
    }
    throw std::runtime_error("no free port on this computer");
}

ClosedPort::ClosedPort() {
    // Close-on-exec keeps a program started by the test from inheriting the descriptor and holding
    // the port longer than this object.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved before the close, which may change errno. The close is needed here because the
        // destructor does not run when a constructor throws.
        const std::string reason = std::strerror(errno);
        ::close(fd_);
        throw std::runtime_error("binding a closed port: " + reason);
    }
    port_ = ntohs(address.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

}  // namespace lumastra::test
