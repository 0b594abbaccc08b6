#pragma once

// The login gate in front of the JSON API: requests from this computer pass, remote ones need a
// valid session cookie or the UI password in the header "X-Custom-Auth-Token"; everything else
// gets a JSON refusal (401, 403 while no password is set, 429 while locked out or busy).

#include "web/ServiceContext.h"
#include "web/UiAuth.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <memory>
#include <string>

namespace lumastra {

inline constexpr std::string_view kPasswordHeader = "X-Custom-Auth-Token";

// What the password header of a request gave.
struct TokenAccess {
    enum Status : int32_t { None = 0, Granted = 1, Wrong = 2, Locked = 3, Busy = 4, SessionFailed = 5 };
    Status status = None;
    int32_t retryAfter = 0;    // Locked: seconds until the lock-out ends
    std::string sessionToken;  // Granted with a session asked for: the new session's token
};

// The password header of the request, checked like a login from the request's client address
// (counted and locked out alike). None when the header is absent or empty or no password is set:
// then nothing is counted. While the slow checks are all busy it waits up to 20 times 50 ms.
// With createSession a granted header also makes a login session (Granted with its token, or
// SessionFailed); its cookie is for the caller to send (buildSessionCookie).
// Used by the gate, by "/api/me" and by the index page for clients that embed the UI.
TokenAccess tokenAccess(const Poco::Net::HTTPServerRequest& request, bool createSession);
// The same against a throttle of the caller's.
TokenAccess tokenAccess(const Poco::Net::HTTPServerRequest& request, bool createSession,
                        LoginThrottle& throttle);

// The gate's decision for one request: a refusal handler, or pass (noting whether the password
// header let it through, which only the password API is told).
struct GateDecision {
    std::unique_ptr<Poco::Net::HTTPRequestHandler> refusal;
    bool byPasswordHeader = false;
};
// For a decoded path under "/api/", except "/api/me" (any method) and POST "/api/login"; any
// other request passes untouched.
GateDecision loginGate(const Poco::Net::HTTPServerRequest& request, const std::string& path,
                       LoginThrottle& throttle);

// The throttle the context names, else the service's own.
LoginThrottle& loginThrottleOf(const ServiceContext& context);

// 403 "Set a password for LAN/WAN login" when needsPassword, else 401 "login required".
class UnauthorizedHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit UnauthorizedHandler(bool needsPassword) : needsPassword_(needsPassword) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    bool needsPassword_;
};

// 429 with "Retry-After": the seconds of a lock-out, or 2 with retryAfter 0 (busy).
class TooManyLoginsHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit TooManyLoginsHandler(int32_t retryAfter) : retryAfter_(retryAfter) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    int32_t retryAfter_;
};

// The refusal replies, shared by the gate and the login API.
void sendLoginRefusal(Poco::Net::HTTPServerResponse& response, int status, const std::string& error);
void sendTooManyLogins(Poco::Net::HTTPServerResponse& response, int32_t retryAfter);

}  // namespace lumastra
