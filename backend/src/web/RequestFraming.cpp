#include "web/RequestFraming.h"

#include "web/RequestRouter.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <vector>

namespace lumastra {

namespace {

HeadCheck refuse(std::string_view reply, std::string reason) {
    HeadCheck check;
    check.verdict = HeadCheck::Verdict::Refuse;
    check.refusal = reply;
    check.reason = std::move(reason);
    return check;
}

HeadCheck badRequest(std::string reason) {
    return refuse(kBadRequestReply, std::move(reason));
}

// A field name is a token (RFC 9110): no blank, no control character, no separator.
bool isTokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Only blanks are optional white space around a value; a vertical tab or form feed is part of it.
std::string_view trimBlanks(std::string_view value) {
    const auto first = value.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
    return -1;
}

// The request line as the library splits it: it takes any run of white space (blank, tab, CR,
// vertical tab, form feed) as a separator and skips it before the method. Only the form in which
// every reading agrees is taken: method, target and version apart by one blank each and no other
// white space, so that the target judged here is the one the library hands the router.
bool splitRequestLine(std::string_view line, std::string_view& target) {
    if (line.find_first_of("\t\v\f\r") != std::string_view::npos) return false;
    const auto first = line.find(' ');
    if (first == 0 || first == std::string_view::npos) return false;
    const auto second = line.find(' ', first + 1);
    if (second == first + 1 || second == std::string_view::npos || second + 1 == line.size()) return false;
    if (line.find(' ', second + 1) != std::string_view::npos) return false;
    target = line.substr(first + 1, second - first - 1);
    return true;
}

}  // namespace

HeadCheck checkRequestHead(std::string_view bytes, std::size_t limit) {
    std::size_t start = 0;
    while (start < bytes.size() && (bytes[start] == '\r' || bytes[start] == '\n'))
        ++start;

    // Lines end with LF, optionally after CR; the head ends with the first empty line.
    std::vector<std::string_view> lines;
    std::size_t end = 0;
    for (std::size_t at = start; at < bytes.size();) {
        const std::size_t lf = bytes.find('\n', at);
        if (lf == std::string_view::npos) break;
        std::string_view line = bytes.substr(at, lf - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        at = lf + 1;
        if (line.empty()) {
            end = at;
            break;
        }
        lines.push_back(line);
    }
    if (end == 0 || end > limit) {
        if (bytes.size() >= limit || end > limit) return refuse(kHeadTooLargeReply, "request head too large");
        return {};
    }

    HeadCheck check;
    check.verdict = HeadCheck::Verdict::Accept;
    check.headLength = end;

    std::string_view target;
    if (!splitRequestLine(lines.front(), target)) return badRequest("request line not split by single blanks");
    check.stream = isStreamTarget(target);

    std::vector<std::string_view> lengths;
    std::vector<std::string_view> codings;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // The library would join a folded line to the one before it.
        if (line.front() == ' ' || line.front() == '\t') return badRequest("folded field line");
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return badRequest("field line without a colon");
        const std::string_view name = line.substr(0, colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return isTokenChar(static_cast<unsigned char>(c));
            }))
            return badRequest("bad field name");
        const std::string_view value = line.substr(colon + 1);
        if (value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos)
            return badRequest("control character in a field value");
        if (equalsIgnoringCase(name, "Content-Length"))
            lengths.push_back(trimBlanks(value));
        else if (equalsIgnoringCase(name, "Transfer-Encoding"))
            codings.push_back(trimBlanks(value));
        else if (equalsIgnoringCase(name, "Expect") &&
                 equalsIgnoringCase(trimBlanks(value).substr(0, std::string_view("100-continue").size()), "100-continue"))
            check.expectsContinue = true;
    }

    // A server and a proxy in front of it that each read a different framing would see different
    // requests: only one Content-Length of digits, or exactly one "chunked" without a length.
    if (!codings.empty()) {
        if (codings.size() > 1 || !equalsIgnoringCase(codings.front(), "chunked"))
            return badRequest("transfer coding other than chunked");
        if (!lengths.empty()) return badRequest("Content-Length beside Transfer-Encoding");
        check.body = HeadCheck::Body::Chunked;
        return check;
    }
    if (lengths.size() > 1) return badRequest("more than one Content-Length");
    if (lengths.size() == 1) {
        const std::string_view length = lengths.front();
        // A list such as "1,2" would be read as 12 by the library's number parser.
        if (length.empty() || length.size() > 18 || length.find_first_not_of("0123456789") != std::string_view::npos)
            return badRequest("Content-Length is not a number");
        std::uint64_t n = 0;
        for (char c : length)
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > 0) {
            check.body = HeadCheck::Body::Length;
            check.length = n;
        }
    }
    return check;
}

bool isStreamTarget(std::string_view target) {
    try {
        return isStreamPath(requestPath(target));
    } catch (const Poco::Exception&) {
        return false;  // no URI: the router answers it at once, like any path without a route
    }
}

std::size_t ChunkedBodyEnd::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && state_ != State::Done && state_ != State::Failed) {
        const char c = bytes[used];
        switch (state_) {
        case State::Size:
            if (const int digit = hexValue(c); digit >= 0) {
                // The library reads at most eight hex digits.
                if (left_ >> 28) {
                    state_ = State::Failed;
                    return used;
                }
                left_ = left_ * 16 + static_cast<std::uint64_t>(digit);
                sizeSeen_ = true;
            } else if (!sizeSeen_ && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
                // White space before a size is skipped, as the library does.
            } else if (!sizeSeen_) {
                state_ = State::Failed;
                return used;
            } else if (c == '\n') {
                state_ = left_ == 0 ? State::Trailer : State::Data;
            } else if (c == ';' || c == ' ' || c == '\t' || c == '\r') {
                state_ = State::Extension;
            } else {
                state_ = State::Failed;
                return used;
            }
            ++used;
            break;
        case State::Extension:
            if (c == '\n') state_ = left_ == 0 ? State::Trailer : State::Data;
            ++used;
            break;
        case State::Data: {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - used));
            used += take;
            left_ -= take;
            if (left_ == 0) state_ = State::DataCr;
            break;
        }
        case State::DataCr:
            state_ = c == '\r' ? State::DataLf : c == '\n' ? State::Size : State::Failed;
            if (state_ == State::Failed) return used;
            sizeSeen_ = false;
            ++used;
            break;
        case State::DataLf:
            if (c != '\n') {
                state_ = State::Failed;
                return used;
            }
            state_ = State::Size;
            ++used;
            break;
        case State::Trailer:
            // The library reads one line after the last chunk: only the empty one is understood
            // alike by both; a trailer field ends the count.
            if (c == '\r') {
                ++used;
            } else if (c == '\n') {
                ++used;
                state_ = State::Done;
            } else {
                state_ = State::Failed;
                return used;
            }
            break;
        default:
            break;
        }
    }
    return used;
}

}  // namespace lumastra
