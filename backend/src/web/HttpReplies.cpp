#include "web/HttpReplies.h"
#include "core/JsonParse.h"

#include "core/Logging.h"
#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>
#include <sstream>

namespace lumastra {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("AppRequestHandlerFactory");
}

// Makes the body stream throw what its reader throws (a stream swallows it otherwise and only
// sets its bad bit), and restores the stream's own setting afterwards.
class RethrowingStream {
public:
    explicit RethrowingStream(std::istream& in) : in_(in), saved_(in.exceptions()) {
        in_.exceptions(std::ios::badbit);
    }
    ~RethrowingStream() {
        try {
            in_.exceptions(saved_);
        } catch (...) {
            // The stream is bad already; nothing reads it after this.
        }
    }
    RethrowingStream(const RethrowingStream&) = delete;
    RethrowingStream& operator=(const RethrowingStream&) = delete;

private:
    std::istream& in_;
    std::ios::iostate saved_;
};

bool hasBody(const Poco::Net::HTTPServerRequest& request) {
    return request.getChunkedTransferEncoding() || request.hasContentLength();
}

}  // namespace

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::JSON::Object::Ptr& object, int status) {
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType("application/json; charset=utf-8");
    response.set("Cache-Control", "no-cache");
    std::ostringstream text;
    object->stringify(text, 0);
    const std::string body = text.str();
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    try {
        response.send().write(body.data(), static_cast<std::streamsize>(body.size())).flush();
    } catch (const Poco::IOException&) {
        // The client went away; there is nobody to tell.
    } catch (const Poco::TimeoutException&) {
    }
}

void sendMethodNotAllowed(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    response.setContentLength(0);
    try {
        response.send().flush();
    } catch (const Poco::IOException&) {
    } catch (const Poco::TimeoutException&) {
    }
}

std::string readRequestBody(Poco::Net::HTTPServerRequest& request) {
    if (request.hasContentLength() &&
        request.getContentLength64() > static_cast<Poco::Int64>(kMaxRequestBody)) {
        log().warning("request body too large, ignored");
        return {};
    }
    if (!hasBody(request)) return {};

    std::string text;
    try {
        std::istream& in = request.stream();
        RethrowingStream rethrow(in);
        char piece[8192];
        while (in.good()) {
            in.read(piece, sizeof piece);
            const auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) break;
            if (text.size() + got > kMaxRequestBody) {
                log().warning("request body too large, ignored");
                return {};
            }
            text.append(piece, got);
        }
    } catch (const Poco::Exception& e) {
        log().warning("readRequestBody Poco exception: " + safeLogText(e.displayText()));
    } catch (const std::exception& e) {
        log().warning(std::string("readRequestBody std exception: ") + safeLogText(e.what()));
    }
    return text;
}

Poco::JSON::Object::Ptr parseBody(Poco::Net::HTTPServerRequest& request) {
    const std::string text = readRequestBody(request);
    if (text.empty()) return {};
    try {
        // An array or a scalar on top is refused, in words.
        return parseJsonObject(text);
    } catch (const Poco::Exception& e) {
        log().warning("parseBody Poco exception: " + safeLogText(e.displayText()));
    } catch (const std::exception& e) {
        log().warning(std::string("parseBody std exception: ") + safeLogText(e.what()));
    } catch (...) {
        log().warning("parseBody unknown exception");
    }
    return {};
}

std::string clientIp(const Poco::Net::HTTPServerRequest& request) {
    try {
        return stripMappedIpv4(request.clientAddress().host().toString());
    } catch (const Poco::Exception&) {
        return "?";
    }
}

bool isLocalClient(const Poco::Net::HTTPServerRequest& request, const std::string& ip) {
    try {
        if (request.clientAddress().host().isLoopback()) return true;
    } catch (const Poco::Exception&) {
        return false;
    }
    if (ip == "?") return false;
    return isThisComputer(ip);
}

std::string normaliseHost(std::string_view host) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = host.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    host = host.substr(first, host.find_last_not_of(blanks) - first + 1);

    if (host.front() == '[') {
        const auto close = host.find(']', 1);
        return std::string(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
    }
    std::string bare(host);
    if (std::count(bare.begin(), bare.end(), ':') == 1) bare.erase(bare.find(':'));
    std::transform(bare.begin(), bare.end(), bare.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return bare;
}

}  // namespace lumastra
