#pragma once

// Device tests for the operator: one command to a PTZ camera described wholly by the request
// (VISCA over IP, or an OBSBOT camera over OSC) through a client made for that request alone, and
// one command to a BrightSign player with the player's answer shown. Neither touches the
// director's own clients, its player queue or any setting.

#include "api/ApiSupport.h"

#include <cstddef>
#include <string>

namespace lumastra {

// How much of a player's answer the BrightSign test shows.
inline constexpr std::size_t kPlayerAnswerShown = 4096;

// The start of `text`, at most `limit` bytes, as valid UTF-8: never cut inside a character, and
// every byte that does not belong to a well-formed character replaced by U+FFFD.
std::string validUtf8Prefix(const std::string& text, std::size_t limit);

// POST "/api/ptz/command".
class ApiPtzCommandHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/brightsign/command".
class ApiBrightsignCommandHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

}  // namespace lumastra
