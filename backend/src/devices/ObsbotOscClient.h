#pragma once

// An OBSBOT camera spoken to with OSC 1.0 messages over UDP, or over TCP with a 4-byte big-endian
// length before each message. No thread, no connection: every send opens a socket on the caller's
// thread and closes it.

#include "core/LogThrottle.h"
#include "devices/PtzClient.h"

#include <Poco/Logger.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace lumastra {

// The three OSC message shapes the cameras take: no argument, one int32, two int32.
std::vector<uint8_t> buildObsbotOscMessage(const std::string& address);
std::vector<uint8_t> buildObsbotOscMessage(const std::string& address, int32_t value);
std::vector<uint8_t> buildObsbotOscMessage(const std::string& address, int32_t first, int32_t second);

class ObsbotOscClient : public IPtzClient {
public:
    // An empty transport means "udp"; the word is lower-cased. Only exactly "tcp" selects TCP.
    // `now`: the clock of the recall line's throttle (a controller can recall as fast as it sends).
    ObsbotOscClient(std::string id, std::string name, std::string host, int port, int deviceIndex,
                    std::string model, std::string transport,
                    std::function<std::chrono::steady_clock::time_point()> now =
                        std::chrono::steady_clock::now);

    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    const std::string& host() const override { return host_; }
    uint16_t port() const override { return port_; }
    // The last send or probe succeeded.
    bool isOnline() const override { return online_.load(); }
    bool recallPreset(int preset) override;

    bool resetGimbal();
    bool setAiMode(int mode);
    bool toggleAiLock();
    bool setWakeSleep(bool wake);
    // Reachability check: a TCP connect (nothing sent), or over UDP a "/ping" message. Over UDP
    // success only proves that the datagram left.
    bool probe();

    bool sendUdp(const std::vector<uint8_t>& message);
    bool sendTcp(const std::vector<uint8_t>& message);
    bool sendInt(const std::string& address, int32_t value);

    const std::string& model() const { return model_; }
    const std::string& transport() const { return transport_; }

private:
    enum class Group { Tail, Webcam, Other };
    Group group() const;
    bool send(const std::vector<uint8_t>& message);
    std::string endpointText() const;

    std::string id_;
    std::string name_;
    std::string host_;
    uint16_t port_;
    int deviceIndex_;
    std::string model_;
    std::string transport_;
    std::atomic<bool> online_{false};
    std::mutex sendMutex_;
    LogThrottle recallLines_;
    Poco::Logger& logger_;
};

}  // namespace lumastra
