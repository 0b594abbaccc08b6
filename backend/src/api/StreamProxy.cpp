#include "api/StreamProxy.h"

#include "api/PlaylistSigning.h"
#include "api/TlsClient.h"
#include "core/HttpBodyReader.h"
#include "core/HttpFetch.h"
#include "core/Logging.h"
#include "core/NetAddress.h"
#include "core/SettingsStore.h"
#include "platform/TlsWaits.h"
#include "web/LoginGate.h"
#include "web/UiAuth.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumastra {

namespace {

using Kind = StreamProxyWarnings::Kind;

constexpr std::size_t kPlaylistCap = 4194304;
constexpr std::size_t kPlaylistPiece = 65536;
// No playlist line comes near this; a longer one is no playlist.
constexpr std::size_t kPlaylistLineCap = 65536;
// A rewritten playlist is bounded apart from its input: every line grows by the proxy's prefix, the
// encoded absolute URL and a signature. Lines are held to the input's cap.
constexpr RewriteLimits kRewriteLimits{16 * 1024 * 1024, kPlaylistLineCap};
constexpr std::size_t kCopyBuffer = 8192;
constexpr int kMaxUpstreamRequests = 3;

constexpr const char* kPlaylistType = "application/vnd.apple.mpegurl";
constexpr const char* kProxyContentSecurityPolicy = "sandbox; default-src 'none'; frame-ancestors 'self'";
constexpr const char* kNoStore = "no-cache, no-store";
constexpr const char* kPlaylistCache = "no-cache, no-store, must-revalidate";
constexpr const char* kSegmentCache = "public, max-age=3600";

// ---------------------------------------------------------------------------------------------
// Process-wide state

// One upstream TCP connection and the HTTP session on it. The transfer that made it owns it; the
// set below only lets the service stop reach it. The stop shuts the connection down through a
// descriptor of its own (a duplicate), so it never touches the session's socket, which only the
// owning thread closes.
class UpstreamConnection {
public:
    UpstreamConnection() = default;
    UpstreamConnection(const UpstreamConnection&) = delete;
    UpstreamConnection& operator=(const UpstreamConnection&) = delete;
    ~UpstreamConnection();

    // Takes a duplicate of the socket's descriptor and joins the set; throws when the stop has begun.
    void registerSocket(const Poco::Net::StreamSocket& socket);
    // From the stopping thread: the blocked read or write of the owner fails at once.
    void abort() const {
        if (abortFd_ >= 0) ::shutdown(abortFd_, SHUT_RDWR);
    }

    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    RawBytes* raw = nullptr;  // the same session
    bool fromThisComputer = false;  // connected to an address of this computer

private:
    int abortFd_ = -1;
};

std::atomic<int32_t> activeStreamTransfers{0};
std::atomic<bool> streamProxyShuttingDown{false};
std::mutex upstreamSessionsMutex;
std::set<UpstreamConnection*> upstreamSessions;

Poco::Net::NetException shuttingDown() {
    return Poco::Net::NetException("service is shutting down");
}

void UpstreamConnection::registerSocket(const Poco::Net::StreamSocket& socket) {
    abortFd_ = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    if (abortFd_ < 0) throw Poco::Net::NetException("cannot register the upstream connection");
    {
        std::lock_guard<std::mutex> lock(upstreamSessionsMutex);
        upstreamSessions.insert(this);
    }
    // The stop sets its flag before it walks the set: either it saw this connection, or this sees
    // the flag.
    if (streamProxyShuttingDown.load()) throw shuttingDown();
}

UpstreamConnection::~UpstreamConnection() {
    {
        std::lock_guard<std::mutex> lock(upstreamSessionsMutex);
        upstreamSessions.erase(this);
    }
    session.reset();
    if (abortFd_ >= 0) ::close(abortFd_);
}

// A transfer for another computer lasts as long as the login it came in on. The login ends on
// another thread (a logout, a password change, newer logins): that thread shuts the browser's
// connection and the upstream connection of the moment down, through descriptors of this record's
// own, so that a late end never reaches a socket the transfer has closed meanwhile.
class TransferEnd {
public:
    explicit TransferEnd(Poco::Net::HTTPServerRequest& request) {
        if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
            browserFd_ = ::fcntl(impl->socket().impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    }
    ~TransferEnd() {
        closeFd(browserFd_);
        closeFd(upstreamFd_);
    }
    TransferEnd(const TransferEnd&) = delete;
    TransferEnd& operator=(const TransferEnd&) = delete;

    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        if (browserFd_ >= 0) ::shutdown(browserFd_, SHUT_RDWR);
        if (upstreamFd_ >= 0) ::shutdown(upstreamFd_, SHUT_RDWR);
    }
    // Each upstream connection of the transfer, before its connect; throws when the login is over.
    void watchUpstream(const Poco::Net::StreamSocket& socket) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) throw Poco::Net::NetException("the login has ended");
        closeFd(upstreamFd_);
        upstreamFd_ = ::fcntl(socket.impl()->sockfd(), F_DUPFD_CLOEXEC, 0);
    }

private:
    static void closeFd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::mutex mutex_;
    bool ended_ = false;
    int browserFd_ = -1;
    int upstreamFd_ = -1;
};

// ---------------------------------------------------------------------------------------------
// Upstream requests

bool isRedirectFollowed(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307;
}

// Every address of the host, in the resolver's order. One lookup: the connection goes to one of
// exactly these. When the host may not be on this computer (refusal names why), a single local-only
// address among them (isLocalOnlyDestination) refuses the whole host. Name resolution cannot be
// bounded in time.
std::vector<Poco::Net::SocketAddress> resolveHost(const std::string& host, uint16_t port, const char* refusal) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw Poco::Net::HostNotFoundException(host, gai_strerror(rc));
    std::vector<Poco::Net::SocketAddress> addresses;
    bool local = false;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
        const Poco::Net::IPAddress ip(*a->ai_addr);
        local = local || (refusal != nullptr && isLocalOnlyDestination(ip));
        addresses.emplace_back(ip, port);
    }
    ::freeaddrinfo(found);
    if (refusal != nullptr && local) throw Poco::Net::NetException(refusal);
    if (addresses.empty()) throw Poco::Net::HostNotFoundException(host);
    return addresses;
}

struct Target {
    UrlParts parts;
    std::string scheme;
};

Target parseTarget(const std::string& url) {
    const Poco::URI uri(url);
    const std::string& scheme = uri.getScheme();
    if (scheme != "http" && scheme != "https")
        throw Poco::InvalidArgumentException("unsupported stream scheme: " + scheme);
    auto parts = splitUrl(url);
    if (!parts) throw Poco::InvalidArgumentException("no host in stream URL");
    return Target{*parts, scheme};
}

// The "Host" header: the name as the URL gives it, the port unless it is the scheme's own.
std::string hostHeader(const Target& target) {
    const bool literal6 = target.parts.host.find(':') != std::string::npos;
    std::string host;
    if (literal6) host += '[';
    host += target.parts.host;
    if (literal6) host += ']';
    const uint16_t standard = target.parts.secure ? 443 : 80;
    if (target.parts.port != standard) host.append(1, ':').append(std::to_string(target.parts.port));
    return host;
}

// A connection to one of the addresses (tried in order), registered from before its connect on.
// HTTPS verifies the server's certificate against the shared context for the URL's host name.
std::unique_ptr<UpstreamConnection> connectUpstream(const Target& target,
                                                    const std::vector<Poco::Net::SocketAddress>& addresses,
                                                    TransferEnd& end, const Poco::Timespan& timeout) {
    for (std::size_t i = 0;; ++i) {
        if (streamProxyShuttingDown.load()) throw shuttingDown();
        auto connection = std::make_unique<UpstreamConnection>();
        Poco::Net::StreamSocket socket(addresses[i].family());
        connection->registerSocket(socket);
        end.watchUpstream(socket);
        try {
            socket.connect(addresses[i], timeout);
        } catch (const Poco::Exception&) {
            if (i + 1 == addresses.size()) throw;
            continue;
        }
        socket.setSendTimeout(timeout);
        socket.setReceiveTimeout(timeout);
        if (target.parts.secure) {
            Poco::Net::Context::Ptr context = tlsClientContext();
            if (context.isNull()) throw Poco::Net::SSLException("no TLS client context");
            // The handshake runs here, with the URL's host name for the server name and the
            // certificate check. The plain session class carries the exchange over the TLS socket:
            // the TLS session class cannot take a socket that is already connected.
            socket = Poco::Net::SecureStreamSocket::attach(socket, target.parts.host, context);
            waitOnceOverTls(socket);
        }
        auto session = std::make_unique<RawSession<Poco::Net::HTTPClientSession>>(socket);
        connection->fromThisComputer = isThisComputer(addresses[i].host());
        connection->raw = session.get();
        connection->session = std::move(session);
        connection->session->setTimeout(timeout, timeout, timeout);
        return connection;
    }
}

// The same server as the URL the chain began with: the host as written (letter case aside) and
// the port.
bool sameServer(const Target& a, const Target& b) {
    return a.parts.port == b.parts.port && Poco::icompare(a.parts.host, b.parts.host) == 0;
}

// One upstream exchange with up to two redirects. The slot holds the connection of the current
// request; finalUrl ends as the URL that gave the answer. A third redirect is handed back as it
// came: the caller sees its status.
void openUpstream(const std::string& url, EntryReach reach, TransferEnd& end, const Poco::Timespan& timeout,
                  std::unique_ptr<UpstreamConnection>& slot, Poco::Net::HTTPResponse& response,
                  std::string& finalUrl) {
    finalUrl = url;
    std::optional<Target> first;
    for (int requests = 1;; ++requests) {
        const Target target = parseTarget(finalUrl);
        if (!first) first = target;
        if (streamProxyShuttingDown.load()) throw shuttingDown();
        // Entries of a playlist that did not come from this computer, and redirects, must not lead
        // to this computer or its link: the check and the connection use the same lookup.
        // Configured sources, and entries that a playlist of this computer named, go wherever they
        // point, and so does their redirect to the very server they name (a trailing-slash or an
        // index redirect): that reaches nothing the operator did not. An entry of another
        // computer's playlist is checked at every step, its own server's name included.
        const char* refusal = nullptr;
        if (requests == 1) {
            if (reach == EntryReach::OtherComputers) refusal = "playlist entry on a local address refused";
        } else if (reach == EntryReach::OtherComputers || !sameServer(target, *first)) {
            refusal = "redirect to a local address refused";
        }
        const auto addresses = resolveHost(target.parts.host, target.parts.port, refusal);
        slot = connectUpstream(target, addresses, end, timeout);

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target.parts.pathWithQuery,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(hostHeader(target));
        request.set("User-Agent", kHttpUserAgent);
        request.set("Accept", "*/*");
        slot->session->sendRequest(request);
        response.clear();
        // The body is read straight from the connection (HttpBodyReader).
        slot->session->receiveResponse(response);

        if (!isRedirectFollowed(response.getStatus()) || !response.has("Location") ||
            requests == kMaxUpstreamRequests)
            return;
        finalUrl = resolveStreamUrl(finalUrl, response.get("Location"));
    }
}

// The whole body, within the cap. A larger body, a line longer than any playlist has, and a body cut
// short are refused: a playlist is only used whole.
std::string readPlaylistBody(UpstreamConnection& connection, const Poco::Net::HTTPResponse& response) {
    HttpBodyReader reader(*connection.raw, response);
    std::string text;
    std::vector<char> piece(kPlaylistPiece);
    std::size_t lineLength = 0;
    try {
        for (;;) {
            const std::size_t n = reader.next(piece.data(), piece.size());
            if (n == 0) break;
            if (text.size() + n > kPlaylistCap)
                throw Poco::DataFormatException("playlist larger than " + std::to_string(kPlaylistCap) +
                                                " bytes");
            for (std::size_t i = 0; i < n; ++i) {
                lineLength = piece[i] == '\n' ? 0 : lineLength + 1;
                if (lineLength > kPlaylistLineCap)
                    throw Poco::DataFormatException("playlist line longer than " +
                                                    std::to_string(kPlaylistLineCap) + " bytes");
            }
            text.append(piece.data(), n);
        }
    } catch (const BodyCutShort&) {
        throw Poco::Net::NetException("playlist cut short: " + cutShortText(text.size()));
    }
    if (const auto missing = shortBody(response, text.size()))
        throw Poco::Net::NetException("playlist cut short: " + *missing);
    return text;
}

}  // namespace

// The type is written anew from what was parsed. A list of types, any other parameter or anything
// malformed is opaque: a browser that reads another type out of the upstream's text (the last of
// a list, say) must never find a page or a script there.
std::string proxiedMediaType(std::string_view text) {
    static const std::string kOpaque = "application/octet-stream";
    static const std::set<std::string, std::less<>> kAllowed = {
        "video/mp4",     "video/mp2t",    "video/webm",     "video/ogg",       "video/quicktime",
        "video/x-flv",   "video/mpeg",    "video/3gpp",     "video/x-matroska", "video/iso.segment",
        "audio/aac",     "audio/mp4",     "audio/mpeg",     "audio/ogg",       "audio/webm",
        "audio/opus",    "audio/flac",    "audio/wav",      "audio/x-wav",     "audio/ac3",
        "audio/mpegurl", "audio/x-mpegurl", "application/vnd.apple.mpegurl", "application/x-mpegurl",
        "application/mp4", "application/octet-stream"};
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    const auto isTokenChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    // What a codecs list holds ("avc1.64001f, mp4a.40.2"); nothing that could end the header's
    // quoting or start a parameter of its own.
    const auto isCodecsChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               std::string_view(".,+-_ ").find(c) != std::string_view::npos;
    };
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && isSpace(text[at]))
            ++at;
    };
    const auto token = [&] {
        const std::size_t start = at;
        while (at < text.size() && isTokenChar(text[at]))
            ++at;
        return text.substr(start, at - start);
    };

    skipSpace();
    const std::string_view type = token();
    if (type.empty() || at >= text.size() || text[at] != '/') return kOpaque;
    ++at;
    const std::string_view subtype = token();
    if (subtype.empty()) return kOpaque;
    std::string media = Poco::toLower(std::string(type) + "/" + std::string(subtype));
    if (kAllowed.find(media) == kAllowed.end()) return kOpaque;

    std::optional<std::string> codecs;
    for (;;) {
        skipSpace();
        if (at == text.size()) break;
        if (text[at] != ';') return kOpaque;
        ++at;
        skipSpace();
        if (at == text.size() || text[at] == ';') continue;  // an empty parameter
        const std::string_view name = token();
        if (Poco::icompare(std::string(name), "codecs") != 0 || codecs || at == text.size() || text[at] != '=')
            return kOpaque;
        ++at;
        std::string value;
        if (at < text.size() && text[at] == '"') {
            const std::size_t close = text.find('"', at + 1);
            if (close == std::string_view::npos) return kOpaque;
            value = text.substr(at + 1, close - at - 1);
            at = close + 1;
        } else {
            value = token();
        }
        if (value.empty() || !std::all_of(value.begin(), value.end(), isCodecsChar)) return kOpaque;
        codecs = std::move(value);
    }
    if (codecs) media += "; codecs=\"" + *codecs + "\"";
    return media;
}

namespace {

// Ends the browser's connection without the end of its chunked reply, so that a body cut short
// upstream is not passed off as whole. Runs on the connection's own thread.
void cutBrowserConnection(Poco::Net::HTTPServerRequest& request) {
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request)) {
        try {
            impl->socket().shutdown();
        } catch (const Poco::Exception&) {
        }
    }
}

void sendPlainReply(Poco::Net::HTTPServerResponse& response, int status, const std::string& text) {
    if (response.sent()) return;
    try {
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
        if (text.empty()) {
            response.setContentLength(0);
            response.send().flush();
        } else {
            response.setContentType("text/plain; charset=utf-8");
            response.sendBuffer(text.data(), text.size());
        }
    } catch (const Poco::Exception&) {
    } catch (const std::exception&) {
    }
}

// The entries of a playlist may reach this computer only when the playlist itself came from it.
void sendRewrittenPlaylist(Poco::Net::HTTPServerResponse& response, const std::string& playlist,
                           const std::string& baseUrl, const std::string& name, const UpstreamConnection& from) {
    const EntryReach reach = from.fromThisComputer ? EntryReach::Anywhere : EntryReach::OtherComputers;
    const std::string text = rewritePlaylist(playlist, baseUrl, name, reach, kRewriteLimits);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(kPlaylistType);
    response.set("Cache-Control", kPlaylistCache);
    response.sendBuffer(text.data(), text.size());
}

// Status 200 with the headers, then the upstream body through a fixed buffer until it ends or a read
// or a write fails. A HEAD request gets the headers only.
void copyBody(UpstreamConnection& connection, const Poco::Net::HTTPResponse& upstream,
              const std::string& contentType, const char* cacheControl, Poco::Net::HTTPServerRequest& request,
              Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    response.setContentType(proxiedMediaType(contentType));
    response.set("Cache-Control", cacheControl);
    response.setChunkedTransferEncoding(true);
    std::ostream& out = response.send();
    if (request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) return;

    HttpBodyReader reader(*connection.raw, upstream);
    char buffer[kCopyBuffer];
    uint64_t copied = 0;
    bool whole = false;
    try {
        for (;;) {
            const std::size_t n = reader.next(buffer, sizeof buffer);
            if (n == 0) {
                whole = !shortBody(upstream, copied);
                break;
            }
            out.write(buffer, static_cast<std::streamsize>(n));
            out.flush();
            if (!out) return;  // the browser went away
            copied += n;
        }
    } catch (const BodyCutShort&) {
    } catch (const Poco::Exception&) {
    } catch (const std::exception&) {
    }
    if (!whole) cutBrowserConnection(request);
}

// ---------------------------------------------------------------------------------------------
// Transfers

// A text (a URL among it) as the log shows it: without any URL's user information (a source's
// login).
std::string logText(const std::string& text) {
    return safeLogText(redactUserInfo(text));
}

// A failure's text for the log: no URL's user information, nor the transfer's own where a
// library repeats that part alone.
std::string failureForLog(std::string text, const std::string& url) {
    const std::string_view info = userInfoOf(url);
    if (!info.empty()) {
        for (std::size_t at = text.find(info); at != std::string::npos; at = text.find(info, at + 3))
            text.replace(at, info.size(), "***");
    }
    return logText(text);
}

// Counts one transfer for as long as it lives, or refuses it when 12 run already.
class TransferCount {
public:
    TransferCount() : admitted_(activeStreamTransfers.fetch_add(1) < kMaxStreamTransfers) {
        if (!admitted_) activeStreamTransfers.fetch_sub(1);
    }
    ~TransferCount() {
        if (admitted_) activeStreamTransfers.fetch_sub(1);
    }
    TransferCount(const TransferCount&) = delete;
    TransferCount& operator=(const TransferCount&) = delete;
    bool admitted() const { return admitted_; }

private:
    const bool admitted_;
};

// The frame around one transfer: the count, the connection slot (closed before the count drops),
// the upstream exchange (any answer but 200 is a 502 without a message), and the failure rule: a
// warning with the display text and a 502 when nothing was sent yet. The transfer ends with the
// login that the request came in on. `reply` gets the connection, the answer's head and the URL
// after redirects.
template <class Reply>
void runTransfer(const ApiStreamProxyHandler& handler, const std::string& url, EntryReach reach, Kind kind,
                 const std::string& failurePrefix, const std::string& failureText, const char* retryAfter,
                 Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                 Reply&& reply) {
    const auto end = std::make_shared<TransferEnd>(request);
    const std::unique_ptr<LoginWatch> login = watchLogin(request, [end] { end->end(); });
    // The login ended between the gate and here.
    if (!login) return sendLoginRefusal(response, Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED, "login required");
    TransferCount count;
    if (!count.admitted()) {
        response.set("Retry-After", retryAfter);
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE, "");
        return;
    }
    std::unique_ptr<UpstreamConnection> slot;
    try {
        Poco::Net::HTTPResponse upstream;
        std::string finalUrl;
        openUpstream(url, reach, *end, handler.upstreamTimeout(), slot, upstream, finalUrl);
        if (upstream.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
            sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY, "");
            return;
        }
        reply(*slot, upstream, finalUrl);
    } catch (const Poco::Exception& e) {
        handler.warn(kind, failurePrefix + failureForLog(e.displayText(), url));
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY, failureText);
    } catch (const std::exception& e) {
        handler.warn(kind, failurePrefix + failureForLog(e.what(), url));
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY, failureText);
    }
}

void proxyDirectStream(const ApiStreamProxyHandler& handler, const std::string& name,
                       const std::string& source, Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) {
    runTransfer(
        handler, source, EntryReach::Anywhere, Kind::Direct,
        "Direct stream proxy failed for " + safeLogText(name) + " (" + logText(source) + "): ", "", "5",
        request, response,
        [&](UpstreamConnection& connection, const Poco::Net::HTTPResponse& upstream, const std::string&) {
            const std::string type = upstream.has("Content-Type") ? upstream.getContentType() : "video/mp4";
            copyBody(connection, upstream, type, kNoStore, request, response);
        });
}

void proxyPlaylist(const ApiStreamProxyHandler& handler, const std::string& name, const std::string& source,
                   Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) {
    runTransfer(handler, source, EntryReach::Anywhere, Kind::Playlist,
                "HLS playlist fetch failed for " + safeLogText(name) + " (" + logText(source) + "): ",
                "Failed to fetch HLS stream", "2", request, response,
                [&](UpstreamConnection& connection, const Poco::Net::HTTPResponse& upstream,
                    const std::string& finalUrl) {
                    sendRewrittenPlaylist(response, readPlaylistBody(connection, upstream), finalUrl, name,
                                          connection);
                });
}

// The type of a media segment: by the URL first (host and query included), then the upstream's.
std::string segmentType(const std::string& lowerUrl, const std::string& upstreamType) {
    if (lowerUrl.find(".ts") != std::string::npos) return "video/mp2t";
    if (lowerUrl.find(".m4s") != std::string::npos || lowerUrl.find(".mp4") != std::string::npos)
        return "video/mp4";
    if (lowerUrl.find(".aac") != std::string::npos) return "audio/aac";
    if (upstreamType.empty() || upstreamType == "text/plain") return "video/mp2t";
    return upstreamType;
}

void proxyPlaylistEntry(const ApiStreamProxyHandler& handler, const std::string& name,
                        const std::string& target, EntryReach reach, Poco::Net::HTTPServerRequest& request,
                        Poco::Net::HTTPServerResponse& response) {
    runTransfer(handler, target, reach, Kind::Entry, "HLS proxy fetch failed for " + logText(target) + ": ",
                "", "2", request, response,
                [&](UpstreamConnection& connection, const Poco::Net::HTTPResponse& upstream,
                    const std::string& finalUrl) {
                    const std::string upstreamType =
                        upstream.has("Content-Type") ? upstream.getContentType() : "";
                    const std::string lowerUrl = Poco::toLower(finalUrl);
                    if (upstreamType.find("mpegurl") != std::string::npos ||
                        lowerUrl.find(".m3u8") != std::string::npos) {
                        sendRewrittenPlaylist(response, readPlaylistBody(connection, upstream), finalUrl,
                                              name, connection);
                        return;
                    }
                    copyBody(connection, upstream, segmentType(lowerUrl, upstreamType), kSegmentCache,
                             request, response);
                });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Warnings

StreamProxyWarnings::StreamProxyWarnings(LogThrottle::Clock::duration window,
                                         const std::function<LogThrottle::Clock::time_point()>& now) {
    for (auto& throttle : throttles_)
        throttle = std::make_unique<LogThrottle>(window, now);
}

void StreamProxyWarnings::warn(Poco::Logger& logger, Kind kind, const std::string& text) {
    if (auto line = throttles_[static_cast<std::size_t>(kind)]->admit(text)) logger.warning(*line);
}

std::shared_ptr<StreamProxyWarnings> StreamProxyWarnings::processWide() {
    static const auto warnings = std::make_shared<StreamProxyWarnings>();
    return warnings;
}

// ---------------------------------------------------------------------------------------------
// Handler

ApiStreamProxyHandler::ApiStreamProxyHandler(ServiceContext context,
                                             std::shared_ptr<StreamProxyWarnings> warnings,
                                             std::chrono::milliseconds upstreamTimeout)
    : context_(std::move(context)),
      warnings_(std::move(warnings)),
      upstreamTimeout_(std::chrono::microseconds(upstreamTimeout).count()),
      logger_(Poco::Logger::get("ApiStreamProxyHandler")) {}

ApiStreamProxyHandler::~ApiStreamProxyHandler() = default;

void ApiStreamProxyHandler::warn(StreamProxyWarnings::Kind kind, const std::string& text) const {
    warnings_->warn(logger_, kind, text);
}

void ApiStreamProxyHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response) {
    // Whatever an upstream sends is never a document of the service's origin: no script, no
    // requests, no sniffing, whatever a browser makes of the type. The frame rule stays the
    // router's.
    response.set("Content-Security-Policy", kProxyContentSecurityPolicy);
    response.set("X-Content-Type-Options", "nosniff");
    try {
        serve(request, response);
    } catch (const Poco::Exception& e) {
        warn(Kind::Other, "Stream proxy failed: " + logText(e.displayText()));
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY, "");
    } catch (const std::exception& e) {
        warn(Kind::Other, "Stream proxy failed: " + logText(e.what()));
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY, "");
    }
}

void ApiStreamProxyHandler::serve(Poco::Net::HTTPServerRequest& request,
                                  Poco::Net::HTTPServerResponse& response) {
    const std::string& method = request.getMethod();
    if (method != Poco::Net::HTTPRequest::HTTP_GET && method != Poco::Net::HTTPRequest::HTTP_HEAD) {
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_METHOD_NOT_ALLOWED, "");
        return;
    }

    Poco::URI uri;
    std::string path;
    try {
        uri = Poco::URI(request.getURI());
        path = uri.getPath();
    } catch (const Poco::Exception& e) {
        warn(Kind::BadUri,
             "Bad stream proxy URI '" + logText(request.getURI()) + "': " + logText(e.displayText()));
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, "Malformed request URI");
        return;
    }

    static constexpr std::string_view kPrefix = "/api/stream/";
    if (path.size() < kPrefix.size() || path.compare(0, kPrefix.size(), kPrefix) != 0) {
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Invalid stream path");
        return;
    }
    const std::string rest = path.substr(kPrefix.size());
    const std::size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    std::string subPath = slash == std::string::npos ? "live" : rest.substr(slash + 1);
    if (name == "hls") {
        subPath = "hls/" + subPath;
        name = "pgm";
    }

    std::string requestedUrl;
    std::string signature;
    try {
        for (const auto& [key, value] : uri.getQueryParameters()) {
            if (key == "url") requestedUrl = value;
            if (key == "sig") signature = value;
        }
    } catch (const Poco::Exception&) {
    }

    if (subPath.rfind("hls/proxy", 0) == 0) {
        const auto reach = requestedUrl.empty() ? std::nullopt : signedReach(requestedUrl, signature);
        if (!reach) {
            warn(Kind::Unsigned, "refused unsigned stream proxy request");
            sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN,
                           "Not a URL from a proxied playlist");
            return;
        }
        proxyPlaylistEntry(*this, name, requestedUrl, *reach, request, response);
        return;
    }

    std::string pgm;
    std::string pvw;
    if (context_.settingsStore) {
        const DirectorSettings director = context_.settingsStore->director();
        pgm = director.pgmStreamUrl;
        pvw = director.pvwStreamUrl;
    }
    std::string source;
    if (!requestedUrl.empty()) {
        if (requestedUrl == pgm) {
            source = pgm;
        } else if (requestedUrl == pvw) {
            source = pvw;
        } else {
            warn(Kind::NotConfigured, "refused stream URL that is not configured: " + logText(requestedUrl));
            sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_FORBIDDEN, "Stream URL is not configured");
            return;
        }
    } else {
        source = name == "pvw" ? pvw : pgm;
    }
    if (source.empty() || source == "obs") {
        sendPlainReply(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "No stream configured");
        return;
    }

    if (subPath.rfind("hls", 0) == 0 || source.find(".m3u8") != std::string::npos)
        proxyPlaylist(*this, name, source, request, response);
    else
        proxyDirectStream(*this, name, source, request, response);
}

// ---------------------------------------------------------------------------------------------
// Stop

void abortStreamProxySessions() {
    streamProxyShuttingDown.store(true);
    std::lock_guard<std::mutex> lock(upstreamSessionsMutex);
    for (const UpstreamConnection* connection : upstreamSessions)
        connection->abort();
}

}  // namespace lumastra
