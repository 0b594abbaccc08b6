#pragma once

// What the video mixer offers, for the web UI: its scenes with the ones the director holds on air
// and in preview, and its audio inputs. Both read through the director engine alone and may first
// ask the mixer to read its list again ("refresh" in the query, any value but "0").

#include "api/ApiSupport.h"

namespace lumastra {

// GET "/api/obs/scenes".
class ApiObsScenesHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// GET "/api/obs/audio".
class ApiObsAudioHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

}  // namespace lumastra
