#pragma once

// Plain-socket HTTP clients for the benchmarks, on loopback. Each read carries the kernel's
// receive time stamp: when the bytes reached the client's socket, whatever time the reading
// thread needed to wake up afterwards. A delay measured up to that stamp is the service's own;
// one measured up to the reader's clock also holds the reader's wake-up, which on a loaded machine
// can be the larger part.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>

namespace bench {

using WallClock = std::chrono::system_clock;  // the clock of the kernel's receive stamps

// A TCP connection to 127.0.0.1:port with TCP_NODELAY and receive stamps, from `source` (an
// address in 127.0.0.0/8, port chosen by the kernel) when given. Throws std::system_error.
inline int connectLoopback(unsigned short port, const char* source = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    const auto fail = [fd](const char* what) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), what);
    };
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) fail("TCP_NODELAY");
    if (::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) fail("SO_TIMESTAMPNS");
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1) fail("source address");
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) fail("bind");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
    return fd;
}

inline void sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
        sent += static_cast<std::size_t>(n);
    }
}

struct StampedRead {
    int bytes = 0;                                 // 0: the peer closed; negative: error
    std::optional<WallClock::time_point> arrived;  // when the last byte read reached the socket
};

inline StampedRead receiveStamped(int fd, char* buffer, std::size_t size) {
    iovec iov{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &message, 0);
    } while (n < 0 && errno == EINTR);
    StampedRead read;
    read.bytes = static_cast<int>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); n > 0 && c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        read.arrived = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
            std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
    }
    return read;
}

// One reply with a Content-Length (or none: empty body) read whole from a kept-alive connection.
struct Reply {
    int status = 0;  // 0: connection closed or broken before a whole reply
    std::string head;
    std::string body;
    std::optional<WallClock::time_point> arrived;  // stamp of the read that completed the reply
};

inline Reply readReply(int fd) {
    Reply reply;
    std::string data;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        const StampedRead read = receiveStamped(fd, buffer, sizeof buffer);
        if (read.bytes <= 0) return Reply{};
        data.append(buffer, static_cast<std::size_t>(read.bytes));
        reply.arrived = read.arrived;
        if (headEnd == std::string::npos) {
            headEnd = data.find("\r\n\r\n");
            if (headEnd == std::string::npos) continue;
            reply.head = data.substr(0, headEnd);
            const std::size_t at = reply.head.find("\r\nContent-Length: ");
            if (at != std::string::npos) length = std::strtoul(reply.head.c_str() + at + 18, nullptr, 10);
        }
        if (data.size() >= headEnd + 4 + length) break;
    }
    reply.status = reply.head.size() > 12 ? std::atoi(reply.head.c_str() + 9) : 0;
    reply.body = data.substr(headEnd + 4, length);
    return reply;
}

}  // namespace bench
