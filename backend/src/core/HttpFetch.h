#pragma once

// Plain HTTP and HTTPS GET requests for the director's player commands, the update check, the
// installer download and the news probe. Synchronous: the caller's thread waits for the whole
// exchange. Nothing here throws for a network or HTTP failure, and nothing is logged: the callers
// log or report the error text.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace lumastra {

inline constexpr std::size_t kFetchBodyLimit = 1048576;  // 1 MiB
inline constexpr uint64_t kDownloadLimit = 134217728;    // 128 MiB
inline constexpr int kMaxRedirects = 10;
inline constexpr const char* kHttpUserAgent = "Quenfeld-Lumastra/1.0";

struct HttpFetchResult {
    bool ok = false;
    uint32_t status = 0;  // 0 when no response arrived
    std::string body;     // empty unless ok
    std::string error;    // empty when ok
};

struct DownloadResult {
    bool ok = false;
    uint64_t bytes = 0;  // body bytes written to the file
    std::string error;   // empty when ok
};

struct UrlParts {
    std::string host;
    std::string pathWithQuery;
    uint16_t port = 0;
    bool secure = false;
};

// Takes an http or https URL apart; nothing for any other scheme, a missing host or a malformed URL.
std::optional<UrlParts> splitUrl(const std::string& url);

// One GET into memory. The time-out bounds the connect, each send and each receive (name resolution
// cannot be bounded). A 2xx body of at most 1 MiB is returned whole; a larger one is refused.
HttpFetchResult fetchUrl(const std::string& url, int32_t timeoutMs);

// How downloadToFile makes its file.
enum class DownloadTarget {
    Replace,           // created, or an existing one cut to zero length
    NewPrivateProgram  // created new (never through an existing file or link), mode 0700
};

// One GET streamed into a file. At most 128 MiB; the cancel flag (may be null) is read once per
// received piece. Any failure after the file was created removes it.
DownloadResult downloadToFile(const std::string& url, const std::string& path, int32_t timeoutMs,
                              const std::atomic<bool>* cancel = nullptr,
                              DownloadTarget target = DownloadTarget::Replace);

// The same GET written to a descriptor that `open` makes once a 2xx answer within the size limit
// has arrived: it returns the descriptor, or -1 with the error text set (which ends the download).
// The descriptor stays the caller's, to close (and its file, named `path` in error texts, to remove
// after a failure).
DownloadResult downloadInto(const std::string& url, const std::string& path, int32_t timeoutMs,
                            const std::atomic<bool>* cancel, const std::function<int(std::string& error)>& open);

}  // namespace lumastra
