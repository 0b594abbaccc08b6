#include "core/HttpFetch.h"

#include "core/HttpBodyReader.h"

#include "platform/TlsClientContext.h"
#include "platform/TlsWaits.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <istream>
#include <memory>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace lumastra {

namespace {

constexpr std::size_t kFetchPiece = 8192;
constexpr std::size_t kDownloadPiece = 65536;

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute URL a Location header points to, seen from the URL that answered it.
std::string resolveLocation(const std::string& base, const std::string& location) {
    // An absolute location is taken as written (the library would decode escapes in its path).
    if (Poco::icompare(location.substr(0, 7), "http://") == 0 ||
        Poco::icompare(location.substr(0, 8), "https://") == 0)
        return location;
    Poco::URI baseUri(base);
    // The library resolves "//host/path" against the base path instead of taking it as a new host.
    if (location.rfind("//", 0) == 0) return baseUri.getScheme() + ":" + location;
    baseUri.resolve(location);
    return baseUri.toString();
}

// One exchange: the session that carries it and the final response.
struct Exchange {
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    RawBytes* raw = nullptr;  // the same session
    std::unique_ptr<Poco::Net::HTTPResponse> response;
};

template <class Session, class... Args>
void openSession(Exchange& exchange, Args&&... args) {
    auto session = std::make_unique<RawSession<Session>>(std::forward<Args>(args)...);
    exchange.raw = session.get();
    exchange.session = std::move(session);
}

// Connects, sends the GET and reads the response head, following redirects as a browser does (up to
// 10 of them, never from HTTPS to plain HTTP: such a redirect is handed back as the answer). True
// only for a 2xx answer; status holds the final status, 0 when no response arrived.
bool openHttpRequest(const std::string& url, int32_t timeoutMs, Exchange& exchange, std::string& error,
                     uint32_t& status) {
    status = 0;
    const auto parts = splitUrl(url);
    if (!parts) {
        error = "invalid URL";
        return false;
    }
    const Poco::Timespan timeout(static_cast<Poco::Timespan::TimeDiff>(timeoutMs > 0 ? timeoutMs : 1) * 1000);
    std::string current = url;
    UrlParts target = *parts;
    try {
        for (int redirects = 0;; ++redirects) {
            // A fresh context per HTTPS exchange: the exchanges are rare (update check, news probe,
            // an HTTPS player), so reading the bundle each time costs little and follows a changed
            // bundle at once.
            if (target.secure)
                openSession<Poco::Net::HTTPSClientSession>(exchange, target.host, target.port,
                                                           makeTlsClientContext().context);
            else
                openSession<Poco::Net::HTTPClientSession>(exchange, target.host, target.port);
            // Bounds the connect, each send and each receive. Name resolution runs before and cannot be
            // bounded through the library.
            exchange.session->setTimeout(timeout, timeout, timeout);

            Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target.pathWithQuery,
                                           Poco::Net::HTTPMessage::HTTP_1_1);
            request.set("User-Agent", kHttpUserAgent);
            exchange.session->sendRequest(request);
            if (target.secure) waitOnceOverTls(exchange.session->socket());  // connected by the send
            exchange.response = std::make_unique<Poco::Net::HTTPResponse>();
            exchange.session->receiveResponse(*exchange.response);  // the body: HttpBodyReader
            status = static_cast<uint32_t>(exchange.response->getStatus());

            if (isRedirect(static_cast<int>(status)) && exchange.response->has("Location")) {
                const std::string next = resolveLocation(current, exchange.response->get("Location"));
                const auto nextParts = splitUrl(next);
                if (nextParts && !(target.secure && !nextParts->secure)) {
                    if (redirects >= kMaxRedirects) {
                        status = 0;
                        throw Poco::Net::HTTPException("more than 10 redirects");
                    }
                    current = next;
                    target = *nextParts;
                    continue;
                }
            }
            if (status >= 200 && status <= 299) return true;
            error = "HTTP " + std::to_string(status);
            return false;
        }
    } catch (const Poco::Exception& e) {
        error = "request failed: " + e.displayText();
    } catch (const std::exception& e) {
        error = std::string("request failed: ") + e.what();
    }
    return false;
}

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// The path and query as written in the URL: the library's URI object decodes the path, and would
// send an escaped "/" or "?" as a real one. Only what a request line cannot carry (blanks, control
// bytes, bytes outside ASCII and the characters unsafe in URLs) is escaped. The fragment stays with the
// client.
std::string rawPathWithQuery(const std::string& url) {
    const auto authority = url.find("//");
    const auto start =
        authority == std::string::npos ? std::string::npos : url.find_first_of("/?#", authority + 2);
    std::string raw = start == std::string::npos ? std::string() : url.substr(start);
    if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
    if (raw.empty() || raw[0] != '/') raw = "/" + raw;
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(raw.size());
    for (const char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace

std::optional<UrlParts> splitUrl(const std::string& url) {
    try {
        const Poco::URI uri(url);
        const std::string& scheme = uri.getScheme();
        if ((scheme != "http" && scheme != "https") || uri.getHost().empty()) return std::nullopt;
        UrlParts parts;
        parts.host = uri.getHost();
        parts.pathWithQuery = rawPathWithQuery(url);
        parts.port = uri.getPort();
        parts.secure = scheme == "https";
        return parts;
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

HttpFetchResult fetchUrl(const std::string& url, int32_t timeoutMs) {
    HttpFetchResult result;
    Exchange exchange;
    if (!openHttpRequest(url, timeoutMs, exchange, result.error, result.status)) return result;
    if (result.status == 204) {
        result.ok = true;  // no body by definition; do not wait for one
        return result;
    }
    try {
        HttpBodyReader reader(*exchange.raw, *exchange.response);
        std::vector<char> buffer(kFetchPiece);
        for (;;) {
            const std::size_t n = reader.next(buffer.data(), buffer.size());
            if (n == 0) break;
            if (result.body.size() + n > kFetchBodyLimit) {
                result.body.clear();
                result.error = "response exceeds manifest limit";
                return result;
            }
            result.body.append(buffer.data(), n);
        }
        if (const auto missing = shortBody(*exchange.response, result.body.size())) {
            result.body.clear();
            result.error = "response incomplete: " + *missing;
            return result;
        }
        result.ok = true;
    } catch (const BodyCutShort&) {
        result.error = "response incomplete: " + cutShortText(result.body.size());
        result.body.clear();
    } catch (const Poco::Exception& e) {
        result.body.clear();
        result.error = "request failed: " + e.displayText();
    } catch (const std::exception& e) {
        result.body.clear();
        result.error = std::string("request failed: ") + e.what();
    }
    return result;
}

DownloadResult downloadInto(const std::string& url, const std::string& path, int32_t timeoutMs,
                            const std::atomic<bool>* cancel, const std::function<int(std::string& error)>& open) {
    DownloadResult result;
    Exchange exchange;
    uint32_t status = 0;
    if (!openHttpRequest(url, timeoutMs, exchange, result.error, status)) return result;
    if (const auto announced = announcedLength(*exchange.response);
        announced && *announced > kDownloadLimit) {
        result.error = "download exceeds limit";
        return result;
    }
    const int fd = open(result.error);
    if (fd < 0) return result;

    auto fail = [&](std::string error) {
        result.error = std::move(error);
        result.bytes = 0;
        return result;
    };
    uint64_t written = 0;
    try {
        HttpBodyReader reader(*exchange.raw, *exchange.response);
        std::vector<char> buffer(kDownloadPiece);
        // A 204 answer has no body by definition: do not wait for one.
        while (status != 204) {
            const std::size_t n = reader.next(buffer.data(), buffer.size());
            if (n == 0) break;
            if (cancel != nullptr && cancel->load()) return fail("download cancelled");
            if (written + n > kDownloadLimit) return fail("download exceeds limit");
            if (!writeAll(fd, buffer.data(), n))
                return fail("cannot write " + path + " (" + std::to_string(errno) + ")");
            written += n;
        }
    } catch (const BodyCutShort&) {
        return fail("download incomplete: " + cutShortText(written));
    } catch (const Poco::Exception& e) {
        return fail("request failed: " + e.displayText());
    } catch (const std::exception& e) {
        return fail(std::string("request failed: ") + e.what());
    }
    if (const auto missing = shortBody(*exchange.response, written)) return fail("download incomplete: " + *missing);
    result.ok = true;
    result.bytes = written;
    return result;
}

DownloadResult downloadToFile(const std::string& url, const std::string& path, int32_t timeoutMs,
                              const std::atomic<bool>* cancel, DownloadTarget target) {
    int fd = -1;
    DownloadResult result = downloadInto(url, path, timeoutMs, cancel, [&](std::string& error) {
        fd = target == DownloadTarget::NewPrivateProgram
                 ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)
                 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) error = "cannot create " + path + " (" + std::to_string(errno) + ")";
        return fd;
    });
    if (fd < 0) return result;
    // Every way out but success removes the file: a partial download is never left behind.
    if (result.ok && ::close(fd) != 0) {
        result = DownloadResult{};
        result.error = "cannot write " + path + " (" + std::to_string(errno) + ")";
    } else if (!result.ok) {
        ::close(fd);
    }
    if (!result.ok) ::unlink(path.c_str());
    return result;
}

}  // namespace lumastra
