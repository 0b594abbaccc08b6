#pragma once

// The console link for the web UI: what it knows of the DHD console (channels with their faders,
// or the fader strips when the console reports no channels), and a test injection that plays the
// console by setting a fader's source, label, open and on state or meter in the link's mirror.

#include "api/ApiSupport.h"

namespace lumastra {

// GET "/api/dhd/channels".
class ApiDhdChannelsHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/dhd/mock".
class ApiDhdMockHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

}  // namespace lumastra
