#pragma once

// The director's hand controls over HTTP: go (take the cued preview), take, preview, mode, pacing
// and record. Each answers POST only (anything else: 405, empty body), reads at most a small JSON
// body whose keys all have defaults, calls one director operation and replies with status 200
// and "ok". Without a director engine nothing is called and "ok" is false.

#include "api/ApiSupport.h"

namespace lumastra {

// POST "/api/director/go": {"ok"} plus "error" when refused with a reason.
class ApiDirectorGoHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/director/take" {"cameraId" = "cam-1", "input" = 1, "scene" = ""}: as go.
class ApiDirectorTakeHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/director/preview" {"channelId" = "", "cameraId" = "", "input" = 1, "scene" = ""}: {"ok"}.
class ApiDirectorPreviewHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/director/mode" {"mode" = "auto"}: {"ok", "saved"}; "saved" is false only when the
// mode is in force but the settings file could not be written.
class ApiDirectorModeHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/director/pacing" {"pacing" = "normal"}: as mode.
class ApiDirectorPacingHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST "/api/director/record" {"record": true|false, required}: {"ok", "recording"} plus "error"
// when refused with a reason.
class ApiDirectorRecordHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

}  // namespace lumastra
