#pragma once

// Listeners on 127.0.0.1 that stand in for a device and record the exact bytes they receive.

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumastra::test {

using Bytes = std::vector<uint8_t>;

// Bytes as spaced upper-case hex ("81 01 FF"), for readable failure messages.
std::string hex(const Bytes& bytes);
Bytes bytesOf(std::initializer_list<int> values);

struct Datagram {
    Bytes bytes;
    Poco::Net::SocketAddress from;
};

// Records every datagram sent to it; can answer each one from its own socket.
class UdpRecorder {
public:
    // Port 0 picks a free port.
    explicit UdpRecorder(uint16_t port = 0);
    ~UdpRecorder();
    UdpRecorder(const UdpRecorder&) = delete;
    UdpRecorder& operator=(const UdpRecorder&) = delete;

    uint16_t port() const { return port_; }
    // Every datagram received from now on is answered with these bytes (empty: no answer).
    void setReply(Bytes reply);
    // Waits until at least n datagrams arrived or the time-out passed; returns all received so far.
    std::vector<Datagram> waitFor(std::size_t n,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<Datagram> received() const;

private:
    void run();
    Poco::Net::DatagramSocket socket_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Datagram> received_;
    Bytes reply_;
    std::thread thread_;
};

// Accepts TCP connections and records what each one sent until the peer closed it.
class TcpRecorder {
public:
    // Port 0 picks a free port. With acceptLimit set, the listener closes after that many connections.
    explicit TcpRecorder(uint16_t port = 0, std::optional<std::size_t> acceptLimit = std::nullopt);
    ~TcpRecorder();
    TcpRecorder(const TcpRecorder&) = delete;
    TcpRecorder& operator=(const TcpRecorder&) = delete;

    uint16_t port() const { return port_; }
    // Waits until n connections have ended or the time-out passed; returns the bytes of each ended one.
    std::vector<Bytes> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::vector<Bytes> connections() const;

private:
    void run();
    Poco::Net::ServerSocket server_;
    uint16_t port_ = 0;
    std::optional<std::size_t> acceptLimit_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> connections_;
    std::thread thread_;
};

// A UDP recorder and a TCP recorder on the same port number of 127.0.0.1, to see which transport a
// client picked.
struct DualRecorder {
    DualRecorder();
    std::unique_ptr<UdpRecorder> udp;
    std::unique_ptr<TcpRecorder> tcp;
    uint16_t port() const { return udp->port(); }
};

// A port number that nothing used a moment ago, for a server that another program or object opens
// (the number is handed over, not held). It lies below the kernel's range of ephemeral ports, so
// neither the local end of a parallel test's outgoing connection nor a parallel test's server on
// port 0 can take it in between; a parallel test picking the very same number is left to chance.
enum class PortUse { Tcp, Udp, Both };
uint16_t freePort(PortUse use = PortUse::Tcp);
inline uint16_t freeUdpPort() { return freePort(PortUse::Udp); }

// A TCP port that refuses every connection for as long as this object lives: it is bound (without
// address reuse) but never listens, so neither a parallel test's server nor an outgoing
// connection's local end can take it, as they can take a port that was merely free a moment ago.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace lumastra::test
