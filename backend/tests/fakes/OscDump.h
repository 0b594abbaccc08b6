#pragma once

// oscdump (liblo-tools) as a real OSC receiver: started on a free port, its lines collected.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace lumastra::test {

class OscDump {
public:
    enum class Transport { Udp, Tcp };
    explicit OscDump(Transport transport);
    ~OscDump();
    OscDump(const OscDump&) = delete;
    OscDump& operator=(const OscDump&) = delete;

    uint16_t port() const { return port_; }
    // The messages received so far as oscdump prints them, without the time tag: "/addr ii 2 3".
    std::vector<std::string> messages() const;
    // Waits until at least n messages arrived or the time-out passed.
    std::vector<std::string> waitFor(std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void clear();

private:
    bool start(uint16_t port);
    void stop();
    void readLoop(int fd);
    void sendMarker();

    Transport transport_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    bool ended_ = false;
    bool markerSeen_ = false;
};

}  // namespace lumastra::test
