/*
 * Gives the JSON handlers lenient reads of body keys and one guarded way to call a component, with
 * failures logged through a shared logger.
 */
#include "api/ApiSupport.h"

#include "core/Logging.h"
#include "web/HttpReplies.h"

namespace lumastra {

namespace {

// The key's value converted to T, or the fallback when it is absent, null or not convertible.
template <class T>
T bodyValue(const Poco::JSON::Object::Ptr& body, const std::string& key, const T& fallback) {
    // A null body counts as one without the key.
    if (!body || !body->has(key)) return fallback;
    const Poco::Dynamic::Var value = body->get(key);
    if (value.isEmpty()) return fallback;
    try {
        // The conversion checks the range: for Int32, 3000000000 throws and gives the fallback,
        // not a cut-off number.
        return value.convert<T>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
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
    return bodyValue<std::string>(body, key, fallback);
}

int32_t bodyInt(const Poco::JSON::Object::Ptr& body, const std::string& key, int32_t fallback) {
    return bodyValue<Poco::Int32>(body, key, fallback);
}

bool runCaught(std::string_view operation, bool standardToo, std::string* error,
               const std::function<bool()>& call) {
    try {
        // A false from the call itself leaves *error untouched, unlike a caught exception.
        return call();
    } catch (const Poco::Exception& e) {
        // Poco::Exception derives from std::exception, so this handler must stay first, or
        // standardToo would decide for both.
        warnCaught(operation, e);
        if (error) *error = e.displayText();
    } catch (const std::exception& e) {
        if (!standardToo) throw;
        warnCaught(operation, e);
        if (error) *error = e.what();
    }
    return false;
}

void warnCaught(std::string_view operation, const Poco::Exception& e) {
    // Only the exception's text passes through safeLogText; the operation is logged as given.
    apiLogger().warning(std::string(operation) + " Poco exception: " + safeLogText(e.displayText()));
}

// The static type picks the overload: a Poco exception passed as std::exception would log only its
// kind, since what() omits the message.
void warnCaught(std::string_view operation, const std::exception& e) {
    apiLogger().warning(std::string(operation) + " exception: " + safeLogText(e.what()));
}

Poco::JSON::Object::Ptr jsonObject() {
    // The library's default mode keeps the members sorted by key.
    return new Poco::JSON::Object;
}

}  // namespace lumastra
