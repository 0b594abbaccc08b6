#pragma once

// A PTZ camera the director can send to a stored preset.

#include <cstdint>
#include <string>

namespace lumastra {

class IPtzClient {
public:
    virtual ~IPtzClient() = default;

    virtual const std::string& id() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& host() const = 0;
    virtual uint16_t port() const = 0;
    virtual bool isOnline() const = 0;
    // Sends the camera to a 1-based preset; false when the command could not be sent.
    // Never throws for network reasons.
    virtual bool recallPreset(int preset) = 0;
};

}  // namespace lumastra
