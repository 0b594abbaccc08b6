#pragma once

// Open Sound Control 1.0 over UDP: the message model, the parser of one datagram (bundles
// flattened, nested ones included), the encoder of one message and the packer that groups
// encoded messages into datagrams of bounded size. Pure functions: no state, no I/O, no logging,
// no exceptions (but memory exhaustion); a malformed packet is a false result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumastra {

// Only these five kinds of value reach the rest of the system; other tags are stepped over.
enum class OscArgumentKind { Int = 0, Float = 1, String = 2, True = 3, False = 4 };

// One value. The fields its kind does not use stay 0 or empty.
struct OscArgument {
    OscArgumentKind kind = OscArgumentKind::Int;
    int32_t intValue = 0;
    float floatValue = 0.0f;
    std::string text;
};

struct OscMessage {
    std::string address;  // begins with "/"; its other bytes are not examined
    std::vector<OscArgument> arguments;
};

// A bundle may hold its own bundle and 8 levels of bundles inside it.
inline constexpr int kOscMaxBundleDepth = 8;

// Appends the messages of one datagram to `messages` in wire order (depth first through nested
// bundles). On failure nothing is appended.
bool parseOscPacket(const uint8_t* data, std::size_t length, std::vector<OscMessage>& messages);
// One bundle element at nesting level `depth` (the datagram is level 0); appends as it goes, so
// the caller hands it a private list.
bool parseOscBundle(const uint8_t* data, std::size_t length, int depth, std::vector<OscMessage>& messages);
// One message element; `message` is unspecified on failure.
bool parseOscMessage(const uint8_t* data, std::size_t length, OscMessage& message);

// Appends text, one NUL, then NULs until the whole buffer's length is a multiple of 4.
void appendOscString(std::string& buffer, const std::string& text);
std::string encodeOscMessage(const OscMessage& message);
// Appends the encoded message to the buffer (which holds whole 4-byte units).
void appendOscMessage(std::string& buffer, const OscMessage& message);
// The datagrams for a list of messages: consecutive messages share "#bundle" datagrams with the
// time tag 1 of at most `limit` bytes; a message too large for a bundle of that limit goes alone,
// ahead of the bundle that collects the messages around it. An empty list gives no datagram.
std::vector<std::string> packOscDatagrams(const std::vector<OscMessage>& messages, std::size_t limit);

// Same kind and value; floats compare by bit pattern (0.0 and -0.0 differ).
bool oscArgumentsEqual(const OscArgument& a, const OscArgument& b);
// Int and Float their value, True 1, String and False 0.
double oscNumericValue(const OscArgument& argument);

OscArgument makeOscInt(int32_t value);
OscArgument makeOscFloat(float value);
OscArgument makeOscString(std::string text);

}  // namespace lumastra
