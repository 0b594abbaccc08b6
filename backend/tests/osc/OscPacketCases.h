/*
 * Builds OSC packets byte by byte and pairs each with the verdict and the message text that
 * parsing it must give. Single messages are assembled by chained calls on an OscBytes, then
 * wrapped as finished strings by bundleOf, which nestedBundle repeats to reach a given depth. Each
 * message needs a builder of its own, since padding depends on the position in the string, not on
 * where a message begins. The table mixes well-formed packets with ones cut short, given false
 * sizes or nested too deeply.
 */
#pragma once

// Hand-built OSC 1.0 datagrams with what the parser must make of them. The fuzz target's seeds
// (backend/fuzz/corpus/osc_packet) are these packets, one file each.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace lumastra::test {

// Builds OSC bytes piece by piece; every number big-endian.
struct OscBytes {
    std::string bytes;

    // Adds neither NUL nor padding, which is how the broken packets are made. Data with NULs
    // inside must come as a std::string of explicit length, because a plain literal ends at its
    // first NUL.
    OscBytes& raw(const std::string& data) {
        bytes += data;
        return *this;
    }
    // The text, one NUL, then NULs to a multiple of 4 (counted from the builder's start).
    OscBytes& str(const std::string& text) {
        // The NUL is added before the length is tested, so text that already fills a multiple of 4
        // grows by four bytes: "/abc" takes 8, "/a" takes 4.
        bytes += text;
        bytes.push_back('\0');
        while (bytes.size() % 4)
            bytes.push_back('\0');
        return *this;
    }
    // The highest byte goes first and the cast keeps only the low 8 bits of each shift: 0x11223344
    // becomes 11 22 33 44.
    OscBytes& u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes.push_back(static_cast<char>(v >> shift));
        return *this;
    }
    OscBytes& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
    // Copies the bit pattern, where a cast would convert the value: 2.5f is sent as 40 20 00 00,
    // not as the integer 2.
    OscBytes& f32(float f) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return u32(bits);
    }
    OscBytes& f64(double d) {
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return u64(bits);
    }
};

// The header is 16 bytes: the 8-byte name with its NUL and a time tag of 1, which OSC defines as
// "immediately". Elements follow unpadded behind their size, so one of odd length stays odd.
inline std::string bundleOf(const std::vector<std::string>& elements) {
    OscBytes b;
    b.raw(std::string("#bundle\0", 8)).u64(1);
    for (const auto& e : elements)
        b.u32(static_cast<uint32_t>(e.size())).raw(e);
    return b.bytes;
}

// The innermost bundle is not counted: 0 gives one bundle around the message, 8 gives nine.
inline std::string nestedBundle(int levelsBelow, const std::string& message) {
    std::string packet = bundleOf({message});
    for (int i = 0; i < levelsBelow; ++i)
        packet = bundleOf({packet});
    return packet;
}

// A rejected packet has an empty expected text, but so does the valid empty bundle; only accepted
// tells them apart.
struct OscPacketCase {
    std::string name;
    std::string bytes;
    bool accepted;
    // The messages as describeOscMessages writes them, one per line.
    std::string expected;
};

inline std::vector<OscPacketCase> oscPacketCases() {
    // Both messages are 12 bytes long. A bundle of msgA alone is therefore 16 + 4 + 12 = 32 bytes,
    // and the case cut by one byte announces 12 where 11 are left.
    const std::string msgA = OscBytes().str("/a").str(",i").u32(7).bytes;
    const std::string msgB = OscBytes().str("/b").str(",s").str("hi").bytes;
    // Out-of-range numbers are accepted and clamped: the int64 4294967296 reads as 2147483647,
    // while a double of 1e300 reads as inf. Blobs and the tags m, r and t are stepped over without
    // yielding an argument. A blob size of 0xFFFFFFFD rounded up to a multiple of 4 would wrap to
    // 0 in 32 bits, yet it must be rejected. One bad element rejects the whole bundle, including
    // the good messages before it.
    return {
        {"empty datagram", "", false, ""},
        {"address without type tags", std::string("/x\0\0", 4), true, "/x\n"},
        {"root address", std::string("/\0\0\0", 4), true, "/\n"},
        {"no NUL at all", "/abc", false, ""},
        {"neither message nor bundle", "hello", false, ""},
        {"type tags not starting with a comma", OscBytes().str("/a").str("i").u32(5).bytes, true, "/a\n"},
        {"comma alone", OscBytes().str("/a").str(",").bytes, true, "/a\n"},
        {"type tags without NUL", OscBytes().str("/a").raw(",ii").bytes, false, ""},
        {"int", OscBytes().str("/a").str(",i").u32(0xFFFFFFFE).bytes, true, "/a i:-2\n"},
        {"int with 3 bytes left", OscBytes().str("/a").str(",i").raw("abc").bytes, false, ""},
        {"every tag",
         OscBytes()
             .str("/all")
             .str(",ifsSTFhdcbmrtIN[]")
             .u32(1)
             .f32(2.5f)
             .str("s1")
             .str("S2")
             .u64(uint64_t{1} << 40)
             .f64(-0.25)
             .u32(65)
             .u32(3)
             .raw(std::string("xyz\0", 4))
             .u32(0x90403000)
             .u32(0x11223344)
             .u64(5)
             .bytes,
         true, "/all i:1 f:2.5 s:s1 s:S2 T F i:2147483647 f:-0.25 i:65\n"},
        {"unknown tag", OscBytes().str("/a").str(",ix").u32(1).bytes, false, ""},
        {"int64 below the range",
         OscBytes().str("/a").str(",h").u64(static_cast<uint64_t>(-4294967296LL)).bytes, true,
         "/a i:-2147483648\n"},
        {"int64 above the range", OscBytes().str("/a").str(",h").u64(4294967296ULL).bytes, true,
         "/a i:2147483647\n"},
        {"int64 with 7 bytes left", OscBytes().str("/a").str(",h").raw("1234567").bytes, false, ""},
        {"double", OscBytes().str("/a").str(",d").f64(1.5).bytes, true, "/a f:1.5\n"},
        {"double beyond the float range", OscBytes().str("/a").str(",dd").f64(1e300).f64(-1e300).bytes, true,
         "/a f:inf f:-inf\n"},
        {"double just above the largest float", OscBytes().str("/a").str(",d").f64(3.4028235e38).bytes, true,
         "/a f:3.40282e+38\n"},
        {"string running to the end", OscBytes().str("/a").str(",s").raw("abc").bytes, false, ""},
        {"string without its padding", OscBytes().str("/a").str(",s").raw(std::string("abcdef\0", 7)).bytes,
         true, "/a s:abcdef\n"},
        {"string tag at the very end", OscBytes().str("/a").str(",s").bytes, false, ""},
        {"blob whose padding does not fit", OscBytes().str("/a").str(",b").u32(5).raw("12345").bytes, false,
         ""},
        {"blob stepped over", OscBytes().str("/a").str(",b").u32(5).raw("12345xxx").bytes, true, "/a\n"},
        {"blob then int", OscBytes().str("/a").str(",bi").u32(2).raw(std::string("ab\0\0", 4)).u32(9).bytes,
         true, "/a i:9\n"},
        {"blob size near 4 GiB", OscBytes().str("/a").str(",b").u32(0xFFFFFFFD).raw("12345678").bytes, false,
         ""},
        {"blob size negative as int32", OscBytes().str("/a").str(",b").u32(0x80000000).raw("1234").bytes,
         false, ""},
        {"time tag with 4 bytes left", OscBytes().str("/a").str(",t").u32(1).bytes, false, ""},
        {"empty bundle", bundleOf({}), true, ""},
        {"bundle header cut short", std::string("#bundle\0\0\0\0\0", 12), false, ""},
        {"not quite a bundle", std::string("#bundlX\0", 8) + std::string(8, '\0'), false, ""},
        {"bundle of two messages", bundleOf({msgA, msgB}), true, "/a i:7\n/b s:hi\n"},
        {"bundle with an element of size 0", bundleOf({msgA}) + std::string(4, '\0'), false, ""},
        {"bundle element larger than what is left", bundleOf({msgA}).substr(0, 16 + 4 + msgA.size() - 1),
         false, ""},
        {"bundle element size near 4 GiB", OscBytes().raw(bundleOf({})).u32(0xFFFFFFFF).raw(msgA).bytes,
         false, ""},
        {"bundle with 3 stray bytes", bundleOf({msgA}) + "abc", false, ""},
        {"bundle element that is no message", bundleOf({msgA, "abcd"}), false, ""},
        {"nested depth first", bundleOf({msgA, bundleOf({msgB, msgA}), msgB}), true,
         "/a i:7\n/b s:hi\n/a i:7\n/b s:hi\n"},
        {"bundle 8 levels below the datagram's", nestedBundle(8, msgA), true, "/a i:7\n"},
        {"bundle 9 levels below the datagram's", nestedBundle(9, msgA), false, ""},
        {"message element with odd size", bundleOf({std::string("/odd\0", 5)}), true, "/odd\n"},
    };
}

}  // namespace lumastra::test
