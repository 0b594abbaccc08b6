#include "api/PlaylistSigning.h"

#include <Poco/UUIDGenerator.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

namespace lumastra {

namespace {

constexpr std::size_t kSignatureLength = 32;

// Made once, on the first signature; held only in memory.
const std::string& signingKey() {
    static const std::string key = [] {
        Poco::UUIDGenerator& generator = Poco::UUIDGenerator::defaultGenerator();
        return generator.createRandom().toString() + generator.createRandom().toString();
    }();
    return key;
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

// RFC 3986, 5.2.4.
std::string removeDotSegments(std::string_view input) {
    std::string output;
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
            const std::size_t last = output.rfind('/');
            output.erase(last == std::string::npos ? 0 : last);
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            const std::size_t next = input.find('/', 1);
            const std::size_t take = next == std::string_view::npos ? input.size() : next;
            output.append(input.substr(0, take));
            input.remove_prefix(take);
        }
    }
    return output;
}

}  // namespace

std::string streamUrlSignature(std::string_view url) {
    const std::string& key = signingKey();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(url.data()), url.size(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(kSignatureLength);
    for (std::size_t i = 0; i < kSignatureLength / 2; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

bool streamUrlSignatureMatches(std::string_view url, std::string_view signature) {
    if (signature.size() != kSignatureLength) return false;
    const std::string expected = streamUrlSignature(url);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < kSignatureLength; ++i)
        difference |= static_cast<unsigned char>(expected[i] ^ signature[i]);
    return difference == 0;
}

std::string percentEncodeAll(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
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
    return out;
}

std::string signedProxyUrl(std::string_view absoluteUrl, std::string_view name) {
    return "/api/stream/" + percentEncodeAll(name) + "/hls/proxy?url=" + percentEncodeAll(absoluteUrl) +
           "&sig=" + streamUrlSignature(absoluteUrl);
}

std::string resolveStreamUrl(std::string_view baseUrl, std::string_view reference) {
    if (reference.size() > 2 && reference.find("://") != std::string_view::npos)
        return std::string(reference);
    const UriParts base = splitUri(baseUrl);
    if (!base.scheme) return std::string(reference);
    const UriParts ref = splitUri(reference);

    // RFC 3986, 5.2.2 (strict: a reference's own scheme always wins).
    std::string scheme(ref.scheme ? *ref.scheme : *base.scheme);
    std::optional<std::string_view> authority;
    std::string path;
    std::optional<std::string_view> query;
    if (ref.scheme) {
        authority = ref.authority;
        path = removeDotSegments(ref.path);
        query = ref.query;
    } else if (ref.authority) {
        authority = ref.authority;
        path = removeDotSegments(ref.path);
        query = ref.query;
    } else {
        authority = base.authority;
        if (ref.path.empty()) {
            path = std::string(base.path);
            query = ref.query ? ref.query : base.query;
        } else {
            if (ref.path.front() == '/') {
                path = removeDotSegments(ref.path);
            } else if (base.authority && base.path.empty()) {
                path = removeDotSegments("/" + std::string(ref.path));
            } else {
                const std::size_t slash = base.path.rfind('/');
                const std::string_view directory =
                    slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1);
                path = removeDotSegments(std::string(directory) + std::string(ref.path));
            }
            query = ref.query;
        }
    }

    // RFC 3986, 5.3.
    std::string out = scheme + ":";
    if (authority) out.append("//").append(*authority);
    out.append(path);
    if (query) out.append("?").append(*query);
    if (ref.fragment) out.append("#").append(*ref.fragment);
    return out;
}

std::string rewritePlaylist(std::string_view playlist, std::string_view baseUrl, std::string_view name) {
    static constexpr std::string_view kOpener = "URI=\"";
    std::string out;
    out.reserve(playlist.size() * 2);
    while (!playlist.empty()) {
        const std::size_t end = playlist.find('\n');
        std::string_view line = playlist.substr(0, end);
        playlist.remove_prefix(end == std::string_view::npos ? playlist.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        if (line.empty()) {
            // kept empty
        } else if (line.front() == '#') {
            const std::size_t opener = line.find(kOpener);
            const std::size_t valueStart =
                opener == std::string_view::npos ? opener : opener + kOpener.size();
            const std::size_t close =
                valueStart == std::string_view::npos ? valueStart : line.find('"', valueStart);
            if (close == std::string_view::npos) {
                out.append(line);
            } else {
                out.append(line.substr(0, valueStart));
                out.append(signedProxyUrl(
                    resolveStreamUrl(baseUrl, line.substr(valueStart, close - valueStart)), name));
                out.append(line.substr(close));
            }
        } else {
            out.append(signedProxyUrl(resolveStreamUrl(baseUrl, line), name));
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace lumastra
