#pragma once

// The stream proxy under "/api/stream/": the web UI shows the program and preview video (the
// settings "pgmStreamUrl" and "pvwStreamUrl", a direct stream or an HLS playlist) through the
// service, so that a browser only ever talks to the service. Playlists are rewritten so that every
// entry is a signed URL of the proxy itself; the proxy fetches nothing but the configured sources
// and what their playlists name. At most 12 transfers run at once.

#include "core/LogThrottle.h"
#include "web/ServiceContext.h"

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Timespan.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lumastra {

inline constexpr int kMaxStreamTransfers = 12;

// The type a proxied media body is sent with, given the upstream's "Content-Type": one media type
// of a fixed list of video, audio and playlist types, lower-cased, with at most its "codecs"
// parameter; anything else is "application/octet-stream".
std::string proxiedMediaType(std::string_view upstreamType);

// The proxy's warnings, which requests can cause at will: one throttle per kind of warning.
class StreamProxyWarnings {
public:
    enum class Kind { BadUri, Unsigned, NotConfigured, Direct, Playlist, Entry, Other, Count };

    explicit StreamProxyWarnings(LogThrottle::Clock::duration window = std::chrono::seconds(10),
                                 const std::function<LogThrottle::Clock::time_point()>& now =
                                     LogThrottle::Clock::now);
    void warn(Poco::Logger& logger, Kind kind, const std::string& text);

    // The set that the service's handlers share.
    static std::shared_ptr<StreamProxyWarnings> processWide();

private:
    std::array<std::unique_ptr<LogThrottle>, static_cast<std::size_t>(Kind::Count)> throttles_;
};

// One request under "/api/stream/" (GET and HEAD); made by the router for each request. Every
// upstream connection waits at most `upstreamTimeout` to connect, and for each send and receive.
class ApiStreamProxyHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit ApiStreamProxyHandler(ServiceContext context,
                                   std::shared_ptr<StreamProxyWarnings> warnings = StreamProxyWarnings::processWide(),
                                   std::chrono::milliseconds upstreamTimeout = std::chrono::seconds(8));
    ~ApiStreamProxyHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // For the transfers' own code.
    Poco::Logger& logger() const { return logger_; }
    void warn(StreamProxyWarnings::Kind kind, const std::string& text) const;
    const Poco::Timespan& upstreamTimeout() const { return upstreamTimeout_; }

private:
    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    ServiceContext context_;
    std::shared_ptr<StreamProxyWarnings> warnings_;
    Poco::Timespan upstreamTimeout_;
    Poco::Logger& logger_;
};

// The service stop's first step: every open upstream connection is shut down (the transfer blocked
// on it fails at once and ends itself), and no transfer opens a new one in this process.
void abortStreamProxySessions();

}  // namespace lumastra
