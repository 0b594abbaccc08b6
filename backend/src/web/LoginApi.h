#pragma once

// The login API: "/api/me" (how this client must log in), "/api/login" (the password for a
// session cookie), "/api/logout" and "/api/password" (set or clear the UI password).

#include "web/UiAuth.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

namespace lumastra {

// Any method: {"authed","defaultPassword","local","loginRequired","needsPassword"}.
class ApiMeHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiMeHandler(LoginThrottle& throttle = processLoginThrottle()) : throttle_(throttle) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    LoginThrottle& throttle_;
};

// POST {"password": text}: a session cookie for the right password.
class ApiLoginHandler : public Poco::Net::HTTPRequestHandler {
public:
    // The attempts go through the service's own throttle unless a test brings its own.
    explicit ApiLoginHandler(LoginThrottle& throttle = processLoginThrottle()) : throttle_(throttle) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    LoginThrottle& throttle_;
};

// POST: ends the request's session and tells the browser to forget its cookie.
class ApiLogoutHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};

// POST {"password": text}: sets the UI password (empty text clears it), which ends every session.
class ApiPasswordHandler : public Poco::Net::HTTPRequestHandler {
public:
    // byPasswordHeader: the login gate let this request through on the password header.
    explicit ApiPasswordHandler(bool byPasswordHeader) : byPasswordHeader_(byPasswordHeader) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    bool byPasswordHeader_;
};

}  // namespace lumastra
