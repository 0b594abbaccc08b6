#pragma once

// The live channel to the web UI and the operator's view of who watches it.
// "/api/events/stream" (any method): a server-sent event stream of every text published on the
// event bus, with a keep-alive comment after 1.5 s of silence; each open stream is one client in
// the client registry. "/api/clients" (GET) lists the clients; "/api/clients/<id>/disconnect"
// (POST) ends a remote client's stream.

#include "api/ApiSupport.h"

#include <chrono>
#include <string>

namespace lumastra {

class ApiEventStreamHandler : public ContextHandler {
public:
    static constexpr std::chrono::milliseconds kPingAfter{1500};
    // A write that has not gone out whole after this long ends the stream: its reader has stopped.
    static constexpr std::chrono::milliseconds kStallAfter{10000};

    explicit ApiEventStreamHandler(ServiceContext context,
                                   std::chrono::milliseconds stallAfter = kStallAfter);
    // Holds the worker thread until the client goes, stops reading, is disconnected, loses the
    // login the stream came in on (logout, a password change), or the bus closes.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    const std::chrono::milliseconds stallAfter_;
};

class ApiClientsHandler : public ContextHandler {
public:
    using ContextHandler::ContextHandler;
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

class ApiClientDisconnectHandler : public ContextHandler {
public:
    // id: the text between "/api/clients/" and "/disconnect", unchecked (the registry checks it).
    ApiClientDisconnectHandler(ServiceContext context, std::string id);
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    const std::string id_;
};

}  // namespace lumastra
