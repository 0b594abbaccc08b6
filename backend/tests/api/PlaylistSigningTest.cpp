/*
 * Checks the steps that turn a stream playlist into one whose entries lead back through the proxy:
 * a reference is resolved against the playlist's address, signed for a reach, and written as a
 * proxy URL. The signature, encoding and resolving tests pin down single steps; the rewrite tests
 * then build their expected text with signedProxyUrl itself, so they rely on those for the form of
 * an entry. Signatures are compared with ones computed in the same process, not with fixed text,
 * because the key changes with the process.
 */
#include "api/PlaylistSigning.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumastra {
namespace {

// What the proxy does with a signed URL's query: the value of "url", decoded.
std::string decodedUrlParameter(const std::string& signedUrl) {
    // The query is split at "&" and "=" before decoding, so a target comes back whole only if its
    // own "&", "=" and "#" were escaped. Without a "url" parameter the result is empty.
    Poco::URI uri(signedUrl);
    std::string url;
    for (const auto& [name, value] : uri.getQueryParameters())
        if (name == "url") url = value;
    return url;
}

constexpr EntryReach kAnywhere = EntryReach::Anywhere;
constexpr EntryReach kRemote = EntryReach::OtherComputers;

// The defaults match the name and reach that most rewrite cases pass, so those cases spell out
// only the resolved target.
std::string entry(const std::string& target, const std::string& name = "pgm", EntryReach reach = kAnywhere) {
    return signedProxyUrl(target, name, reach);
}

// That a new process has a new key is shown against the service program, across a restart.
TEST(StreamUrlSignature, StableWithinTheProcess) {
    for (const EntryReach reach : {kAnywhere, kRemote}) {
        const std::string a = streamUrlSignature("http://127.0.0.1/a.ts", reach);
        EXPECT_EQ(a, streamUrlSignature("http://127.0.0.1/a.ts", reach));
        EXPECT_NE(a, streamUrlSignature("http://127.0.0.1/b.ts", reach));
        // The length is fixed at 32 lowercase hex digits. Other tests build on it when they change
        // character 31 or cut the signature off the end of a URL.
        ASSERT_EQ(a.size(), 32u);
        EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    }
}

// The signature says how far its entry may reach: each verifies as its own reach only.
TEST(StreamUrlSignature, TellsTheReachItWasMadeFor) {
    const std::string url = "http://127.0.0.1:8080/live/seg1.ts";
    const std::string anywhere = streamUrlSignature(url, kAnywhere);
    const std::string remote = streamUrlSignature(url, kRemote);
    EXPECT_NE(anywhere, remote);
    // signedReach is not told which reach to expect: it returns the one the signature was made
    // for, or nullopt if it fits neither. An entry signed for other computers therefore cannot
    // pass as one for anywhere.
    EXPECT_EQ(signedReach(url, anywhere), kAnywhere);
    EXPECT_EQ(signedReach(url, remote), kRemote);
    EXPECT_EQ(signedReach(url + "x", remote), std::nullopt);
}

TEST(StreamUrlSignature, MatchesOnlyTheExactSignature) {
    const std::string url = "http://127.0.0.1:8080/live/seg1.ts";
    const std::string sig = streamUrlSignature(url, kAnywhere);
    EXPECT_EQ(signedReach(url, sig), kAnywhere);

    // Uppercase hex stands for the same bytes, but the comparison is on the text, so it must not
    // match.
    std::string upper = sig;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Swapping "0" for "1" and anything else for "0" changes the digit whatever it was. One change
    // sits at the last position and one at the first, so a comparison that skips either end would
    // be noticed.
    std::string oneChanged = sig;
    oneChanged[31] = oneChanged[31] == '0' ? '1' : '0';
    std::string firstChanged = sig;
    firstChanged[0] = firstChanged[0] == '0' ? '1' : '0';
    // The list also covers a signature one digit short, one digit long and an empty one: a
    // matching prefix is not enough.
    for (const std::string& bad :
         {upper, oneChanged, firstChanged, sig.substr(0, 31), sig + "0", std::string()})
        EXPECT_EQ(signedReach(url, bad), std::nullopt) << bad;
    EXPECT_EQ(signedReach(url + "x", sig), std::nullopt);
}

TEST(SignedProxyUrl, EncodesEverythingOutsideTheUnreservedSetAndDecodesBack) {
    // A space becomes %20, not "+", and the signature is made over the plain target, not over its
    // encoded form.
    EXPECT_EQ(signedProxyUrl("http://h/a b", "pvw", kRemote),
              "/api/stream/pvw/hls/proxy?url=http%3A%2F%2Fh%2Fa%20b&sig=" +
                  streamUrlSignature("http://h/a b", kRemote));
    // These targets hold characters that mean something in a query, bytes above ASCII, and
    // existing escapes. The "%20" in the second one must itself be escaped, to "%2520", or
    // decoding would turn it into a space and the signature would no longer fit.
    for (const std::string url : {"http://127.0.0.1/seg.ts?a=1&b=2+3", "http://127.0.0.1/a%20b/c d#f",
                                  "http://127.0.0.1/\xC3\xA9t\xC3\xA9.ts", "http://127.0.0.1/x?y=;,:@$%",
                                  "https://[::1]:8443/~a-b_c.d"}) {
        const std::string signedUrl = signedProxyUrl(url, "pgm", kAnywhere);
        EXPECT_EQ(decodedUrlParameter(signedUrl), url) << signedUrl;
        // The signature is the last parameter, so the final 32 characters of the URL are exactly
        // its value.
        EXPECT_EQ(signedReach(url, signedUrl.substr(signedUrl.size() - 32)), kAnywhere);
    }
    // The name cannot break the playlist's line or add a query of its own.
    EXPECT_EQ(signedProxyUrl("http://h/", "a\nb?c", kAnywhere).substr(0, 24), "/api/stream/a%0Ab%3Fc/hl");
}

TEST(ResolveStreamUrl, FollowsRfc3986) {
    // Resolving drops the base's last segment "d;p" and its query, then removes the dot segments:
    // "../g" gives /b/c/../g and so /b/g. Steps above the root are discarded, which is why
    // "../../../g" ends at /g. Dots inside a query are left alone, and "http:g" has a scheme, so
    // it counts as absolute.
    const std::string base = "http://a/b/c/d;p?q";
    // The normal and abnormal examples of RFC 3986, 5.4.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, expected] : cases)
        EXPECT_EQ(resolveStreamUrl(base, reference), expected) << reference;

    // Escapes stay as written; an absolute URL is taken as the playlist writes it.
    EXPECT_EQ(resolveStreamUrl("http://h:8/live/index.m3u8?token=a%2Fb", "seg%2F1.ts?x=%20"),
              "http://h:8/live/seg%2F1.ts?x=%20");
    // Neither the case of scheme and host nor the dot segments are normalised here, unlike in a
    // relative reference.
    EXPECT_EQ(resolveStreamUrl("http://h/live/", "HTTPS://Other/./x/../y.ts"), "HTTPS://Other/./x/../y.ts");
    // A base with a host but no path gets a "/" put in; otherwise the file name would run into the
    // host name.
    EXPECT_EQ(resolveStreamUrl("https://h", "seg.ts"), "https://h/seg.ts");
    // Without a usable base the reference stays as it is.
    EXPECT_EQ(resolveStreamUrl("not a url", "seg.ts"), "seg.ts");
}

// The login part of a URL: dropped from a URL handed on, masked in a text for the log.
TEST(UserInfo, IsDroppedFromUrlsAndMaskedInTexts) {
    struct Case {
        std::string text;
        // Expected from withoutUserInfo, which changes a text only when the text itself is a URL.
        // One that merely contains a URL comes back unchanged, login included.
        std::string without;
        // Expected from redactUserInfo, which masks each login it finds anywhere in a text. It is
        // therefore the one to use for messages.
        std::string redacted;
    };
    // The login ends at the last "@" before the path begins, so an "@" after the first single
    // slash is left alone. "mailto:a@b" has no "//" and thus no authority, so it has no login to
    // remove. A scheme may contain "+", as in hls+http.
    const std::vector<Case> cases = {
        {"http://user:pw@host:8080/a?b#c", "http://host:8080/a?b#c", "http://***@host:8080/a?b#c"},
        {"https://user@host", "https://host", "https://***@host"},
        {"http://a@b@host/x@y", "http://host/x@y", "http://***@host/x@y"},  // up to the last "@" of the authority
        {"http://host/x@y", "http://host/x@y", "http://host/x@y"},
        {"http://[::1]:80/", "http://[::1]:80/", "http://[::1]:80/"},
        {"no url", "no url", "no url"},
        {"mailto:a@b", "mailto:a@b", "mailto:a@b"},
        {"failed for pgm (http://u:p@h/x): Timeout", "failed for pgm (http://u:p@h/x): Timeout",
         "failed for pgm (http://***@h/x): Timeout"},
        {"to hls+http://u:p@h and (ftp://v@w)", "to hls+http://u:p@h and (ftp://v@w)",
         "to hls+http://***@h and (ftp://***@w)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(withoutUserInfo(c.text), c.without);
        EXPECT_EQ(redactUserInfo(c.text), c.redacted);
    }
}

TEST(RewritePlaylist, RewritesEntriesAndUriAttributesKeepsTheRest) {
    // The base has a query of its own to show that it is not passed on: "seg1.ts" resolves without
    // "token=t". Only the empty reference, which means the playlist itself, keeps it.
    const std::string base = "http://127.0.0.1:9000/live/index.m3u8?token=t";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
    // Plain lines and the first URI attribute of a tag are rewritten; everything around them is
    // copied. A reference such as "/keys/k1?x=1" replaces the whole path, while "init.mp4" lands
    // below /live/. Output lines end in a bare newline even where the input had CRLF or no line
    // end, yet empty input stays empty.
    const std::vector<Case> cases = {
        {"master playlist",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\nlow/index.m3u8\n"
         "#EXT-X-STREAM-INF:BANDWIDTH=2000000\nhttp://cdn.test/high.m3u8?k=1&j=2\n",
         "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=640x360\n" +
             entry("http://127.0.0.1:9000/live/low/index.m3u8") + "\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\n" +
             entry("http://cdn.test/high.m3u8?k=1&j=2") + "\n"},
        {"media playlist with map, key and comments",
         "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"init.mp4\"\n"
         "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1?x=1\",IV=0x01\n# a comment\n#EXTINF:2.0,\nseg0.m4s\n"
         "#EXT-X-ENDLIST\n",
         "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-MAP:URI=\"" + entry("http://127.0.0.1:9000/live/init.mp4") +
             "\"\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + entry("http://127.0.0.1:9000/keys/k1?x=1") +
             "\",IV=0x01\n# a comment\n#EXTINF:2.0,\n" + entry("http://127.0.0.1:9000/live/seg0.m4s") +
             "\n#EXT-X-ENDLIST\n"},
        {"media rendition, only the first attribute, unclosed attribute kept",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio/a.m3u8\",X-URI=\"b\"\n#EXT-X-MAP:URI=\"open\n",
         "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"" + entry("http://127.0.0.1:9000/live/audio/a.m3u8") +
             "\",X-URI=\"b\"\n#EXT-X-MAP:URI=\"open\n"},
        {"empty attribute value is the playlist itself", "#EXT-X-MAP:URI=\"\"",
         "#EXT-X-MAP:URI=\"" + entry(base) + "\"\n"},
        {"CRLF line ends, empty lines, a last line without its end",
         "#EXTM3U\r\n\r\n#EXTINF:2,\r\nseg1.ts\r\n#EXTINF:2,\nseg2.ts",
         "#EXTM3U\n\n#EXTINF:2,\n" + entry("http://127.0.0.1:9000/live/seg1.ts") + "\n#EXTINF:2,\n" +
             entry("http://127.0.0.1:9000/live/seg2.ts") + "\n"},
        {"odd spacing stays part of the entry", "  seg 3.ts \n",
         entry("http://127.0.0.1:9000/live/  seg 3.ts ") + "\n"},
        {"only a lone CR is removed", "seg.ts\r\r\n", entry("http://127.0.0.1:9000/live/seg.ts\r") + "\n"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewritePlaylist(c.in, base, "pgm", kAnywhere), c.out) << c.what;

    // The name and the reach go into every entry.
    EXPECT_EQ(rewritePlaylist("a.ts\n#EXT-X-MAP:URI=\"i.mp4\"\n", base, "pvw", kRemote),
              entry("http://127.0.0.1:9000/live/a.ts", "pvw", kRemote) + "\n#EXT-X-MAP:URI=\"" +
                  entry("http://127.0.0.1:9000/live/i.mp4", "pvw", kRemote) + "\"\n");
}

// Every line grows when it is rewritten; the output is held to its own limits, each of which is
// met exactly and refused one byte beyond.
TEST(RewritePlaylist, OutputAndLinesStayWithinTheirLimits) {
    const std::string base = "http://127.0.0.1:9000/live/index.m3u8";
    // The target is 28 characters, 40 once its six ":" and "/" are escaped. With 30 in front and
    // 37 for "&sig=" and the signature, the entry is 107 bytes, or 108 with its newline.
    const std::string a = entry("http://127.0.0.1:9000/live/a") + "\n";
    const std::string playlist = "#EXTM3U\na\na\n";
    const std::string whole = "#EXTM3U\n" + a + a;
    // Shows first that the playlist passes under the default limits, so that a refusal below can
    // only come from the limits of its case.
    ASSERT_EQ(rewritePlaylist(playlist, base, "pgm", kAnywhere), whole);

    struct Case {
        const char* what;
        // The output limit comes first, the line limit second. The output limit counts newlines: 8
        // bytes for the header plus twice 108 make 224.
        RewriteLimits limits;
        std::string error;  // empty: the whole output
    };
    // The line limit does not count the newline, so the longest allowed line is one less than the
    // stored entry, 107 bytes.
    const std::size_t line = a.size() - 1;
    const std::vector<Case> cases = {
        {"output exactly at its limit", {whole.size(), line}, ""},
        {"output one byte over", {whole.size() - 1, line}, "rewritten playlist larger than " +
                                                               std::to_string(whole.size() - 1) + " bytes"},
        {"line exactly at its limit", {1 << 20, line}, ""},
        {"line one byte over", {1 << 20, line - 1}, "rewritten playlist line longer than " +
                                                        std::to_string(line - 1) + " bytes"},
    };
    for (const auto& c : cases) {
        // Both outcomes are checked against the same field. If nothing is thrown, an expected
        // error fails the second check; if something is thrown, the message must match, so an
        // unexpected refusal fails against the empty string.
        try {
            EXPECT_EQ(rewritePlaylist(playlist, base, "pgm", kAnywhere, c.limits), whole) << c.what;
            EXPECT_EQ(c.error, "") << c.what;
        } catch (const Poco::DataFormatException& e) {
            EXPECT_EQ(e.message(), c.error) << c.what;
        }
    }

    // A tag line that is not rewritten counts as well.
    EXPECT_THROW(rewritePlaylist("#" + std::string(100, 'x') + "\n", base, "pgm", kAnywhere, {1 << 20, 100}),
                 Poco::DataFormatException);

    // The default limits: one-letter lines below a 200-character path grow some 150-fold; 4 MiB of
    // them would be over 600 MB, and is refused at 16 MiB.
    const std::string longBase = "http://127.0.0.1:9000/" + std::string(200, 'p') + "/index.m3u8";
    // Two bytes a line, 2,097,152 times, make the 4 MiB. Each line becomes an entry of 303 bytes
    // plus its newline, 304 in all, so the 55,189th line is the first to pass 16,777,216 bytes.
    std::string big;
    for (int i = 0; i < 2 * 1024 * 1024; ++i)
        big += "a\n";
    // EXPECT_THROW looks only at the type of the exception. The inner catch therefore compares the
    // message and then throws the same exception on, without which the outer check would report
    // that nothing was thrown.
    EXPECT_THROW(
        {
            try {
                rewritePlaylist(big, longBase, "pgm", kRemote);
            } catch (const Poco::DataFormatException& e) {
                EXPECT_EQ(e.message(), "rewritten playlist larger than 16777216 bytes");
                throw;
            }
        },
        Poco::DataFormatException);
}

}  // namespace
}  // namespace lumastra
