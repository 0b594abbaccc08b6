#pragma once

// Reading a request and answering it, shared by every handler of the web front end and the JSON
// API, so that all JSON replies look alike and every request body obeys the same limit.
// Failures are logged as warnings through the logger "AppRequestHandlerFactory".

#include "core/LogThrottle.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

// The largest request body that is accepted, inclusive.
inline constexpr std::size_t kMaxRequestBody = 1048576;

// One JSON reply: the status with its standard reason phrase, "application/json; charset=utf-8",
// "Cache-Control: no-cache", the object as compact JSON with an exact Content-Length. A client that
// went away while it is sent is ignored.
void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::JSON::Object::Ptr& object, int status);
// The same reply for JSON text that the caller wrote itself.
void sendJsonText(Poco::Net::HTTPServerResponse& response, const std::string& body, int status);

// 405 with an empty body.
void sendMethodNotAllowed(Poco::Net::HTTPServerResponse& response);

// A request body that did not arrive whole: the connection ended before its Content-Length or its
// last chunk, or the read failed or timed out. Thrown by readRequestBody and parseBody past every
// handler's own catch (it is neither a library nor a standard exception), so that no handler acts
// on part of a body; the router's guard answers it with 400 and closes the connection.
struct RequestBodyIncomplete {};

// The warnings of readRequestBody and parseBody, which any client can cause as often as it likes:
// at most one line per 10 s for the whole process, the next one with the count held back.
LogThrottle& requestBodyWarnings();

// The request body as received, or empty text when there is none or when it is larger than
// kMaxRequestBody (logged). A body that announces neither a length nor chunking counts as empty:
// it would otherwise hold the worker until the client closes or the connection times out.
// A body that does not arrive whole throws RequestBodyIncomplete (logged).
std::string readRequestBody(Poco::Net::HTTPServerRequest& request,
                            LogThrottle& warnings = requestBodyWarnings());

// The body as a JSON object; none (an empty handle) for an empty body and, logged, for text that
// is not JSON or whose top value is not an object. An incomplete body throws as readRequestBody.
Poco::JSON::Object::Ptr parseBody(Poco::Net::HTTPServerRequest& request,
                                  LogThrottle& warnings = requestBodyWarnings());

// The peer's address as text (an IPv4-mapped IPv6 address as its IPv4 text), or "?".
std::string clientIp(const Poco::Net::HTTPServerRequest& request);

// True when the peer runs on this computer: a loopback peer, or one whose address is one of this
// computer's own (isThisComputer).
bool isLocalClient(const Poco::Net::HTTPServerRequest& request);

// A "Host" value reduced to its bare host name: trimmed, without port, an IPv6 literal without its
// brackets; ASCII letters lowered except inside brackets.
std::string normaliseHost(std::string_view host);

}  // namespace lumastra
