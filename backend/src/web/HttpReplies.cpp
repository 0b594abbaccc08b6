/*
 * Helpers that HTTP handlers share: sending small replies, reading and parsing a request body, and
 * judging the client's address and host name. A body is read through one byte-source interface,
 * whether it comes from the server's connection or from an in-memory stream, and is collected
 * under a size limit before it is parsed. Body problems are logged through a throttle that the
 * caller passes in. A body cut short ends in an exception, while an absent or oversized one yields
 * an empty result.
 */
#include "web/HttpReplies.h"
#include "core/JsonParse.h"

#include "core/HttpBodyReader.h"
#include "core/Logging.h"
#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>
#include <memory>
#include <sstream>

namespace lumastra {

namespace {

Poco::Logger& log() {
    return Poco::Logger::get("AppRequestHandlerFactory");
}

// HTTPSession's byte readers are protected; a pointer to them formed through a class derived from
// it is an ordinary member pointer, usable on the server's own session.
struct SessionAccess : Poco::Net::HTTPSession {
    static int (Poco::Net::HTTPSession::*nextByte())() { return &SessionAccess::get; }
    static int (Poco::Net::HTTPSession::*readSome())(char*, std::streamsize) { return &SessionAccess::read; }
};

// The bytes of the connection that a request arrived on.
class SessionBytes final : public RawBytes {
public:
    explicit SessionBytes(Poco::Net::HTTPSession& session) : session_(session) {}
    int nextByte() override { return (session_.*SessionAccess::nextByte())(); }
    int readSome(char* buffer, std::streamsize max) override {
        return (session_.*SessionAccess::readSome())(buffer, max);
    }

private:
    Poco::Net::HTTPSession& session_;
};

// A request that is not the server's own (one made in memory) hands out its body as its stream.
class StreamBytes final : public RawBytes {
public:
    // The stream must outlive this object, which keeps only a reference.
    explicit StreamBytes(std::istream& in) : in_(in) {}
    int nextByte() override { return in_.get(); }
    int readSome(char* buffer, std::streamsize max) override {
        in_.read(buffer, max);
        // At the stream's end the count is short or 0, so the end shows as a count and not as an
        // error.
        return static_cast<int>(in_.gcount());
    }

private:
    std::istream& in_;
};

// With neither header there is no body to wait for; reading the connection anyway could block
// until the client sends something else.
bool hasBody(const Poco::Net::HTTPServerRequest& request) {
    return request.getChunkedTransferEncoding() || request.hasContentLength();
}

}  // namespace

void sendJson(Poco::Net::HTTPServerResponse& response, const Poco::JSON::Object::Ptr& object, int status) {
    std::ostringstream text;
    object->stringify(text, 0);
    sendJsonText(response, text.str(), status);
}

void sendJsonText(Poco::Net::HTTPServerResponse& response, const std::string& body, int status) {
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentType("application/json; charset=utf-8");
    response.set("Cache-Control", "no-cache");
    // The length has to be set before send(), which writes the head.
    response.setContentLength64(static_cast<Poco::Int64>(body.size()));
    try {
        response.send().write(body.data(), static_cast<std::streamsize>(body.size())).flush();
    } catch (const Poco::IOException&) {
        // The client went away; there is nobody to tell.
    } catch (const Poco::TimeoutException&) {
    }
}

// The explicit zero length tells the client that no body follows, so it does not wait for one.
void sendMethodNotAllowed(Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED);
    response.setContentLength(0);
    try {
        response.send().flush();
    } catch (const Poco::IOException&) {
    } catch (const Poco::TimeoutException&) {
    }
}

// One throttle for the whole process, made on first use; that initialisation is thread-safe.
LogThrottle& requestBodyWarnings() {
    static LogThrottle throttle;
    return throttle;
}

// Returns the whole body, or an empty string when there is none or it is over the limit, so a
// caller cannot tell these apart by the result. Throws RequestBodyIncomplete when the body ends
// early or reading fails, so that a partial body is never returned.
std::string readRequestBody(Poco::Net::HTTPServerRequest& request, LogThrottle& warnings) {
    const auto warn = [&](const std::string& text) {
        if (auto line = warnings.admit(text)) log().warning(*line);
    };
    // A declared length over the limit is refused before a byte is read. A chunked body declares
    // none, so the loop below counts what arrives.
    if (request.hasContentLength() &&
        request.getContentLength64() > static_cast<Poco::Int64>(kMaxRequestBody)) {
        warn("request body too large, ignored");
        return {};
    }
    if (!hasBody(request)) return {};

    // The body is read from the connection itself: the library's body streams take a connection
    // that ends early for the body's end. Its stream is then told the body is read, so that the
    // guard's drain finds nothing left.
    auto* served = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    std::unique_ptr<RawBytes> raw;
    BodyFraming framing;
    if (served) {
        raw = std::make_unique<SessionBytes>(served->session());
        // Chunk framing is decoded only on the server's own connection; an in-memory stream is
        // read as plain bytes.
        framing.chunked = request.getChunkedTransferEncoding();
        framing.readTrailers = true;
    } else {
        raw = std::make_unique<StreamBytes>(request.stream());
    }
    // Chunked encoding takes precedence over a declared length. The length then stays unset, and
    // the comparison after the loop is skipped.
    if (!framing.chunked && request.hasContentLength())
        framing.length = static_cast<uint64_t>(request.getContentLength64());

    std::string text;
    try {
        HttpBodyReader reader(*raw, framing);
        char piece[8192];
        for (;;) {
            const std::size_t got = reader.next(piece, sizeof piece);
            if (got == 0) break;
            // Tested before appending, so the text never grows past the limit; a body of exactly
            // the limit still passes.
            if (text.size() + got > kMaxRequestBody) {
                warn("request body too large, ignored");
                // The rest stays unread, and the library's stream cannot tell where it ends: the
                // guard's drain closes the connection instead.
                if (served) request.stream().setstate(std::ios::badbit);
                return {};
            }
            text.append(piece, got);
        }
        // Catches a source that simply ends early without an exception: with 100 bytes declared
        // and 60 received, the request is refused.
        if (framing.length && text.size() < *framing.length) {
            warn("request body incomplete: received " + std::to_string(text.size()) + " of " +
                 std::to_string(*framing.length) + " bytes");
            throw RequestBodyIncomplete{};
        }
    } catch (const BodyCutShort&) {
        warn("request body incomplete: " + cutShortText(text.size()));
        throw RequestBodyIncomplete{};
    } catch (const Poco::Exception& e) {
        warn("readRequestBody Poco exception: " + safeLogText(e.displayText()));
        throw RequestBodyIncomplete{};
    } catch (const std::exception& e) {
        warn(std::string("readRequestBody std exception: ") + safeLogText(e.what()));
        throw RequestBodyIncomplete{};
    }
    if (served) request.stream().setstate(std::ios::eofbit);
    return text;
}

// Returns a null pointer for an empty body and for text that is not a JSON object, so callers must
// test it before use. The body is read outside the try block on purpose: RequestBodyIncomplete has
// to reach the caller and not be turned into a null result by the catch-all.
Poco::JSON::Object::Ptr parseBody(Poco::Net::HTTPServerRequest& request, LogThrottle& warnings) {
    const std::string text = readRequestBody(request, warnings);
    if (text.empty()) return {};
    std::string failure;
    try {
        // An array or a scalar on top is refused, in words.
        return parseJsonObject(text);
    } catch (const Poco::Exception& e) {
        failure = "parseBody Poco exception: " + safeLogText(e.displayText());
    } catch (const std::exception& e) {
        failure = std::string("parseBody std exception: ") + safeLogText(e.what());
    } catch (...) {
        failure = "parseBody unknown exception";
    }
    if (auto line = warnings.admit(failure)) log().warning(*line);
    return {};
}

std::string clientIp(const Poco::Net::HTTPServerRequest& request) {
    try {
        return stripMappedIpv4(request.clientAddress().host().toString());
    } catch (const Poco::Exception&) {
        return "?";
    }
}

// When the address cannot be determined the client counts as remote, so a failure never grants
// what is reserved for local clients.
bool isLocalClient(const Poco::Net::HTTPServerRequest& request) {
    try {
        return isThisComputer(request.clientAddress().host());
    } catch (const Poco::Exception&) {
        return false;
    }
}

// Reduces a host value to the bare name for comparison: " Example.COM:8080 " becomes
// "example.com", "[::1]:8080" becomes "::1", and blank input gives an empty string.
std::string normaliseHost(std::string_view host) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const auto first = host.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    host = host.substr(first, host.find_last_not_of(blanks) - first + 1);

    if (host.front() == '[') {
        const auto close = host.find(']', 1);
        // Without a closing bracket, everything after the opening one is taken.
        return std::string(close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1));
    }
    std::string bare(host);
    // Only a single colon marks a port. An unbracketed IPv6 address such as "::1" has at least two
    // and must stay whole.
    if (std::count(bare.begin(), bare.end(), ':') == 1) bare.erase(bare.find(':'));
    // Lowers ASCII letters by hand, so the result does not depend on the process locale.
    std::transform(bare.begin(), bare.end(), bare.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return bare;
}

}  // namespace lumastra
