#pragma once

// The stream proxy's text functions, without I/O: an HLS playlist fetched from a source is
// rewritten so that every entry points back at the proxy as a signed URL, and the proxy later
// fetches only URLs whose signature it made itself. The signing key exists only in the running
// process: signed URLs of an earlier process no longer verify.

#include <string>
#include <string_view>

namespace lumastra {

// The first 32 lower-case hexadecimal characters of HMAC-SHA256 over the URL, keyed with the
// process's signing key (made on first use: the texts of two random UUIDs).
std::string streamUrlSignature(std::string_view url);

// True when signature is exactly streamUrlSignature(url); every character is compared, whatever
// differs first, so the time taken tells nothing about how much of it was right.
bool streamUrlSignatureMatches(std::string_view url, std::string_view signature);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case hex digits.
std::string percentEncodeAll(std::string_view text);

// "/api/stream/" + name + "/hls/proxy?url=" + the encoded URL + "&sig=" + the URL's signature. The
// name is encoded like the URL (the usual names "pgm" and "pvw" stay as they are), so that no
// request can place a line break or a query of its own into a rewritten playlist.
std::string signedProxyUrl(std::string_view absoluteUrl, std::string_view name);

// The reference resolved against the base URL by the rules for relative references of RFC 3986
// (text only: escapes stay as written). A reference longer than 2 characters that holds "://" is
// taken unchanged, and so is any reference when the base has no scheme.
std::string resolveStreamUrl(std::string_view baseUrl, std::string_view reference);

// The playlist with every entry line and the first URI="..." attribute of every tag line replaced by
// its signed proxy URL (resolved against baseUrl, the URL the playlist came from after redirects).
// Lines split at "\n" lose one trailing "\r"; every output line ends with "\n". Comments, other tags
// and empty lines are kept.
std::string rewritePlaylist(std::string_view playlist, std::string_view baseUrl, std::string_view name);

}  // namespace lumastra
