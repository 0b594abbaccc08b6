// libFuzzer target for the OSC packet parser: any bytes must be parsed without a fault, and what
// it accepts must survive encoding, packing and parsing again unchanged.

#include "osc/OscCodec.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "OSC codec property broken: %s\n", what);
        std::abort();
    }
}

bool sameMessages(const std::vector<lumastra::OscMessage>& a, const std::vector<lumastra::OscMessage>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].address != b[i].address || a[i].arguments.size() != b[i].arguments.size()) return false;
        for (std::size_t k = 0; k < a[i].arguments.size(); ++k)
            if (!lumastra::oscArgumentsEqual(a[i].arguments[k], b[i].arguments[k])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<lumastra::OscMessage> messages{lumastra::OscMessage{"/before", {}}};
    if (!lumastra::parseOscPacket(data, size, messages)) {
        require(messages.size() == 1 && messages[0].address == "/before",
                "a refused packet changed the list");
        return 0;
    }
    messages.erase(messages.begin());
    for (const auto& message : messages)
        require(!message.address.empty() && message.address[0] == '/', "an address without its slash");

    // An address with a NUL inside cannot exist after a parse, so every message encodes and comes back.
    std::vector<lumastra::OscMessage> again;
    for (const auto& datagram : lumastra::packOscDatagrams(messages, 1400)) {
        const std::size_t before = again.size();
        require(lumastra::parseOscPacket(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                                         again),
                "a packed datagram does not parse");
        require(datagram.size() <= 1400 || again.size() == before + 1,
                "an oversized datagram holds more than one");
    }
    // Packing moves oversized messages ahead of their bundle; compare the sorted-out halves.
    std::vector<lumastra::OscMessage> small, large, smallAgain, largeAgain;
    for (const auto& m : messages)
        (lumastra::encodeOscMessage(m).size() + 20 > 1400 ? large : small).push_back(m);
    for (const auto& m : again)
        (lumastra::encodeOscMessage(m).size() + 20 > 1400 ? largeAgain : smallAgain).push_back(m);
    require(sameMessages(small, smallAgain) && sameMessages(large, largeAgain),
            "a round trip changed a message");
    return 0;
}
