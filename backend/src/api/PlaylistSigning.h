#pragma once

// The stream proxy's text functions, without I/O: an HLS playlist fetched from a source is
// rewritten so that every entry points back at the proxy as a signed URL, and the proxy later
// fetches only URLs whose signature it made itself. The signing key exists only in the running
// process: signed URLs of an earlier process no longer verify.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumastra {

// Where a signed entry may lead. Only a playlist that came from this computer (a media server
// beside the service) may name this computer; the entries of any other playlist must not reach a
// local-only destination (isLocalOnlyDestination: loopback, unspecified, link-local, or any address
// of this computer). Each reach has a signing key of its own, so the
// signature itself says which one a URL was signed for and a browser cannot change it.
enum class EntryReach {
    Anywhere,
    OtherComputers,
};

// The first 32 lower-case hexadecimal characters of HMAC-SHA256 over the URL, keyed with the
// process's signing key for the reach (made on first use: the texts of two random UUIDs each).
std::string streamUrlSignature(std::string_view url, EntryReach reach);

// The reach whose signature of the URL is exactly the text; none when it is neither. Every
// character is compared against both, whatever differs first, so the time taken tells nothing
// about how much of it was right.
std::optional<EntryReach> signedReach(std::string_view url, std::string_view signature);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percentEncodeAll(std::string_view text);

// "/api/stream/" + name + "/hls/proxy?url=" + the encoded URL + "&sig=" + the URL's signature. The
// name is encoded like the URL (the usual names "pgm" and "pvw" stay as they are), so that no
// request can place a line break or a query of its own into a rewritten playlist.
std::string signedProxyUrl(std::string_view absoluteUrl, std::string_view name, EntryReach reach);

// The reference resolved against the base URL by the rules for relative references of RFC 3986
// (text only: escapes stay as written). A reference longer than 2 characters that holds "://" is
// taken unchanged, and so is any reference when the base has no scheme.
std::string resolveStreamUrl(std::string_view baseUrl, std::string_view reference);

// The URL without the user information of its authority ("http://user:pass@host/x" ->
// "http://host/x"); any other text unchanged. A playlist entry is signed and handed to a browser
// in this form only.
std::string withoutUserInfo(std::string_view url);

// The user information of the URL's authority, without its "@" ("user:pass" of
// "http://user:pass@host/x"); empty when it has none.
std::string_view userInfoOf(std::string_view url);

// The text with the user information of every "scheme://" URL in it replaced by "***" (the "@"
// stays, so that a reader sees that there was some). For log lines.
std::string redactUserInfo(std::string_view text);

// Every line of a rewritten playlist grows (a 200-character base makes a one-letter line some 300
// bytes), so the output is bounded on its own, whatever bounded the input.
struct RewriteLimits {
    std::size_t output = 16 * 1024 * 1024;
    std::size_t line = 65536;  // without its line end
};

// The playlist with every entry line and the first URI="..." attribute of every tag line replaced by
// its signed proxy URL (resolved against baseUrl, the URL the playlist came from after redirects).
// Lines split at "\n" lose one trailing "\r"; every output line ends with "\n". Comments, other tags
// and empty lines are kept. An output line or the whole output beyond its limit throws
// Poco::DataFormatException, before anything is signed or held.
std::string rewritePlaylist(std::string_view playlist, std::string_view baseUrl, std::string_view name,
                            EntryReach reach, const RewriteLimits& limits = {});

}  // namespace lumastra
