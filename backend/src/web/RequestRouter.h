#pragma once

// The request router: for every HTTP request it decides which handler answers, in a fixed
// order of stages (OPTIONS answer, shutdown refusal, cross-site refusal, login gate, API route
// table, static files), and wraps the chosen handler in a guard that adds the security headers
// and drains what the handler left of the request body.

#include "core/LogThrottle.h"
#include "web/ServiceContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

class AppRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // logWindow: lines that clients can repeat at will (a bad request target, a cross-site
    // refusal) are written at most once per window of their kind, measured on logClock.
    explicit AppRequestHandlerFactory(ServiceContext context,
                                      LogThrottle::Clock::duration logWindow = std::chrono::seconds(10),
                                      std::function<LogThrottle::Clock::time_point()> logClock =
                                          LogThrottle::Clock::now);
    ~AppRequestHandlerFactory() override;

    // A new guarded handler for the request, or none: the HTTP server then answers 501 itself
    // and closes the connection. Requests whose head breaks the framing rule never get here: the
    // connection refuses them with 400 before the library reads them (RequestFraming.h).
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

    // Raises the server-stopped event that every open HTTP connection listens to; with
    // abortCurrent each of them shuts its socket down from the calling thread.
    void notifyServerStopped(bool abortCurrent);

    const ServiceContext& context() const { return context_; }

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> route(const Poco::Net::HTTPServerRequest& request);
    std::unique_ptr<Poco::Net::HTTPRequestHandler> routeStatic(const Poco::Net::HTTPServerRequest& request,
                                                               const std::string& path) const;
    std::unique_ptr<Poco::Net::HTTPRequestHandler> routeApi(const std::string& path,
                                                            bool byPasswordHeader) const;

    ServiceContext context_;
    Poco::Logger& logger_;
    // Any client can cause these lines as often as it likes.
    LogThrottle routingFailures_;
    LogThrottle crossSiteRefusals_;
};

// Wraps the routed handler: security headers first, on API requests the renewal of a valid
// session cookie, then the handler, then the body drain. A 401 or 403 to a client on another
// computer goes out with "Connection: close" and ends its connection. A request body that did not
// arrive whole (RequestBodyIncomplete) is answered 400 in the handler's place, and the connection
// closes.
class GuardedHandler : public Poco::Net::HTTPRequestHandler {
public:
    GuardedHandler(std::unique_ptr<Poco::Net::HTTPRequestHandler> handler, bool api);
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler_;
    bool api_;
};

// 204 with "Allow: GET, POST, OPTIONS" and no body.
class OptionsHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// 403 with {"error": text, "ok": false}.
class ForbiddenHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ForbiddenHandler(std::string text);
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    std::string text_;
};

// Puts "X-Frame-Options", "Content-Security-Policy" and "X-Content-Type-Options" on the reply.
void addSecurityHeaders(Poco::Net::HTTPServerResponse& response);

// Reads away what is left of a body with a length or chunks, so that the next request on a
// kept-alive connection starts at a request line; past 1 MiB, or on a read failure, it stops
// and turns keep-alive off so that the server closes the connection instead. Nothing to do when
// keep-alive is off already.
void drainRequestBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

// True when a state-changing request must be refused as cross-site (Sec-Fetch-Site, then
// Origin against Host); any doubt, such as an Origin that is no URI or a missing Host, refuses.
bool isCrossSite(const Poco::Net::HTTPServerRequest& request);

// The request target before the first "?".
std::string uriWithoutQuery(std::string_view target);

// The one reading of a request target, shared by the router and the connection's head check:
// the percent-decoded path without query and fragment (an absolute target's path after its
// authority). Throws Poco::SyntaxException for a target that is no URI.
std::string requestPath(std::string_view target);

// A row of the API route table as the connection layer sees it: the path, matched exactly or as
// the start of the request's path, and whether the route serves a long-lived stream (event
// stream, proxied stream): the waiting room gives those workers of their own.
struct ApiRouteRow {
    enum class Match { Exact, Prefix };
    enum class Serves { Reply, Stream };
    std::string_view path;
    Match match;
    Serves serves;

    bool matches(std::string_view decodedPath) const {
        return match == Match::Prefix ? decodedPath.substr(0, path.size()) == path : decodedPath == path;
    }
};

// The API route table's rows in the order they are matched.
std::vector<ApiRouteRow> apiRouteRows();

// The stream column of the first row that matches the decoded path; false when none does.
bool isStreamPath(std::string_view path);

}  // namespace lumastra
