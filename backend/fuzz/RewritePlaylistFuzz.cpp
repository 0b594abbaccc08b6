// libFuzzer target for rewritePlaylist. The input's first line is the base URL, the rest the
// playlist. Besides the sanitizers' findings, it checks what the proxy relies on: one output line
// per input line, tags without a URI attribute untouched, and every rewritten entry a signed URL
// of the proxy whose query decodes to the resolved target (without user information) and whose
// signature verifies for the reach it was made for. With tight limits the same input gives the same
// output when it fits them, and the limits' exception when it does not.

#include "api/PlaylistSigning.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using lumastra::EntryReach;
using lumastra::resolveStreamUrl;

void require(bool condition) {
    if (!condition) std::abort();
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            require(i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0);
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A signed proxy URL for the reference, and nothing else.
void requireSignedEntry(std::string_view entry, std::string_view base, std::string_view reference,
                        EntryReach reach) {
    static constexpr std::string_view kPrefix = "/api/stream/pgm/hls/proxy?url=";
    require(entry.substr(0, kPrefix.size()) == kPrefix);
    const std::size_t sig = entry.rfind("&sig=");
    require(sig != std::string_view::npos && entry.size() - sig == 5 + 32);
    const std::string target = percentDecode(entry.substr(kPrefix.size(), sig - kPrefix.size()));
    require(target == lumastra::withoutUserInfo(resolveStreamUrl(base, reference)));  // no login reaches a browser
    require(lumastra::signedReach(target, entry.substr(sig + 5)) == reach);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t firstEnd = input.find('\n');
    const std::string_view base = firstEnd == std::string_view::npos
                                      ? std::string_view("http://127.0.0.1:8080/live/index.m3u8")
                                      : input.substr(0, firstEnd);
    const std::string_view playlist = firstEnd == std::string_view::npos ? input : input.substr(firstEnd + 1);

    const EntryReach reach = size % 2 == 0 ? EntryReach::Anywhere : EntryReach::OtherComputers;
    const std::string out = lumastra::rewritePlaylist(playlist, base, "pgm", reach);
    require(out.empty() || out.back() == '\n');
    const auto in = splitLines(playlist);
    const auto rewritten = splitLines(out);
    require(in.size() == rewritten.size());

    for (std::size_t i = 0; i < in.size(); ++i) {
        std::string_view line = in[i];
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view got = rewritten[i];
        if (line.empty()) {
            require(got.empty());
            continue;
        }
        if (line.front() != '#') {
            requireSignedEntry(got, base, line, reach);
            continue;
        }
        const std::size_t opener = line.find("URI=\"");
        const std::size_t close = opener == std::string_view::npos ? opener : line.find('"', opener + 5);
        if (close == std::string_view::npos) {
            require(got == line);
            continue;
        }
        const std::string_view head = line.substr(0, opener + 5);
        const std::string_view tail = line.substr(close);
        require(got.size() >= head.size() + tail.size());
        require(got.substr(0, head.size()) == head && got.substr(got.size() - tail.size()) == tail);
        requireSignedEntry(got.substr(head.size(), got.size() - head.size() - tail.size()), base,
                           line.substr(opener + 5, close - opener - 5), reach);
    }

    const lumastra::RewriteLimits tight{1024, 160};
    std::size_t longest = 0;
    for (const auto line : rewritten)
        longest = std::max(longest, line.size());
    const bool fits = out.size() <= tight.output && longest <= tight.line;
    try {
        const std::string limited = lumastra::rewritePlaylist(playlist, base, "pgm", reach, tight);
        require(fits && limited == out);
    } catch (const Poco::DataFormatException&) {
        require(!fits);
    }
    return 0;
}
