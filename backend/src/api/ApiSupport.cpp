#include "api/ApiSupport.h"

#include "core/Logging.h"
#include "web/HttpReplies.h"

namespace lumastra {

namespace {

// The key's value when it is present and not null.
bool present(const Poco::JSON::Object::Ptr& body, const std::string& key, Poco::Dynamic::Var& value) {
    if (!body || !body->has(key)) return false;
    value = body->get(key);
    return !value.isEmpty();
}

}  // namespace

Poco::Logger& apiLogger() {
    return Poco::Logger::get("AppRequestHandlerFactory");
}

bool acceptMethod(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                  std::string_view method) {
    if (request.getMethod() == method) return true;
    sendMethodNotAllowed(response);
    return false;
}

std::string bodyText(const Poco::JSON::Object::Ptr& body, const std::string& key,
                     const std::string& fallback) {
    Poco::Dynamic::Var value;
    if (!present(body, key, value)) return fallback;
    try {
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

int32_t bodyInt(const Poco::JSON::Object::Ptr& body, const std::string& key, int32_t fallback) {
    Poco::Dynamic::Var value;
    if (!present(body, key, value)) return fallback;
    try {
        return value.convert<Poco::Int32>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

void warnCaught(std::string_view operation, const Poco::Exception& e) {
    apiLogger().warning(std::string(operation) + " Poco exception: " + safeLogText(e.displayText()));
}

void warnCaught(std::string_view operation, const std::exception& e) {
    apiLogger().warning(std::string(operation) + " exception: " + safeLogText(e.what()));
}

Poco::JSON::Object::Ptr jsonObject() {
    // The library's default mode keeps the members sorted by key.
    return new Poco::JSON::Object;
}

}  // namespace lumastra
