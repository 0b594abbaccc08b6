#pragma once

// What every JSON API handler shares: the handle record it is made with, the method test, body
// keys read with their defaults, and the warning for an exception caught around a component call.

#include "web/ServiceContext.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace lumastra {

// A handler that works on the service's shared handles; the router makes one per request with a
// copy of its record.
class ContextHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ContextHandler(ServiceContext context) : context_(std::move(context)) {}

protected:
    const ServiceContext context_;
};

// The logger of the router, which the API handlers write through as well.
Poco::Logger& apiLogger();

// True when the request's method is exactly `method`; otherwise answers 405 with an empty body and
// gives false, and the handler does nothing more.
bool acceptMethod(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  std::string_view method);

// An optional body key converted by the JSON library's own rules (a number for a text key gives
// its decimal text, a text of digits for a number key gives the number). Absent, null or not
// convertible: the fallback, without a message.
std::string bodyText(const Poco::JSON::Object::Ptr& body, const std::string& key,
                     const std::string& fallback);
int32_t bodyInt(const Poco::JSON::Object::Ptr& body, const std::string& key, int32_t fallback);

// The warning for an exception caught around `operation`: "<operation> Poco exception: <display
// text>" for the library's exceptions, "<operation> exception: <message>" for standard ones.
void warnCaught(std::string_view operation, const Poco::Exception& e);
void warnCaught(std::string_view operation, const std::exception& e);

// Runs `call` and gives its result. An exception of the library and, with standardToo, a standard
// one is logged by warnCaught, its text goes to *error when given, and the result is false; any
// other exception passes.
bool runCaught(std::string_view operation, bool standardToo, std::string* error,
               const std::function<bool()>& call);

// A new JSON object for a reply; its members are written in ascending byte order of their keys.
Poco::JSON::Object::Ptr jsonObject();

}  // namespace lumastra
