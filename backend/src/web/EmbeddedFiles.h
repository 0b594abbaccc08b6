#pragma once

// The web UI's built files, compiled into the service as one table keyed by URL path (generated
// at build time from the UI's output), and the handlers that serve them: one file as stored, and
// the index page, which a client that embeds the UI and sends the UI password in its header gets
// marked with the "lm-embed" element (the UI then shows itself without its bars).

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

// One file of the table. The stored bytes are scrambled with the build's 32-byte table and, with
// the gzip flag, are gzip data that goes out as it is.
struct EmbeddedFile {
    const unsigned char* data = nullptr;
    std::uint64_t size = 0;
    const char* contentType = "";
    bool immutable = false;  // one-year, immutable cache lifetime (the hashed files under /assets/)
    bool gzip = false;
};

// The entry of exactly this path (case-sensitive, no normalisation), or none.
std::optional<EmbeddedFile> findEmbeddedFile(std::string_view path);

// A fresh copy of the file's plain bytes (still gzip data where the gzip flag is set). The same
// operation scrambles plain bytes, since scrambling is its own inverse.
std::vector<unsigned char> unscrambleEmbeddedFile(const EmbeddedFile& file);

// The Content-Security-Policy of every web UI file: the service's own origin only, no inline
// script or style. It replaces the router's plainer policy on these replies. Media may also come
// from blob: URLs, which the video player makes itself for the streams it reads through the
// service.
inline constexpr const char* kUiContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "media-src 'self' blob:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
    "form-action 'self'; frame-ancestors 'self'";

// Serves one file as stored, for any method (the server leaves the body out for HEAD).
class EmbeddedFileHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit EmbeddedFileHandler(EmbeddedFile file);
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    EmbeddedFile file_;
};

// What the index page needs of the login: whether the request's password header was granted,
// with the token of the session made for it (empty when none was made), and the "Set-Cookie"
// value for a token. Empty functions grant nothing.
struct IndexAccess {
    bool granted = false;
    std::string sessionToken;
};
struct IndexLogin {
    std::function<IndexAccess(const Poco::Net::HTTPServerRequest&)> access;
    std::function<std::string(const std::string& token)> sessionCookie;
};

// True for a top-level page load: "Sec-Fetch-Dest" empty or "document" and "Sec-Fetch-Mode"
// empty or "navigate" (an absent header counts as empty; case does not matter).
bool isTopLevelNavigation(const Poco::Net::HTTPServerRequest& request);

// The handler of the index page: the embed page for a GET page load whose password header the
// login grants (logging "UI opened from"), the plain page for everything else.
std::unique_ptr<Poco::Net::HTTPRequestHandler> indexHandlerFor(const Poco::Net::HTTPServerRequest& request,
                                                               const EmbeddedFile& index,
                                                               const IndexLogin& login);

// The index page marked for an embedding client: the "lm-embed" element right before the first
// "</head>", "no-store", and the session cookie when a session was made. A compressed page or one
// without "</head>" cannot be marked and goes out plainly.
class ShellHandler : public Poco::Net::HTTPRequestHandler {
public:
    ShellHandler(EmbeddedFile index, std::string sessionCookie);
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    EmbeddedFile index_;
    EmbeddedFileHandler fallback_;
    std::string sessionCookie_;  // the "Set-Cookie" value, empty when no session was made
};

// The element that marks the embed page, with the line feed and indent that follow it.
inline constexpr std::string_view kEmbedMark = "<meta name=\"lm-embed\" content=\"1\">\n    ";

// Writes "UI opened from <ip> ..." on the logger "UiAuth", at most once per address every 600 s.
void logUiOpened(const std::string& ip);

// The memory behind logUiOpened: the time of each address's last line. Swept of lines older
// than the window only while it holds more than 256 addresses.
class UiOpenedMemory {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit UiOpenedMemory(Clock now = std::chrono::steady_clock::now,
                            std::chrono::seconds window = std::chrono::seconds(600));
    // True when a line is due for this address now (and remembers now as its time).
    bool due(const std::string& ip);
    std::size_t size() const;

private:
    Clock now_;
    std::chrono::seconds window_;
    mutable std::mutex mutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> last_;
};

}  // namespace lumastra
