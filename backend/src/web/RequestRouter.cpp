#include "web/RequestRouter.h"

#include "api/DeviceTestApi.h"
#include "api/DhdApi.h"
#include "api/DirectorApi.h"
#include "api/EventStreamApi.h"
#include "api/FeedbackMailer.h"
#include "api/ObsApi.h"
#include "api/StatusSettingsApi.h"
#include "api/StreamProxy.h"
#include "api/UpdateService.h"
#include "core/Logging.h"
#include "web/EmbeddedFiles.h"
#include "web/HttpReplies.h"
#include "web/LoginApi.h"
#include "web/LoginGate.h"
#include "web/UiAuth.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace lumastra {

namespace {

constexpr std::size_t kMaxDrain = 1048576;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool isReadingMethod(const std::string& method) {
    return method == "GET" || method == "HEAD";
}

bool isApiPath(std::string_view path) {
    return path.size() >= 5 && startsWith(path, "/api/");
}

// The reply as the handler builds it. Its head goes out through the server's own reply when the
// handler sends, so that a refusal to a client on another computer still turns keep-alive off:
// such a client gets "Connection: close" and its connection ends, instead of holding it open
// between unanswered requests.
class GuardedResponse : public Poco::Net::HTTPServerResponse {
public:
    GuardedResponse(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& real)
        : request_(request), real_(real) {
        HTTPResponse::operator=(real);
    }
    void sendContinue() override { real_.sendContinue(); }
    std::ostream& send() override {
        handOver();
        return real_.send();
    }
    void sendFile(const std::string& path, const std::string& mediaType) override {
        handOver();
        real_.sendFile(path, mediaType);
    }
    void sendBuffer(const void* buffer, std::size_t length) override {
        handOver();
        real_.sendBuffer(buffer, length);
    }
    void redirect(const std::string& uri, HTTPStatus status) override {
        handOver();
        real_.redirect(uri, status);
    }
    void requireAuthentication(const std::string& realm) override {
        setStatus(HTTP_UNAUTHORIZED);
        handOver();
        real_.requireAuthentication(realm);
    }
    bool sent() const override { return real_.sent(); }

private:
    void handOver() {
        const HTTPStatus status = getStatus();
        if ((status == HTTP_UNAUTHORIZED || status == HTTP_FORBIDDEN) && !isLocalClient(request_))
            setKeepAlive(false);
        static_cast<HTTPResponse&>(real_) = *this;
    }

    const Poco::Net::HTTPServerRequest& request_;
    Poco::Net::HTTPServerResponse& real_;
};

// What the index page asks of the login for an embedding client's password header: a request
// that is authorised already has its header tested but gets no new session.
IndexLogin indexLogin(LoginThrottle& throttle) {
    IndexLogin login;
    login.access = [&throttle](const Poco::Net::HTTPServerRequest& request) {
        const TokenAccess access = tokenAccess(request, !isAuthorised(request), throttle);
        return IndexAccess{access.status == TokenAccess::Granted, access.sessionToken};
    };
    login.sessionCookie = [](const std::string& token) {
        return buildSessionCookie(token, kSessionCookieMaxAge);
    };
    return login;
}

// One row of the API route table: its match and what it serves, then its handler's maker, which
// may still decline (none): that answers like a path without a route.
struct ApiRoute {
    ApiRouteRow row;
    std::function<std::unique_ptr<Poco::Net::HTTPRequestHandler>(
        const ServiceContext& context, const std::string& path, bool byPasswordHeader)>
        make;
};

// A row's maker for a handler that takes a copy of the shared handles and nothing else.
template <class Handler>
std::unique_ptr<Poco::Net::HTTPRequestHandler> withContext(const ServiceContext& context, const std::string&,
                                                           bool) {
    return std::make_unique<Handler>(context);
}

// "/api/clients/" + id + "/disconnect", the id passed on unchecked; anything else under
// "/api/clients/" has no route.
std::unique_ptr<Poco::Net::HTTPRequestHandler> clientDisconnect(const ServiceContext& context,
                                                                const std::string& path, bool) {
    constexpr std::string_view prefix = "/api/clients/";
    constexpr std::string_view suffix = "/disconnect";
    const std::string_view rest = std::string_view(path).substr(prefix.size());
    if (rest.size() <= suffix.size() || rest.substr(rest.size() - suffix.size()) != suffix) return nullptr;
    return std::make_unique<ApiClientDisconnectHandler>(context,
                                                        std::string(rest.substr(0, rest.size() - suffix.size())));
}

// A row for a login handler: it counts the attempts in the service's throttle.
template <class Handler>
std::unique_ptr<Poco::Net::HTTPRequestHandler> withThrottle(const ServiceContext& context, const std::string&,
                                                            bool) {
    return std::make_unique<Handler>(loginThrottleOf(context));
}

// A row for a handler that needs nothing of the service's shared handles.
template <class Handler>
std::unique_ptr<Poco::Net::HTTPRequestHandler> stateless(const ServiceContext&, const std::string&, bool) {
    return std::make_unique<Handler>();
}

// The API route table, matched in this order; each handler tests the method itself. The Stream
// column is what the connection layer reads to count a request among the streams, so a route
// that serves a long-lived stream says so here and nowhere else. Rows are added here together
// with their handlers, in this order: "/api/me", "/api/login", "/api/logout",
// "/api/password" (login API); "/api/status"; "/api/stream/" (prefix, stream proxy);
// "/api/settings"; "/api/obs/scenes", "/api/obs/audio"; "/api/ptz/command",
// "/api/brightsign/command"; "/api/director/go", "/take", "/preview", "/mode", "/pacing",
// "/record"; "/api/dhd/mock", "/api/dhd/channels"; "/api/events/stream"; "/api/clients" and
// "/api/clients/" + id + "/disconnect" (prefix); "/api/feedback"; "/api/news/probe";
// "/api/update/check", "/api/update/run", "/api/update/status".
const std::vector<ApiRoute>& apiRoutes() {
    using enum ApiRouteRow::Match;
    using enum ApiRouteRow::Serves;
    static const std::vector<ApiRoute> routes = {
        {{"/api/me", Exact, Reply}, withThrottle<ApiMeHandler>},
        {{"/api/login", Exact, Reply}, withThrottle<ApiLoginHandler>},
        {{"/api/logout", Exact, Reply}, stateless<ApiLogoutHandler>},
        {{"/api/password", Exact, Reply},
         [](const ServiceContext&, const std::string&, bool byPasswordHeader)
             -> std::unique_ptr<Poco::Net::HTTPRequestHandler> {
             return std::make_unique<ApiPasswordHandler>(byPasswordHeader);
         }},
        {{"/api/status", Exact, Reply}, withContext<ApiStatusHandler>},
        {{"/api/stream/", Prefix, Stream}, withContext<ApiStreamProxyHandler>},
        {{"/api/settings", Exact, Reply}, withContext<ApiSettingsHandler>},
        {{"/api/obs/scenes", Exact, Reply}, withContext<ApiObsScenesHandler>},
        {{"/api/obs/audio", Exact, Reply}, withContext<ApiObsAudioHandler>},
        {{"/api/ptz/command", Exact, Reply}, withContext<ApiPtzCommandHandler>},
        {{"/api/brightsign/command", Exact, Reply}, withContext<ApiBrightsignCommandHandler>},
        {{"/api/director/go", Exact, Reply}, withContext<ApiDirectorGoHandler>},
        {{"/api/director/take", Exact, Reply}, withContext<ApiDirectorTakeHandler>},
        {{"/api/director/preview", Exact, Reply}, withContext<ApiDirectorPreviewHandler>},
        {{"/api/director/mode", Exact, Reply}, withContext<ApiDirectorModeHandler>},
        {{"/api/director/pacing", Exact, Reply}, withContext<ApiDirectorPacingHandler>},
        {{"/api/director/record", Exact, Reply}, withContext<ApiDirectorRecordHandler>},
        {{"/api/dhd/mock", Exact, Reply}, withContext<ApiDhdMockHandler>},
        {{"/api/dhd/channels", Exact, Reply}, withContext<ApiDhdChannelsHandler>},
        {{"/api/events/stream", Exact, Stream}, withContext<ApiEventStreamHandler>},
        {{"/api/clients", Exact, Reply}, withContext<ApiClientsHandler>},
        {{"/api/clients/", Prefix, Reply}, clientDisconnect},
        {{"/api/feedback", Exact, Reply}, withContext<ApiFeedbackHandler>},
        {{"/api/news/probe", Exact, Reply}, stateless<ApiNewsProbeHandler>},
        {{"/api/update/check", Exact, Reply}, stateless<ApiUpdateCheckHandler>},
        {{"/api/update/run", Exact, Reply}, stateless<ApiUpdateRunHandler>},
        {{"/api/update/status", Exact, Reply}, stateless<ApiUpdateStatusHandler>},
    };
    return routes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Factory and routing

AppRequestHandlerFactory::AppRequestHandlerFactory(ServiceContext context,
                                                   LogThrottle::Clock::duration logWindow,
                                                   std::function<LogThrottle::Clock::time_point()> logClock)
    : context_(std::move(context)),
      logger_(Poco::Logger::get("AppRequestHandlerFactory")),
      routingFailures_(logWindow, logClock),
      crossSiteRefusals_(logWindow, std::move(logClock)) {}

AppRequestHandlerFactory::~AppRequestHandlerFactory() = default;

void AppRequestHandlerFactory::notifyServerStopped(bool abortCurrent) {
    serverStopped(this, abortCurrent);
}

Poco::Net::HTTPRequestHandler* AppRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler = route(request);
    if (!handler) return nullptr;
    bool api = false;
    try {
        api = isApiPath(requestPath(request.getURI()));
    } catch (const Poco::Exception&) {
        api = false;
    }
    return new GuardedHandler(std::move(handler), api);
}

std::unique_ptr<Poco::Net::HTTPRequestHandler> AppRequestHandlerFactory::route(
    const Poco::Net::HTTPServerRequest& request) {
    const std::string& method = request.getMethod();
    std::string failure;

    // 1. OPTIONS is answered for every path before any gate.
    if (method == "OPTIONS") return std::make_unique<OptionsHandler>();

    try {
        // 2. The percent-decoded path, without query and fragment, read as the connection's
        // head check read it.
        const std::string path = requestPath(request.getURI());

        // 3. Once the service stops, only reading requests are served.
        if (!isReadingMethod(method) && context_.isShuttingDown())
            return std::make_unique<ForbiddenHandler>("service is shutting down");

        // 4. State-changing API requests from other sites.
        if (!isReadingMethod(method) && startsWith(path, "/api/") && isCrossSite(request)) {
            if (auto line = crossSiteRefusals_.admit("refused cross-site " + safeLogText(method) + " " +
                                                     safeLogText(path)))
                logger_.warning(*line);
            return std::make_unique<ForbiddenHandler>("cross-site request refused");
        }

        // 5. Login gate: remote API requests need a session or the password header.
        GateDecision gate = loginGate(request, path, loginThrottleOf(context_));
        if (gate.refusal) return std::move(gate.refusal);
        const bool byPasswordHeader = gate.byPasswordHeader;

        // 6. The API route table.
        if (auto handler = routeApi(path, byPasswordHeader)) return handler;

        // 7. Any other API path has no route.
        if (startsWith(path, "/api/")) return nullptr;

        // 8. Static branch. A path that climbs is never served.
        if (path.find("..") != std::string::npos) return nullptr;
        return routeStatic(request, path);
    } catch (const Poco::Exception& e) {
        failure = "Routing failed for " + safeLogText(uriWithoutQuery(request.getURI())) + ": " +
                  safeLogText(e.displayText());
    } catch (const std::exception& e) {
        failure = "Routing failed for " + safeLogText(uriWithoutQuery(request.getURI())) + ": " +
                  safeLogText(e.what());
    } catch (...) {
        failure = "Unknown routing failure for " + safeLogText(uriWithoutQuery(request.getURI()));
    }
    if (auto line = routingFailures_.admit(failure)) logger_.error(*line);
    return nullptr;
}

std::unique_ptr<Poco::Net::HTTPRequestHandler> AppRequestHandlerFactory::routeStatic(
    const Poco::Net::HTTPServerRequest& request, const std::string& path) const {
    const std::optional<EmbeddedFile> index = findEmbeddedFile("/index.html");
    LoginThrottle& throttle = loginThrottleOf(context_);
    if ((path.empty() || path == "/") && index) return indexHandlerFor(request, *index, indexLogin(throttle));
    if (const auto file = findEmbeddedFile(path)) {
        if (path == "/index.html") return indexHandlerFor(request, *file, indexLogin(throttle));
        return std::make_unique<EmbeddedFileHandler>(*file);
    }
    if (const auto file = findEmbeddedFile(path + "/index.html"))
        return std::make_unique<EmbeddedFileHandler>(*file);
    // Single-page fallback: the UI's own routes are paths of the index page.
    if (index) return indexHandlerFor(request, *index, indexLogin(throttle));
    return nullptr;
}

std::unique_ptr<Poco::Net::HTTPRequestHandler> AppRequestHandlerFactory::routeApi(
    const std::string& path, bool byPasswordHeader) const {
    for (const ApiRoute& route : apiRoutes()) {
        if (route.row.matches(path)) return route.make(context_, path, byPasswordHeader);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Handlers

GuardedHandler::GuardedHandler(std::unique_ptr<Poco::Net::HTTPRequestHandler> handler, bool api)
    : handler_(std::move(handler)), api_(api) {}

void GuardedHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                   Poco::Net::HTTPServerResponse& real) {
    GuardedResponse response(request, real);
    addSecurityHeaders(response);
    if (api_) refreshSessionCookie(request, response);
    // What the handler throws is left to the HTTP server on purpose (500 or a closed
    // connection); the drain is then skipped because the connection ends anyway.
    try {
        handler_->handleRequest(request, response);
    } catch (const RequestBodyIncomplete&) {
        // Nothing was done with part of a body. Where the next request would begin is unknown,
        // so the connection ends; a client that is gone gets nothing.
        real.setKeepAlive(false);
        if (real.sent()) return;
        response.setKeepAlive(false);
        Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
        body->set("ok", false);
        body->set("error", "request body incomplete");
        sendJson(response, body, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    // Keep-alive turned off after the head went out still ends the connection.
    if (!response.getKeepAlive()) real.setKeepAlive(false);
    drainRequestBody(request, real);
}

void OptionsHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
    response.set("Allow", "GET, POST, OPTIONS");
    try {
        response.send().flush();
    } catch (const Poco::IOException&) {
    } catch (const Poco::TimeoutException&) {
    }
}

ForbiddenHandler::ForbiddenHandler(std::string text) : text_(std::move(text)) {}

void ForbiddenHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("ok", false);
    body->set("error", text_);
    sendJson(response, body, Poco::Net::HTTPResponse::HTTP_FORBIDDEN);
}

// ---------------------------------------------------------------------------------------------
// Guard parts and tests

void addSecurityHeaders(Poco::Net::HTTPServerResponse& response) {
    response.set("X-Frame-Options", "SAMEORIGIN");
    response.set("Content-Security-Policy", "frame-ancestors 'self'");
    response.set("X-Content-Type-Options", "nosniff");
}

void drainRequestBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    // A connection that closes needs no drain; its lingering close reads away what follows within
    // its own bounds, and a refused client cannot hold the worker with a slow body.
    if (!response.getKeepAlive()) return;
    const bool hasBody = request.getChunkedTransferEncoding() ||
                         (request.hasContentLength() && request.getContentLength64() > 0);
    if (!hasBody) return;
    try {
        std::istream& in = request.stream();
        // A body that readRequestBody left in part has no known end here.
        if (in.bad()) {
            response.setKeepAlive(false);
            return;
        }
        const auto saved = in.exceptions();
        in.exceptions(std::ios::badbit);  // let the reader's failure reach us instead of a bad bit
        std::size_t count = 0;
        char piece[4096];
        while (in.good()) {
            in.read(piece, sizeof piece);
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            count += got;
            if (count > kMaxDrain) {
                // Reading a huge body to its end would hold the worker; close the connection instead.
                response.setKeepAlive(false);
                break;
            }
        }
        in.exceptions(saved);
    } catch (const std::exception&) {
        response.setKeepAlive(false);
    }
}

bool isCrossSite(const Poco::Net::HTTPServerRequest& request) {
    try {
        const std::string fetchSite = Poco::toLower(request.get("Sec-Fetch-Site", ""));
        if (fetchSite == "cross-site" || fetchSite == "same-site") return true;

        const std::string origin = request.get("Origin", "");
        if (origin.empty()) return false;
        if (origin == "null") return true;

        const Poco::URI originUri(origin);
        std::string originHost = Poco::toLower(originUri.getHost());
        if (startsWith(originHost, "[") && originHost.size() >= 2)
            originHost = originHost.substr(1, originHost.size() - 2);

        const std::string host = Poco::toLower(request.get("Host"));  // throws when there is none
        if (host == Poco::toLower(originUri.getAuthority())) return false;

        if (normaliseHost(host) == originHost &&
            Poco::URI(originUri.getScheme() + "://" + host).getPort() == originUri.getPort())
            return false;
        return true;
    } catch (const std::exception&) {
        // Library exceptions are standard ones too: an Origin that is no URI, no Host, a Host
        // that forms no URI. Refuse in doubt.
        return true;
    }
}

std::string uriWithoutQuery(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

std::string requestPath(std::string_view target) {
    return Poco::URI(std::string(target)).getPath();
}

std::vector<ApiRouteRow> apiRouteRows() {
    std::vector<ApiRouteRow> rows;
    for (const ApiRoute& route : apiRoutes())
        rows.push_back(route.row);
    return rows;
}

bool isStreamPath(std::string_view path) {
    for (const ApiRoute& route : apiRoutes())
        if (route.row.matches(path)) return route.row.serves == ApiRouteRow::Serves::Stream;
    return false;
}

}  // namespace lumastra
