/*
 * Answers the four login endpoints with JSON. Handlers that take a password read it through
 * passwordMember, and login attempts run through a LoginThrottle, whose result picks the reply.
 * Refusals use the reply functions of the login gate, so both sides answer alike. A new session's
 * token leaves in the Set-Cookie header and not in the JSON body.
 */
#include "web/LoginApi.h"

#include "web/HttpReplies.h"
#include "web/LoginGate.h"
#include "web/UiAuth.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>

namespace lumastra {

namespace {

using Poco::Net::HTTPResponse;

// The member "password" as text: empty when the body is no object, the member is missing or null,
// or its value has no text form; numbers and booleans give their text.
std::string passwordMember(const Poco::JSON::Object::Ptr& body) {
    if (!body || !body->has("password")) return {};
    // Conversion throws for a value without a text form, such as a nested object; it then counts
    // as empty text. The number 1234 gives "1234".
    try {
        const Poco::Dynamic::Var value = body->get("password");
        if (value.isEmpty()) return {};
        return value.convert<std::string>();
    } catch (const std::exception&) {
        return {};
    }
}

void sendOk(Poco::Net::HTTPServerResponse& response) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("ok", true);
    sendJson(response, body, HTTPResponse::HTTP_OK);
}

}  // namespace

void ApiMeHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                 Poco::Net::HTTPServerResponse& response) {
    // The session or local check comes first, so a client that passes it does not spend a counted
    // attempt on its password header.
    bool authed = isAuthorised(request);
    // false: asking for the state must not create a session as a side effect.
    if (!authed) authed = tokenAccess(request, false, throttle_).status == TokenAccess::Granted;
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("authed", authed);
    body->set("defaultPassword", false);
    body->set("local", isLocalRequest(request));
    body->set("loginRequired", passwordSet());
    body->set("needsPassword", needsPassword(request));
    // The status is 200 even for a client that is not logged in; it reads its state from "authed".
    sendJson(response, body, HTTPResponse::HTTP_OK);
}

void ApiLoginHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                    Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") return sendMethodNotAllowed(response);
    // A remote client has nothing to log in with while no password is set, so it is told so before
    // the body is read or an attempt is counted.
    if (needsPassword(request))
        return sendLoginRefusal(response, HTTPResponse::HTTP_FORBIDDEN, "Set a password for LAN/WAN login");

    // The password is passed as a function, so the body is parsed when the throttle calls it and
    // not before. It refers to the request and is valid during this call alone. An incomplete body
    // throws RequestBodyIncomplete out of it.
    const LoginResult result = throttle_.attempt(
        clientIp(request), [&request] { return passwordMember(parseBody(request)); }, "", true);
    switch (result.status) {
        case LoginResult::Ok:
            response.set("Set-Cookie", buildSessionCookie(result.token, kSessionCookieMaxAge));
            return sendOk(response);
        case LoginResult::LockedOut:
            return sendTooManyLogins(response, result.retryAfter);
        case LoginResult::Busy:
            return sendTooManyLogins(response, 0);
        case LoginResult::WrongPassword:
            return sendLoginRefusal(response, HTTPResponse::HTTP_UNAUTHORIZED, "wrong password");
        case LoginResult::NoSession:
            return sendLoginRefusal(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                    "could not create session");
    }
}

void ApiLogoutHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") return sendMethodNotAllowed(response);
    const std::string token = readSessionCookie(request);
    // Without a cookie there is no session to end, but the reply is the same, so logging out twice
    // succeeds both times.
    if (!token.empty()) dropSession(token);
    // A Max-Age of 0 makes the browser delete the cookie.
    response.set("Set-Cookie", buildSessionCookie("", 0));
    sendOk(response);
}

void ApiPasswordHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") return sendMethodNotAllowed(response);
    if (!byPasswordHeader_ && !isAuthorised(request))
        return sendLoginRefusal(response, HTTPResponse::HTTP_UNAUTHORIZED, "Unauthorized");

    const Poco::JSON::Object::Ptr body = parseBody(request);
    // passwordMember gives empty text for a missing member too, and empty text clears the
    // password. This check keeps a body such as {} from doing that.
    if (!body || !body->has("password"))
        return sendLoginRefusal(response, HTTPResponse::HTTP_BAD_REQUEST,
                                "password required (empty string clears it)");
    const std::string password = passwordMember(body);
    // Empty text skips the policy because it means clearing, not a password that is too short.
    if (!password.empty() && !meetsPasswordPolicy(password))
        return sendLoginRefusal(response, HTTPResponse::HTTP_BAD_REQUEST, std::string(kPasswordPolicyText));

    if (!setPassword(password))
        return sendLoginRefusal(response, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR,
                                "Failed to persist password");
    Poco::JSON::Object::Ptr reply = new Poco::JSON::Object;
    reply->set("ok", true);
    // Asked after the change, so it is false once the password has been cleared.
    reply->set("loginRequired", passwordSet());
    sendJson(response, reply, HTTPResponse::HTTP_OK);
}

}  // namespace lumastra
