/*
 * Converts between OSC packets and OscMessage values. On the way in, parseOscPacket tells a bare
 * message from a bundle, parseOscBundle walks the elements and calls itself for nested bundles,
 * and parseOscMessage turns type tags and data into arguments. On the way out, appendOscMessage
 * writes one message and packOscDatagrams gathers many into bundles within a size limit. The
 * functions share no changing state; they rely on big-endian numbers and on fields padded to
 * multiples of four bytes.
 */
#include "osc/OscCodec.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

namespace lumastra {

namespace {

// The array holds the terminating zero as well, because the tag fills eight bytes in the packet
// and is compared and written in full.
constexpr char kBundleTag[8] = {'#', 'b', 'u', 'n', 'd', 'l', 'e', '\0'};
constexpr std::size_t kBundleHeaderSize = 16;  // tag and time tag
constexpr std::size_t kSizeField = 4;

// Sizes are handled in 64 bits, so that a size read from a packet can never wrap.
constexpr uint64_t roundUp4(uint64_t n) {
    // Adding 3 and clearing the two low bits gives 5 -> 8 and 8 -> 8. In 32 bits a size of
    // 0xFFFFFFFF would wrap to 0 and pass the length checks.
    return (n + 3) & ~uint64_t{3};
}

// Byte-wise big-endian reads: the data may sit at any address.
uint32_t readU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t readU64(const uint8_t* p) {
    return (uint64_t{readU32(p)} << 32) | readU32(p + 4);
}

// Copies the bits instead of converting the value, so 0xFFFFFFFF becomes -1.
int32_t toInt32(uint32_t bits) {
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Saturates instead of cutting off the high bits: 5000000000 becomes 2147483647, where plain
// truncation would give 705032704.
int32_t clampToInt32(int64_t value) {
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

// Round to nearest single; beyond the range an infinity, chosen here rather than left to a
// conversion whose result the language does not define. Values above the largest single but
// below the half-way point to the next power round down to the largest single, as IEEE does.
float doubleToFloat(double value) {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    const double magnitude = std::fabs(value);
    const double halfwayToInfinity = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    if (magnitude >= halfwayToInfinity) {
        return value < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    }
    if (magnitude > static_cast<double>(FLT_MAX)) return value < 0 ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(value);
}

float bitsToFloat(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

uint32_t floatBits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Writes the highest byte first whatever the byte order of the machine; each cast keeps the low
// eight bits of the shifted value.
void appendU32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

// The length is tested first, so memcmp does not read past a packet shorter than the tag.
bool isBundleHeader(const uint8_t* data, std::size_t length) {
    return length >= sizeof kBundleTag && std::memcmp(data, kBundleTag, sizeof kBundleTag) == 0;
}

// Searches count bytes at most and gives a null pointer when there is no terminator, which the
// callers treat as a malformed packet or argument.
const uint8_t* findNul(const uint8_t* from, std::size_t count) {
    return static_cast<const uint8_t*>(std::memchr(from, 0, count));
}

}  // namespace

// All or nothing: on failure the list is as it was before the call, even if a bundle broke only at
// its last element. Messages already in the list are kept.
bool parseOscPacket(const uint8_t* data, std::size_t length, std::vector<OscMessage>& messages) {
    if (length == 0) return false;
    if (data[0] == '/') {
        OscMessage message;
        if (!parseOscMessage(data, length, message)) return false;
        messages.push_back(std::move(message));
        return true;
    }
    if (!isBundleHeader(data, length)) return false;
    // Appended in place (no second list per datagram); a failure takes back what this call added.
    const std::size_t before = messages.size();
    if (!parseOscBundle(data, length, 0, messages)) {
        messages.resize(before);
        return false;
    }
    return true;
}

// Each element is a four-byte size followed by a message or another bundle. The depth limit bounds
// the recursion, since the nesting is chosen by the sender. On failure, messages already appended
// stay in the list; parseOscPacket removes them.
bool parseOscBundle(const uint8_t* data, std::size_t length, int depth, std::vector<OscMessage>& messages) {
    if (depth > kOscMaxBundleDepth || length < kBundleHeaderSize || !isBundleHeader(data, length))
        return false;
    // The time tag is ignored: every message is acted on at once.
    uint64_t offset = kBundleHeaderSize;
    while (offset < length) {
        const uint64_t left = length - offset;
        if (left < kSizeField) return false;
        const uint64_t size = readU32(data + offset);
        // left is at least 4 here, so the subtraction cannot wrap. Refusing size 0 makes the read
        // of element[0] below valid.
        if (size == 0 || size > left - kSizeField) return false;
        const uint8_t* element = data + offset + kSizeField;
        if (element[0] == '#') {
            if (!parseOscBundle(element, static_cast<std::size_t>(size), depth + 1, messages)) return false;
        } else {
            OscMessage message;
            if (!parseOscMessage(element, static_cast<std::size_t>(size), message)) return false;
            messages.push_back(std::move(message));
        }
        offset += kSizeField + size;
    }
    return true;
}

// Reads the address, then the tag string, then the data one tag at a time. pos never passes end:
// fixed sizes are checked before they are consumed, and padded text is capped with std::min. On
// failure the message may be partly filled, so callers must discard it.
bool parseOscMessage(const uint8_t* data, std::size_t length, OscMessage& message) {
    message.address.clear();
    message.arguments.clear();
    if (length == 0) return false;
    const uint8_t* addressEnd = findNul(data, length);
    if (!addressEnd || addressEnd == data || data[0] != '/') return false;
    const uint64_t addressLength = static_cast<uint64_t>(addressEnd - data);
    message.address.assign(reinterpret_cast<const char*>(data), addressLength);

    const uint64_t end = length;
    // The 1 is for the terminator: "/mode" has 5 characters, takes 6 bytes and is padded to 8. The
    // cap accepts a last field whose padding was left off.
    uint64_t pos = std::min(roundUp4(addressLength + 1), end);
    if (pos == end) return true;  // no type tag string

    const uint8_t* tagsEnd = findNul(data + pos, static_cast<std::size_t>(end - pos));
    if (!tagsEnd) return false;
    const uint64_t tagsStart = pos;
    const uint64_t tagsLength = static_cast<uint64_t>(tagsEnd - data) - tagsStart;
    if (tagsLength < 2 || data[tagsStart] != ',') return true;  // no arguments; the rest is ignored
    pos = std::min(tagsStart + roundUp4(tagsLength + 1), end);

    // Starts behind the comma. Tags that are only skipped add no argument, so positions in the
    // arguments list can differ from positions in the tag string: "bi" yields a single Int.
    for (uint64_t t = tagsStart + 1; t < tagsStart + tagsLength; ++t) {
        const uint64_t left = end - pos;
        const uint8_t* at = data + pos;
        switch (static_cast<char>(data[t])) {
            case 'i':
            case 'c':
                if (left < 4) return false;
                message.arguments.push_back(makeOscInt(toInt32(readU32(at))));
                pos += 4;
                break;
            case 'h': {
                if (left < 8) return false;
                const uint64_t bits = readU64(at);
                int64_t value;
                std::memcpy(&value, &bits, sizeof value);
                // Arguments hold 32-bit integers, so a 64-bit value outside that range is clamped
                // to the nearest limit.
                message.arguments.push_back(makeOscInt(clampToInt32(value)));
                pos += 8;
                break;
            }
            case 'f':
                if (left < 4) return false;
                message.arguments.push_back(makeOscFloat(bitsToFloat(readU32(at))));
                pos += 4;
                break;
            case 'd': {
                if (left < 8) return false;
                const uint64_t bits = readU64(at);
                double value;
                std::memcpy(&value, &bits, sizeof value);
                message.arguments.push_back(makeOscFloat(doubleToFloat(value)));
                pos += 8;
                break;
            }
            case 's':
            case 'S': {
                if (left == 0) return false;
                const uint8_t* textEnd = findNul(at, static_cast<std::size_t>(left));
                if (!textEnd) return false;
                const uint64_t textLength = static_cast<uint64_t>(textEnd - at);
                message.arguments.push_back(
                    makeOscString(std::string(reinterpret_cast<const char*>(at), textLength)));
                pos = std::min(pos + roundUp4(textLength + 1), end);
                break;
            }
            case 'T': {
                OscArgument argument;
                argument.kind = OscArgumentKind::True;
                message.arguments.push_back(std::move(argument));
                break;
            }
            case 'F': {
                OscArgument argument;
                argument.kind = OscArgumentKind::False;
                message.arguments.push_back(std::move(argument));
                break;
            }
            case 'b': {
                if (left < kSizeField) return false;
                // The size is widened to 64 bits before rounding, and the rounded size is what
                // must fit: a blob of 5 bytes needs 8 behind its size field.
                const uint64_t rounded = roundUp4(readU32(at));
                if (rounded > left - kSizeField) return false;
                pos += kSizeField + rounded;
                break;
            }
            case 'm':
            case 'r':
                if (left < 4) return false;
                pos += 4;
                break;
            case 't':
                if (left < 8) return false;
                pos += 8;
                break;
            // These tags carry no data. Ignoring the brackets flattens an array, so its elements
            // become ordinary arguments.
            case 'I':
            case 'N':
            case '[':
            case ']':
                break;
            default:
                // The data size of an unknown tag is unknown too, so the arguments after it could
                // not be located; the whole message is refused.
                return false;
        }
    }
    return true;
}

// Pads by the size of the whole buffer, not of the text, so the buffer must already be a multiple
// of four long. Text of 4 characters takes 8 bytes, because the terminator is always written.
void appendOscString(std::string& buffer, const std::string& text) {
    buffer += text;
    buffer.push_back('\0');
    while (buffer.size() % 4 != 0)
        buffer.push_back('\0');
}

std::string encodeOscMessage(const OscMessage& message) {
    std::string out;
    appendOscMessage(out, message);
    return out;
}

// Goes through the arguments twice, because all tags come before all data. "/mode" with "auto"
// takes 8 bytes for the address, 4 for the tags and 8 for the text, 20 in all. Both loops must
// cover the same kinds, or a reader would lose its place.
void appendOscMessage(std::string& out, const OscMessage& message) {
    appendOscString(out, message.address);
    std::string tags = ",";
    for (const auto& argument : message.arguments) {
        switch (argument.kind) {
            case OscArgumentKind::Int:
                tags.push_back('i');
                break;
            case OscArgumentKind::Float:
                tags.push_back('f');
                break;
            case OscArgumentKind::String:
                tags.push_back('s');
                break;
            case OscArgumentKind::True:
                tags.push_back('T');
                break;
            case OscArgumentKind::False:
                tags.push_back('F');
                break;
        }
    }
    appendOscString(out, tags);
    for (const auto& argument : message.arguments) {
        switch (argument.kind) {
            case OscArgumentKind::Int:
                appendU32(out, static_cast<uint32_t>(argument.intValue));
                break;
            case OscArgumentKind::Float:
                appendU32(out, floatBits(argument.floatValue));
                break;
            case OscArgumentKind::String:
                appendOscString(out, argument.text);
                break;
            // True and False are expressed by their tag alone.
            case OscArgumentKind::True:
            case OscArgumentKind::False:
                break;
        }
    }
}

// Fills a bundle until the next message would exceed the limit, then starts another. With a limit
// of 100 and messages of 40 bytes, one gives 16 + 44 = 60; a second would make 104, so it opens a
// new bundle. An empty list gives no datagrams.
std::vector<std::string> packOscDatagrams(const std::vector<OscMessage>& messages, std::size_t limit) {
    static const std::string kHeader = [] {
        std::string header(kBundleTag, sizeof kBundleTag);
        // Seven zero bytes and a final 1 form the 8-byte big-endian time tag, which brings the
        // header to kBundleHeaderSize.
        header.append(7, '\0');
        header.push_back('\1');  // time tag 1: at once
        return header;
    }();
    std::vector<std::string> datagrams;
    std::string bundle;
    std::string encoded;  // one buffer for every message of the list
    for (const auto& message : messages) {
        encoded.clear();
        appendOscMessage(encoded, message);
        const std::size_t n = encoded.size();
        // A message that does not fit even in a bundle of its own is sent bare, without the 20
        // bytes of header and size field. It is not split, so such a datagram can be longer than
        // the limit.
        if (n + kSizeField + kBundleHeaderSize > limit) {
            datagrams.push_back(encoded);
            continue;
        }
        if (!bundle.empty() && bundle.size() + kSizeField + n > limit) {
            datagrams.push_back(std::move(bundle));
            // A moved-from string has an unspecified value, so it is cleared before the empty test
            // below decides whether a header is needed.
            bundle.clear();
        }
        if (bundle.empty()) bundle = kHeader;
        appendU32(bundle, static_cast<uint32_t>(n));
        bundle += encoded;
    }
    if (!bundle.empty()) datagrams.push_back(std::move(bundle));
    return datagrams;
}

// Floats are compared by their bits: a NaN equals the same NaN, which == would deny, so it does
// not look like a new value each time; 0.0 and -0.0 count as different.
bool oscArgumentsEqual(const OscArgument& a, const OscArgument& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case OscArgumentKind::Int:
            return a.intValue == b.intValue;
        case OscArgumentKind::Float:
            return floatBits(a.floatValue) == floatBits(b.floatValue);
        case OscArgumentKind::String:
            return a.text == b.text;
        case OscArgumentKind::True:
        case OscArgumentKind::False:
            return true;
    }
    return false;
}

// Both int32_t and float convert to double without loss. A String gives 0 just as False does, so
// callers for whom text matters must test the kind first.
double oscNumericValue(const OscArgument& argument) {
    switch (argument.kind) {
        case OscArgumentKind::Int:
            return argument.intValue;
        case OscArgumentKind::Float:
            return argument.floatValue;
        case OscArgumentKind::True:
            return 1.0;
        case OscArgumentKind::String:
        case OscArgumentKind::False:
            return 0.0;
    }
    return 0.0;
}

OscArgument makeOscInt(int32_t value) {
    OscArgument argument;
    argument.kind = OscArgumentKind::Int;
    argument.intValue = value;
    return argument;
}

OscArgument makeOscFloat(float value) {
    OscArgument argument;
    argument.kind = OscArgumentKind::Float;
    argument.floatValue = value;
    return argument;
}

OscArgument makeOscString(std::string text) {
    OscArgument argument;
    argument.kind = OscArgumentKind::String;
    argument.text = std::move(text);
    return argument;
}

}  // namespace lumastra
