#pragma once

// "/api/status" (any method): the build, whether the service runs on factory settings because the
// stored file was unusable, and the director's mode, shot and device links.
// "/api/settings": GET gives the settings document as the file holds it; POST applies a changed
// one under the store's strict rules, saves it and calls the host's settings-applied callback,
// which puts it in force at once.

#include "api/ApiSupport.h"

namespace lumastra {

class ApiStatusHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

class ApiSettingsHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    void get(Poco::Net::HTTPServerResponse& response);
    void post(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
};

}  // namespace lumastra
