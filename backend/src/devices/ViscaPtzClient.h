#pragma once

// A PTZ camera spoken to with VISCA over IP (UDP). No thread, no connection: every operation
// opens a socket on the caller's thread, sends, and closes it.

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

// Payload types of the VISCA-over-IP header.
inline constexpr uint16_t kViscaCommand = 0x0100;
inline constexpr uint16_t kViscaInquiry = 0x0110;

// One VISCA-over-IP datagram: type, payload length and sequence number (big-endian), then the payload.
std::vector<uint8_t> buildViscaPacket(uint16_t type, uint32_t sequence, const uint8_t* payload,
                                      std::size_t length);

class ViscaPtzClient : public IPtzClient {
public:
    // `awaitAnswers`: each command waits up to 1 s for the camera's answer (its acknowledgement)
    // before it returns, and lastCommandAnswered() tells whether one came. For the operator's test
    // of one camera; the director never waits. `now`: the clock of the recall line's throttle.
    ViscaPtzClient(
        std::string id, std::string name, std::string host, int port, bool awaitAnswers = false,
        std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now);

    const std::string& id() const override { return id_; }
    const std::string& name() const override { return name_; }
    const std::string& host() const override { return host_; }
    uint16_t port() const override { return port_; }
    // A VISCA camera answers nothing to a command, so there is nothing to learn from a send.
    bool isOnline() const override { return true; }
    bool recallPreset(int preset) override;

    // Pan-tilt home.
    bool home();
    // Sends one command datagram; true once it was handed to the network (no reply is awaited).
    bool sendCommand(const uint8_t* payload, std::size_t length);
    // Sends a power inquiry and waits up to 1 s for a reply from the camera's own address and port.
    bool check();
    // Whether the camera answered the last command (always false without awaitAnswers).
    bool lastCommandAnswered() const { return answered_.load(); }
    // The camera's answer to the last command or check, as the datagram came; empty when none came.
    std::vector<uint8_t> lastAnswer() const;

private:
    void keepAnswer(std::vector<uint8_t> answer);

    std::string id_;
    std::string name_;
    std::string host_;
    uint16_t port_;
    bool awaitAnswers_;
    std::atomic<bool> answered_{false};
    mutable std::mutex answerMutex_;
    std::vector<uint8_t> answer_;  // guarded by answerMutex_
    std::mutex sendMutex_;
    uint32_t sequence_ = 1;  // guarded by sendMutex_; shared by commands and checks, wraps at 2^32
    // An OSC controller can recall presets as fast as it sends: one line per window.
    LogThrottle recallLines_;
    Poco::Logger& logger_;
};

}  // namespace lumastra
