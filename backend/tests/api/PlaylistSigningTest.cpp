#include "api/PlaylistSigning.h"

#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace lumastra {
namespace {

// What the proxy does with a signed URL's query: the value of "url", decoded.
std::string decodedUrlParameter(const std::string& signedUrl) {
    Poco::URI uri(signedUrl);
    std::string url;
    for (const auto& [name, value] : uri.getQueryParameters())
        if (name == "url") url = value;
    return url;
}

std::string entry(const std::string& target, const std::string& name = "pgm") {
    return signedProxyUrl(target, name);
}

// That a new process has a new key is shown against the service program, across a restart.
TEST(StreamUrlSignature, StableWithinTheProcess) {
    const std::string a = streamUrlSignature("http://127.0.0.1/a.ts");
    EXPECT_EQ(a, streamUrlSignature("http://127.0.0.1/a.ts"));
    EXPECT_NE(a, streamUrlSignature("http://127.0.0.1/b.ts"));
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

TEST(StreamUrlSignature, MatchesOnlyTheExactSignature) {
    const std::string url = "http://127.0.0.1:8080/live/seg1.ts";
    const std::string sig = streamUrlSignature(url);
    EXPECT_TRUE(streamUrlSignatureMatches(url, sig));

    std::string upper = sig;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string oneChanged = sig;
    oneChanged[31] = oneChanged[31] == '0' ? '1' : '0';
    std::string firstChanged = sig;
    firstChanged[0] = firstChanged[0] == '0' ? '1' : '0';
    for (const std::string& bad :
         {upper, oneChanged, firstChanged, sig.substr(0, 31), sig + "0", std::string()})
        EXPECT_FALSE(streamUrlSignatureMatches(url, bad)) << bad;
    EXPECT_FALSE(streamUrlSignatureMatches(url + "x", sig));
}

TEST(SignedProxyUrl, EncodesEverythingOutsideTheUnreservedSetAndDecodesBack) {
    EXPECT_EQ(
        signedProxyUrl("http://h/a b", "pvw"),
        "/api/stream/pvw/hls/proxy?url=http%3A%2F%2Fh%2Fa%20b&sig=" + streamUrlSignature("http://h/a b"));
    for (const std::string url : {"http://127.0.0.1/seg.ts?a=1&b=2+3", "http://127.0.0.1/a%20b/c d#f",
                                  "http://127.0.0.1/\xC3\xA9t\xC3\xA9.ts", "http://127.0.0.1/x?y=;,:@$%",
                                  "https://[::1]:8443/~a-b_c.d"}) {
        const std::string signedUrl = signedProxyUrl(url, "pgm");
        EXPECT_EQ(decodedUrlParameter(signedUrl), url) << signedUrl;
        EXPECT_TRUE(streamUrlSignatureMatches(url, signedUrl.substr(signedUrl.size() - 32)));
    }
    // The name cannot break the playlist's line or add a query of its own.
    EXPECT_EQ(signedProxyUrl("http://h/", "a\nb?c").substr(0, 24), "/api/stream/a%0Ab%3Fc/hl");
}

TEST(ResolveStreamUrl, FollowsRfc3986) {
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
    EXPECT_EQ(resolveStreamUrl("http://h/live/", "HTTPS://Other/./x/../y.ts"), "HTTPS://Other/./x/../y.ts");
    EXPECT_EQ(resolveStreamUrl("https://h", "seg.ts"), "https://h/seg.ts");
    // Without a usable base the reference stays as it is.
    EXPECT_EQ(resolveStreamUrl("not a url", "seg.ts"), "seg.ts");
}

TEST(RewritePlaylist, RewritesEntriesAndUriAttributesKeepsTheRest) {
    const std::string base = "http://127.0.0.1:9000/live/index.m3u8?token=t";
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    };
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
        EXPECT_EQ(rewritePlaylist(c.in, base, "pgm"), c.out) << c.what;

    // The name goes into every entry.
    EXPECT_EQ(rewritePlaylist("a.ts\n", base, "pvw"), entry("http://127.0.0.1:9000/live/a.ts", "pvw") + "\n");
}

}  // namespace
}  // namespace lumastra
