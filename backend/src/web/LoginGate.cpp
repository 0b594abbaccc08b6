/*
 * Decides whether an API request may pass and writes the refusals that go with it. loginGate lets
 * exempt paths and authorised clients through, then falls back on tokenAccess, which tries the
 * password header against the throttle. The throttle's result is translated into a TokenAccess,
 * and that into either a pass or a handler that sends the refusal later. The login API uses the
 * same reply functions, so a client sees one form of refusal.
 */
#include "web/LoginGate.h"

#include "web/HttpReplies.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>

#include <chrono>
#include <thread>

namespace lumastra {

namespace {

// Together at most 20 * 50 ms = 1 s of sleeping, during which the calling thread is held.
constexpr int kBusyWaits = 20;
constexpr std::chrono::milliseconds kBusyWait{50};

// The token is copied for Ok and the seconds for LockedOut; in the other cases both keep their
// defaults.
TokenAccess fromLoginResult(const LoginResult& result) {
    TokenAccess access;
    switch (result.status) {
        case LoginResult::Ok:
            access.status = TokenAccess::Granted;
            access.sessionToken = result.token;
            break;
        case LoginResult::LockedOut:
            access.status = TokenAccess::Locked;
            access.retryAfter = result.retryAfter;
            break;
        case LoginResult::Busy:
            access.status = TokenAccess::Busy;
            break;
        case LoginResult::NoSession:
            access.status = TokenAccess::SessionFailed;
            break;
        case LoginResult::WrongPassword:
            access.status = TokenAccess::Wrong;
            break;
    }
    return access;
}

}  // namespace

TokenAccess tokenAccess(const Poco::Net::HTTPServerRequest& request, bool createSession) {
    return tokenAccess(request, createSession, processLoginThrottle());
}

TokenAccess tokenAccess(const Poco::Net::HTTPServerRequest& request, bool createSession,
                        LoginThrottle& throttle) {
    const std::string header = request.get(std::string(kPasswordHeader), "");
    if (header.empty() || !passwordSet()) return {};
    const std::string ip = clientIp(request);
    // Returns a copy of the header, which lives in this function and so outlasts each attempt
    // below.
    const auto source = [&header] { return header; };
    LoginResult result = throttle.attempt(ip, source, " (X-Custom-Auth-Token header)", createSession);
    // Busy alone is tried again, as the other results are final. After the first attempt and 20
    // more, a result that is still Busy goes to the caller.
    for (int waits = 0; result.status == LoginResult::Busy && waits < kBusyWaits; ++waits) {
        std::this_thread::sleep_for(kBusyWait);
        result = throttle.attempt(ip, source, " (X-Custom-Auth-Token header)", createSession);
    }
    return fromLoginResult(result);
}

LoginThrottle& loginThrottleOf(const ServiceContext& context) {
    return context.loginThrottle ? *context.loginThrottle : processLoginThrottle();
}

GateDecision loginGate(const Poco::Net::HTTPServerRequest& request, const std::string& path,
                       LoginThrottle& throttle) {
    GateDecision decision;
    // rfind from position 0 can match at the start only, so this is a prefix test: "/api/x" is
    // gated, "/apix" is not.
    if (path.rfind("/api/", 0) != 0) return decision;
    // A client without a login must reach these two to learn its state and to log in. "/api/login"
    // with another method is gated like the rest.
    if (path == "/api/me" || (path == "/api/login" && request.getMethod() == "POST")) return decision;
    // Before the header check, so authorised clients add nothing to the throttle's counts.
    if (isAuthorised(request)) return decision;

    // No session is made here; a client that uses the header is checked again on its next request.
    const TokenAccess access = tokenAccess(request, false, throttle);
    switch (access.status) {
        case TokenAccess::Granted:
            decision.byPasswordHeader = true;
            break;
        case TokenAccess::Locked:
            decision.refusal = std::make_unique<TooManyLoginsHandler>(access.retryAfter);
            break;
        case TokenAccess::Busy:
            decision.refusal = std::make_unique<TooManyLoginsHandler>(0);
            break;
        // A missing and a wrong password get the same reply, which depends on needsPassword alone.
        case TokenAccess::None:
        case TokenAccess::Wrong:
        case TokenAccess::SessionFailed:
            decision.refusal = std::make_unique<UnauthorizedHandler>(needsPassword(request));
            break;
    }
    // A null refusal means that the request passes.
    return decision;
}

void sendLoginRefusal(Poco::Net::HTTPServerResponse& response, int status, const std::string& error) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("ok", false);
    body->set("error", error);
    sendJson(response, body, status);
}

void sendTooManyLogins(Poco::Net::HTTPServerResponse& response, int32_t retryAfter) {
    // The header is set before the reply is sent, since headers cannot be added afterwards. A
    // retryAfter of 30 gives "Retry-After: 30" and the same number in the text.
    if (retryAfter > 0) {
        response.set("Retry-After", std::to_string(retryAfter));
        sendLoginRefusal(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                         "too many wrong passwords, wait " + std::to_string(retryAfter) + " s");
    } else {
        response.set("Retry-After", "2");
        sendLoginRefusal(response, Poco::Net::HTTPResponse::HTTP_TOO_MANY_REQUESTS,
                         "too many login attempts, try again");
    }
}

void UnauthorizedHandler::handleRequest(Poco::Net::HTTPServerRequest&,
                                        Poco::Net::HTTPServerResponse& response) {
    if (needsPassword_)
        sendLoginRefusal(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                         "Set a password for LAN/WAN login");
    else
        sendLoginRefusal(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "login required");
}

void TooManyLoginsHandler::handleRequest(Poco::Net::HTTPServerRequest&,
                                         Poco::Net::HTTPServerResponse& response) {
    sendTooManyLogins(response, retryAfter_);
}

}  // namespace lumastra
