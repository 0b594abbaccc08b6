/*
 * Checks the OSC codec in both directions, from bytes to OscMessage lists and from lists back to
 * bytes, down to single padding bytes. Input comes from the shared packet table or is built by
 * hand with OscBytes and bundleOf, and parsed lists are mostly compared as text through describe.
 * The packing tests feed datagrams back into parseOscPacket, which appends to the list it is
 * given, so one list can collect several datagrams. The last test fixes the equality rules that
 * the round trip test relies on.
 */
#include "osc/OscCodec.h"
#include "osc/OscPacketCases.h"
#include "osc/OscStudio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace lumastra::test {
namespace {

// Ends each message with a newline, so comparing two results also compares the number and order of
// messages.
std::string describe(const std::vector<OscMessage>& messages) {
    std::string out;
    for (const auto& m : messages) out += describeOsc(m, ":") + "\n";
    return out;
}

// Returns a view into s, not a copy: the string must outlive every use of the pointer.
const uint8_t* bytesOf(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

TEST(OscCodecTest, ParsesTheTableOfHandBuiltPackets) {
    for (const auto& c : oscPacketCases()) {
        SCOPED_TRACE(c.name);
        // Also one byte off alignment: every read of the parser must be byte-wise.
        for (std::size_t offset : {0, 1}) {
            std::string buffer = std::string(offset, 'z') + c.bytes;
            std::vector<OscMessage> messages;
            // The length is that of the packet alone, so the 'z' in front is never counted as
            // input.
            const bool ok = parseOscPacket(bytesOf(buffer) + offset, c.bytes.size(), messages);
            EXPECT_EQ(ok, c.accepted);
            EXPECT_EQ(describe(messages), c.expected);
        }
    }
}

TEST(OscCodecTest, FieldsOtherKindsDoNotUseStayEmpty) {
    // One argument of each kind in tag order f, s, i, T. Only the first three have data bytes; T
    // is carried by its tag alone.
    const std::string bytes = OscBytes().str("/a").str(",fsiT").f32(1.0f).str("t").u32(3).bytes;
    std::vector<OscMessage> messages;
    ASSERT_TRUE(parseOscPacket(bytesOf(bytes), bytes.size(), messages));
    const auto& args = messages.at(0).arguments;
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0].intValue, 0);
    EXPECT_TRUE(args[0].text.empty());
    EXPECT_EQ(args[1].floatValue, 0.0f);
    EXPECT_EQ(args[1].intValue, 0);
    EXPECT_EQ(args[2].floatValue, 0.0f);
    EXPECT_TRUE(args[2].text.empty());
    EXPECT_EQ(args[3].intValue, 0);
}

TEST(OscCodecTest, AFailedParseLeavesTheCallersListUntouched) {
    std::vector<OscMessage> messages{OscMessage{"/kept", {makeOscInt(1)}}};
    const std::string good = OscBytes().str("/a").str(",i").u32(7).bytes;
    // The stray bytes come last, so both messages have been read before the error shows. Neither
    // may reach the caller.
    const std::string bad = bundleOf({good, good}) + "ab";  // two good messages, then stray bytes
    EXPECT_FALSE(parseOscPacket(bytesOf(bad), bad.size(), messages));
    EXPECT_EQ(describe(messages), "/kept i:1\n");

    // Success appends: "/kept" stays in front of the new message.
    EXPECT_TRUE(parseOscPacket(bytesOf(good), good.size(), messages));
    EXPECT_EQ(describe(messages), "/kept i:1\n/a i:7\n");
}

TEST(OscCodecTest, EncodesMessagesByteForByte) {
    // The explicit length is needed because the literal contains NULs. "/mode" pads to 8 bytes,
    // ",s" to 4, and "auto" takes 8, since a string that fills its 4 bytes still needs a
    // terminator: 20 in all.
    EXPECT_EQ(encodeOscMessage({"/mode", {makeOscString("auto")}}),
              std::string("/mode\0\0\0,s\0\0auto\0\0\0\0", 20));
    EXPECT_EQ(encodeOscMessage({"/refresh", {}}), std::string("/refresh\0\0\0\0,\0\0\0", 16));
    OscArgument t, f;
    t.kind = OscArgumentKind::True;
    f.kind = OscArgumentKind::False;
    // True and False add no bytes after the tags, so the data goes from 1.5 straight to "abc". -2
    // is written in two's complement as 0xFFFFFFFE.
    EXPECT_EQ(encodeOscMessage({"/x", {makeOscInt(-2), makeOscFloat(1.5f), t, f, makeOscString("abc")}}),
              OscBytes().str("/x").str(",ifTFs").u32(0xFFFFFFFE).f32(1.5f).str("abc").bytes);
}

TEST(OscCodecTest, EncodedMessagesParseBackToTheSameValues) {
    OscArgument t, f;
    t.kind = OscArgumentKind::True;
    f.kind = OscArgumentKind::False;
    // Values that are easily lost: the smallest integer, the sign of zero, NaN, an empty string
    // and one whose length is a multiple of 4.
    const OscMessage original{"/perspective/12/level/db",
                              {makeOscInt(std::numeric_limits<int32_t>::min()), makeOscFloat(-0.0f),
                               makeOscFloat(std::numeric_limits<float>::quiet_NaN()), makeOscString(""),
                               makeOscString("four"), t, f}};
    const std::string bytes = encodeOscMessage(original);
    EXPECT_EQ(bytes.size() % 4, 0u);
    std::vector<OscMessage> parsed;
    ASSERT_TRUE(parseOscPacket(bytesOf(bytes), bytes.size(), parsed));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].address, original.address);
    ASSERT_EQ(parsed[0].arguments.size(), original.arguments.size());
    // A plain float == would reject NaN and let -0.0 come back as 0.0.
    for (std::size_t i = 0; i < original.arguments.size(); ++i)
        EXPECT_TRUE(oscArgumentsEqual(parsed[0].arguments[i], original.arguments[i])) << "argument " << i;
}

// A message whose encoded size is exactly n bytes (n a multiple of 4, at least 12).
// GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
OscMessage messageOfSize(std::size_t n) {
    // "/" + text + NUL padding, then ",\0\0\0".
    return OscMessage{"/" + std::string(n - 4 - 4 - 1, 'm'), {}};
}
#pragma GCC diagnostic pop

TEST(OscCodecTest, PacksMessagesIntoBundlesWithinTheLimit) {
    ASSERT_EQ(encodeOscMessage(messageOfSize(20)).size(), 20u);
    // "#bundle" with its NUL, then an 8-byte time tag of 1, which OSC defines as "immediately".
    const std::string header("#bundle\0\0\0\0\0\0\0\0\1", 16);

    auto one = packOscDatagrams({messageOfSize(20)}, 1400);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], header + OscBytes().u32(20).bytes + encodeOscMessage(messageOfSize(20)));

    // The largest message that still fits: 16 for the header, 4 for the size field and 1380 make
    // exactly 1400.
    auto fits = packOscDatagrams({messageOfSize(1380)}, 1400);
    ASSERT_EQ(fits.size(), 1u);
    EXPECT_EQ(fits[0].size(), 1400u);
    EXPECT_EQ(fits[0].substr(0, 16), header);

    // Too large for any bundle: bare, and ahead of the bundle that holds its neighbours.
    const OscMessage bare = messageOfSize(1384);
    // In a bundle it would take 16 + 4 + 1384 = 1404 bytes, while bare it stays under the limit.
    auto alone = packOscDatagrams({bare}, 1400);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0], encodeOscMessage(bare));

    const OscMessage a{"/a", {makeOscInt(1)}}, c{"/c", {makeOscInt(3)}};
    // The bare message does not close the open bundle: "/a" and "/c" still share one, in their own
    // order.
    auto abc = packOscDatagrams({a, bare, c}, 1400);
    ASSERT_EQ(abc.size(), 2u);
    EXPECT_EQ(abc[0], encodeOscMessage(bare));
    std::vector<OscMessage> back;
    ASSERT_TRUE(parseOscPacket(bytesOf(abc[1]), abc[1].size(), back));
    EXPECT_EQ(describe(back), "/a i:1\n/c i:3\n");

    EXPECT_TRUE(packOscDatagrams({}, 1400).empty());
}

TEST(OscCodecTest, ALongListSplitsIntoFullDatagramsInOrder) {
    std::vector<OscMessage> list;
    for (int i = 0; i < 200; ++i)
        list.push_back(
            {"/perspective/" + std::to_string(i) + "/name", {makeOscString("Speaker " + std::to_string(i))}});
    const auto datagrams = packOscDatagrams(list, 1400);
    // With a single datagram the check of neighbouring pairs below would pass without testing
    // anything.
    ASSERT_GT(datagrams.size(), 1u);
    std::vector<OscMessage> back;
    for (const auto& d : datagrams) {
        EXPECT_LE(d.size(), 1400u);
        ASSERT_TRUE(parseOscPacket(bytesOf(d), d.size(), back));
    }
    for (std::size_t i = 0; i + 1 < datagrams.size(); ++i) {
        // A datagram is closed only when the next message would not have fitted.
        std::vector<OscMessage> next;
        ASSERT_TRUE(parseOscPacket(bytesOf(datagrams[i + 1]), datagrams[i + 1].size(), next));
        // The 4 is the size field the next message would have needed. The last datagram has no
        // successor and may be part empty.
        EXPECT_GT(datagrams[i].size() + 4 + encodeOscMessage(next.at(0)).size(), 1400u);
    }
    EXPECT_EQ(describe(back), describe(list));
}

TEST(OscCodecTest, ArgumentEqualityAndNumericValue) {
    OscArgument t, f;
    t.kind = OscArgumentKind::True;
    f.kind = OscArgumentKind::False;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        OscArgument a, b;
        bool equal;
    };
    // Kind is part of equality, so 1 and 1.0 differ, and a trailing NUL makes a text different.
    const Case cases[] = {
        {makeOscFloat(0.0f), makeOscFloat(-0.0f), false},
        {makeOscFloat(nan), makeOscFloat(nan), true},
        {makeOscFloat(1.0f), makeOscFloat(1.0f), true},
        {t, t, true},
        {t, f, false},
        {makeOscInt(1), makeOscFloat(1.0f), false},
        {makeOscInt(5), makeOscInt(5), true},
        {makeOscInt(5), makeOscInt(6), false},
        {makeOscString("ab"), makeOscString("ab"), true},
        {makeOscString("ab"), makeOscString(std::string("ab\0", 3)), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oscArgumentsEqual(c.a, c.b), c.equal) << describe({{"/", {c.a, c.b}}});

    EXPECT_EQ(oscNumericValue(makeOscInt(-7)), -7.0);
    EXPECT_EQ(oscNumericValue(makeOscFloat(0.5f)), 0.5);
    EXPECT_EQ(oscNumericValue(t), 1.0);
    EXPECT_EQ(oscNumericValue(f), 0.0);
    // Text is not converted, even when it looks like a number.
    EXPECT_EQ(oscNumericValue(makeOscString("12")), 0.0);
}

}  // namespace
}  // namespace lumastra::test
