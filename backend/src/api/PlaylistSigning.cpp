#include "api/PlaylistSigning.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>
#include <string>
#include <utility>

namespace lumastra {

namespace {

constexpr std::size_t kSignatureLength = 32;

// Made once, on the first signature; held only in memory.
const std::string& signingKey(EntryReach reach) {
    struct Keys {
        std::string anywhere;
        std::string otherComputers;
    };
    static const Keys keys = [] {
        Poco::UUIDGenerator& generator = Poco::UUIDGenerator::defaultGenerator();
        const auto make = [&] { return generator.createRandom().toString() + generator.createRandom().toString(); };
        Keys made;
        made.anywhere = make();
        made.otherComputers = make();
        return made;
    }();
    return reach == EntryReach::Anywhere ? keys.anywhere : keys.otherComputers;
}

// Every character compared, whatever differs first.
bool sameSignature(std::string_view expected, std::string_view signature) {
    unsigned char difference = 0;
    for (std::size_t i = 0; i < kSignatureLength; ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ signature[i]);
    return difference == 0;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// A URI reference taken apart as RFC 3986 (appendix B) does, keeping which parts were present.
struct UriParts {
    std::optional<std::string_view> scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

bool isSchemeChar(char c, bool first) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

UriParts splitUri(std::string_view text) {
    UriParts parts;
    const std::size_t colon = text.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
        bool valid = true;
        for (std::size_t i = 0; i < colon && valid; ++i)
            valid = isSchemeChar(text[i], i == 0);
        if (valid) {
            parts.scheme = text.substr(0, colon);
            text.remove_prefix(colon + 1);
        }
    }
    if (text.substr(0, 2) == "//") {
        text.remove_prefix(2);
        const std::size_t end = std::min(text.find_first_of("/?#"), text.size());
        parts.authority = text.substr(0, end);
        text.remove_prefix(end);
    }
    const std::size_t hash = text.find('#');
    if (hash != std::string_view::npos) {
        parts.fragment = text.substr(hash + 1);
        text = text.substr(0, hash);
    }
    const std::size_t question = text.find('?');
    if (question != std::string_view::npos) {
        parts.query = text.substr(question + 1);
        text = text.substr(0, question);
    }
    parts.path = text;
    return parts;
}

// RFC 3986, 5.2.4: the path without its dot segments, appended to out. What a ".." removes never
// reaches before where the path began.
void appendWithoutDotSegments(std::string& out, std::string_view input) {
    const std::size_t start = out.size();
    while (!input.empty()) {
        if (input.substr(0, 3) == "../") {
            input.remove_prefix(3);
        } else if (input.substr(0, 2) == "./") {
            input.remove_prefix(2);
        } else if (input.substr(0, 3) == "/./") {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.substr(0, 4) == "/../" || input == "/..") {
            input = input.size() == 3 ? std::string_view("/") : input.substr(3);
            const std::size_t last = out.rfind('/');
            out.erase(last == std::string::npos || last < start ? start : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t next = input.find('/', 1);
            const std::size_t take = next == std::string_view::npos ? input.size() : next;
            out.append(input.substr(0, take));
            input.remove_prefix(take);
        }
    }
}

// resolveStreamUrl, appended to out; scratch is room for a merged path. Both keep their capacity
// from one call to the next, so that a playlist's lines are resolved without an allocation each.
void appendResolved(std::string& out, std::string& scratch, std::string_view baseUrl, std::string_view reference) {
    if (reference.size() > 2 && reference.find("://") != std::string_view::npos) {
        out.append(reference);
        return;
    }
    const UriParts base = splitUri(baseUrl);
    if (!base.scheme) {
        out.append(reference);
        return;
    }
    const UriParts ref = splitUri(reference);

    // RFC 3986, 5.2.2 (strict: a reference's own scheme always wins), written out as 5.3 does.
    out.append(ref.scheme ? *ref.scheme : *base.scheme).push_back(':');
    const auto authority = [&](const std::optional<std::string_view>& a) {
        if (a) out.append("//").append(*a);
    };
    std::optional<std::string_view> query;
    if (ref.scheme || ref.authority) {
        authority(ref.authority);
        appendWithoutDotSegments(out, ref.path);
        query = ref.query;
    } else {
        authority(base.authority);
        if (ref.path.empty()) {
            out.append(base.path);
            query = ref.query ? ref.query : base.query;
        } else {
            if (ref.path.front() == '/') {
                appendWithoutDotSegments(out, ref.path);
            } else {
                // Merged with the base's folder (5.2.3).
                scratch.clear();
                if (base.authority && base.path.empty()) {
                    scratch.push_back('/');
                } else {
                    const std::size_t slash = base.path.rfind('/');
                    if (slash != std::string_view::npos) scratch.append(base.path.substr(0, slash + 1));
                }
                scratch.append(ref.path);
                appendWithoutDotSegments(out, scratch);
            }
            query = ref.query;
        }
    }
    if (query) out.append("?").append(*query);
    if (ref.fragment) out.append("#").append(*ref.fragment);
}

void appendSignature(std::string& out, std::string_view url, EntryReach reach) {
    const std::string& key = signingKey(reach);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kSignatureLength / 2; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
}

void appendPercentEncoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
}

std::size_t percentEncodedLength(std::string_view text) {
    std::size_t length = 0;
    for (const char c : text)
        length += isUnreserved(static_cast<unsigned char>(c)) ? 1 : 3;
    return length;
}

constexpr std::string_view kEntryPrefix = "/api/stream/";
constexpr std::string_view kEntryPath = "/hls/proxy?url=";
constexpr std::string_view kEntrySignature = "&sig=";

void appendSignedProxyUrl(std::string& out, std::string_view absoluteUrl, std::string_view name, EntryReach reach) {
    out.append(kEntryPrefix);
    appendPercentEncoded(out, name);
    out.append(kEntryPath);
    appendPercentEncoded(out, absoluteUrl);
    out.append(kEntrySignature);
    appendSignature(out, absoluteUrl, reach);
}

// One line of a playlist taken apart: the text before the entry, the entry's reference (none for a
// line without one) and the text after it.
struct PlaylistLine {
    std::string_view head;
    std::optional<std::string_view> reference;
    std::string_view tail;
};

// Calls visit for each line: split at "\n", one trailing "\r" removed.
template <class Visit>
void forEachLine(std::string_view playlist, Visit&& visit) {
    static constexpr std::string_view kOpener = "URI=\"";
    while (!playlist.empty()) {
        const std::size_t end = playlist.find('\n');
        std::string_view line = playlist.substr(0, end);
        playlist.remove_prefix(end == std::string_view::npos ? playlist.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.empty()) {
            visit(PlaylistLine{});
        } else if (line.front() == '#') {
            const std::size_t opener = line.find(kOpener);
            const std::size_t valueStart = opener == std::string_view::npos ? opener : opener + kOpener.size();
            const std::size_t close =
                valueStart == std::string_view::npos ? valueStart : line.find('"', valueStart);
            if (close == std::string_view::npos)
                visit(PlaylistLine{line, std::nullopt, {}});
            else
                visit(PlaylistLine{line.substr(0, valueStart), line.substr(valueStart, close - valueStart),
                                   line.substr(close)});
        } else {
            visit(PlaylistLine{{}, line, {}});
        }
    }
}

}  // namespace

std::string streamUrlSignature(std::string_view url, EntryReach reach) {
    std::string out;
    appendSignature(out, url, reach);
    return out;
}

std::optional<EntryReach> signedReach(std::string_view url, std::string_view signature) {
    if (signature.size() != kSignatureLength) return std::nullopt;
    const bool anywhere = sameSignature(streamUrlSignature(url, EntryReach::Anywhere), signature);
    const bool otherComputers = sameSignature(streamUrlSignature(url, EntryReach::OtherComputers), signature);
    if (anywhere) return EntryReach::Anywhere;
    if (otherComputers) return EntryReach::OtherComputers;
    return std::nullopt;
}

std::string percentEncodeAll(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 3);
    appendPercentEncoded(out, text);
    return out;
}

std::string signedProxyUrl(std::string_view absoluteUrl, std::string_view name, EntryReach reach) {
    std::string out;
    appendSignedProxyUrl(out, absoluteUrl, name, reach);
    return out;
}

std::string resolveStreamUrl(std::string_view baseUrl, std::string_view reference) {
    std::string out;
    std::string scratch;
    appendResolved(out, scratch, baseUrl, reference);
    return out;
}

namespace {

// Where the user information of the URL that begins at `at` lies: [start, at '@'), or nothing
// when it has none. The authority ends at "/", "?", "#", or anything that ends a URL in a text.
std::optional<std::pair<std::size_t, std::size_t>> userInfoAt(std::string_view text, std::size_t at) {
    std::size_t i = at;
    if (i >= text.size() || !isSchemeChar(text[i], true)) return std::nullopt;
    while (i < text.size() && isSchemeChar(text[i], false))
        ++i;
    if (text.compare(i, 3, "://") != 0) return std::nullopt;
    const std::size_t start = i + 3;
    std::optional<std::size_t> lastAt;
    for (std::size_t k = start; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' ||
            c == '\'' || c == '<' || c == '>')
            break;
        if (c == '@') lastAt = k;
    }
    if (!lastAt) return std::nullopt;
    return std::make_pair(start, *lastAt);
}

// The URL without its user information and its "@", in place.
void eraseUserInfo(std::string& url) {
    if (const auto span = userInfoAt(url, 0)) url.erase(span->first, span->second + 1 - span->first);
}

}  // namespace

std::string withoutUserInfo(std::string_view url) {
    std::string out(url);
    eraseUserInfo(out);
    return out;
}

std::string_view userInfoOf(std::string_view url) {
    const auto span = userInfoAt(url, 0);
    return span ? url.substr(span->first, span->second - span->first) : std::string_view();
}

std::string redactUserInfo(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t from = 0;
    for (std::size_t mark; (mark = text.find("://", from)) != std::string_view::npos;) {
        from = mark + 3;
        // The scheme is the run of scheme characters just before the mark.
        std::size_t begin = mark;
        while (begin > copied && isSchemeChar(text[begin - 1], false))
            --begin;
        while (begin < mark && !isSchemeChar(text[begin], true))
            ++begin;
        const auto span = userInfoAt(text, begin);
        if (!span) continue;
        out.append(text.substr(copied, span->first - copied)).append("***");
        copied = span->second;
        from = span->second;
    }
    out.append(text.substr(copied));
    return out;
}

std::string rewritePlaylist(std::string_view playlist, std::string_view baseUrl, std::string_view name,
                            EntryReach reach, const RewriteLimits& limits) {
    // The whole output is measured first, without a signature made or a line held, and refused
    // when a line or the whole would pass its limit; only then is it built.
    static constexpr std::size_t kFixed =
        kEntryPrefix.size() + kEntryPath.size() + kEntrySignature.size() + kSignatureLength;
    const std::size_t nameLength = percentEncodedLength(name);
    std::string resolved;
    std::string scratch;
    // An entry never carries user information to the browser (the source's own login among it).
    const auto resolve = [&](std::string_view reference) -> std::string_view {
        resolved.clear();
        appendResolved(resolved, scratch, baseUrl, reference);
        eraseUserInfo(resolved);
        return resolved;
    };
    std::size_t total = 0;
    forEachLine(playlist, [&](const PlaylistLine& line) {
        std::size_t length = line.head.size() + line.tail.size();
        if (line.reference) length += kFixed + nameLength + percentEncodedLength(resolve(*line.reference));
        if (length > limits.line)
            throw Poco::DataFormatException("rewritten playlist line longer than " + std::to_string(limits.line) +
                                            " bytes");
        total += length + 1;
        if (total > limits.output)
            throw Poco::DataFormatException("rewritten playlist larger than " + std::to_string(limits.output) +
                                            " bytes");
    });

    std::string out;
    out.reserve(total);
    forEachLine(playlist, [&](const PlaylistLine& line) {
        out.append(line.head);
        if (line.reference) appendSignedProxyUrl(out, resolve(*line.reference), name, reach);
        out.append(line.tail).push_back('\n');
    });
    return out;
}

}  // namespace lumastra
