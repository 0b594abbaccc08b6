/*
 * Sends raw HTTP requests to servers started in the test and compares the replies with the files
 * of the UI build folder or with small pages made on the spot. EmbeddedTableTest talks to the
 * router with its embedded table. IndexPageTest scrambles a page of its own, serves it through
 * indexHandlerFor with a login it controls, and counts how often that login is asked. Its handler
 * reads the page through a pointer into the fixture, so a page is stored first, then served, and
 * must stay in place while the server runs. The unscrambling and the memory of opened lines are
 * tested by direct calls, without a server.
 */
#include "web/EmbeddedFiles.h"
#include "web/EmbeddedFileRows.h"
#include "web/RequestRouter.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"

#include <Poco/InflatingStream.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace lumastra {
namespace {

using test::FunctionHandlerFactory;
using test::HttpTestServer;
using test::RawHttpClient;
using test::RawReply;

// `headers` must hold whole lines, each with its own line end, because only the blank line that
// closes the header is added here. With no extra headers the text ends after the Host line with an
// empty line, which makes the request complete.
std::string request(const std::string& method, const std::string& target, const std::string& headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:9161\r\n" + headers + "\r\n";
}

// Opens a new connection for one request and one reply. `head` tells the reader that no body
// follows: a HEAD reply may announce a content-length, and a reader that believed it would wait
// for bytes that do not come. `from` is the local address the client connects from, which tests of
// per-address behaviour need.
RawReply exchange(unsigned short port, const std::string& text, bool head = false,
                  const std::string& from = {}) {
    RawHttpClient client(port, RawHttpClient::kPatience, from);
    client.send(text);
    return client.readReply(head);
}

// STREAM_GZIP makes the inflater expect a gzip header, not a zlib one. Reading through the stream
// buffer's iterator keeps whitespace bytes that formatted extraction would drop, so the result can
// be compared byte for byte.
std::string gunzip(const std::string& data) {
    std::istringstream in(data);
    Poco::InflatingInputStream inflater(in, Poco::InflatingStreamBuf::STREAM_GZIP);
    return std::string(std::istreambuf_iterator<char>(inflater), {});
}

// Binary mode and the buffer iterator give the exact bytes. A file that cannot be opened gives an
// empty string and no error, so a caller sees it as a failed comparison.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's router with its embedded table (the UI build of this build folder).
class EmbeddedTableTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so each one gets its own server and
    // port and leaves no open connection to the next.
    EmbeddedTableTest()
        : server_(Poco::SharedPtr<AppRequestHandlerFactory>(new AppRequestHandlerFactory({}))) {}
    RawReply get(const std::string& target, const std::string& headers = "") {
        return exchange(server_.port(), request("GET", target, headers));
    }
    HttpTestServer server_;
};

// GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
TEST_F(EmbeddedTableTest, EveryBuiltFileIsServedByteExactWithTheFlagsOfItsPath) {
    const std::filesystem::path dist = LUMASTRA_WEBUI_DIST_DIR;
    // Counted so that a build folder with files absent fails the test: one index, four SVG marks,
    // one history page and seven manuals make 13. The assets come on top of that.
    int files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
        // The recursive walk also yields the folders themselves, which have no content to compare.
        if (!entry.is_regular_file()) continue;
        // Turns a file's place in the build folder into the path a browser asks for: assets/a.js
        // below dist becomes "/assets/a.js". generic_string() gives forward slashes on any
        // platform.
        const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
        SCOPED_TRACE(path);
        ++files;
        const RawReply reply = get(path);
        ASSERT_EQ(reply.status, 200);
        const bool index = path == "/index.html";
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. It decides which of the two cache rules applies below.
        const bool asset = path.rfind("/assets/", 0) == 0;
        // The index is the one file expected uncompressed. Its page may have to be changed on the
        // way out, and a compressed page cannot be marked.
        EXPECT_EQ(reply.has("content-encoding"), !index);
        if (!index) {
            EXPECT_EQ(reply.header("content-encoding"), "gzip");
        }
        EXPECT_EQ(reply.header("cache-control"),
                  asset ? "public, max-age=31536000, immutable" : "no-cache, must-revalidate");
        // The length must count the bytes on the wire, which for a compressed file are the gzip
        // bytes and not the size of the file in the build folder.
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        EXPECT_EQ(reply.header("content-security-policy"), kUiContentSecurityPolicy);
        EXPECT_EQ(index ? reply.body : gunzip(reply.body), readFile(entry.path()));

        const std::string ext = entry.path().extension().string();
        const std::string type = reply.header("content-type");
        if (ext == ".js") {
            EXPECT_EQ(type, "text/javascript; charset=utf-8");
        }
        if (ext == ".css") {
            EXPECT_EQ(type, "text/css; charset=utf-8");
        }
        if (ext == ".html") {
            EXPECT_EQ(type, "text/html; charset=utf-8");
        }
        if (ext == ".svg") {
            EXPECT_EQ(type, "image/svg+xml");
        }
        if (ext == ".woff2") {
            EXPECT_EQ(type, "font/woff2");
        }
    }
    // The index, the marks, the history and the seven manuals at least.
    EXPECT_GE(files, 13);
}
#pragma GCC diagnostic pop

TEST_F(EmbeddedTableTest, FixedNamesAreInTheTableAndLookupIsExact) {
    for (const char* path :
         {"/index.html", "/favicon.svg", "/lumastra.svg", "/quenfeld.svg", "/tarnwell.svg", "/history.html",
          "/manual/user_manual_de.html", "/manual/user_manual_en.html", "/manual/user_manual_es.html",
          "/manual/user_manual_fr.html", "/manual/user_manual_it.html", "/manual/user_manual_nl.html",
          "/manual/user_manual_pt.html"})
        EXPECT_TRUE(findEmbeddedFile(path).has_value()) << path;
    // The lookup does no clean-up of its own. Each of these misses a held name by letter case, by
    // a slash too few or too many or by a query string, or is empty, and must give no file.
    for (const char* path : {"/FAVICON.SVG", "/Index.html", "favicon.svg", "/favicon.svg/", "//favicon.svg",
                             "/favicon.svg?x=1", ""})
        EXPECT_FALSE(findEmbeddedFile(path).has_value()) << path;
}

TEST_F(EmbeddedTableTest, IndexPageAndSinglePageFallback) {
    const std::string page = readFile(std::filesystem::path(LUMASTRA_WEBUI_DIST_DIR) / "index.html");
    // The UI's own routes, a folder of assets, a path in capitals and a POST outside the API all
    // get the plain index page: no session, revalidated on each use.
    for (const std::string target : {"/", "/index.html", "/settings", "/assets/", "/FAVICON.SVG", "/x?y=1"}) {
        SCOPED_TRACE(target);
        // The request carries a token on purpose: the reply must still be the plain page without a
        // cookie. "/FAVICON.SVG" also ends here, since the exact lookup misses it and the index is
        // the fallback.
        const RawReply reply = get(target, "X-Custom-Auth-Token: whatever\r\n");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, page);
        EXPECT_FALSE(reply.has("set-cookie"));
        EXPECT_FALSE(reply.has("content-encoding"));
        EXPECT_EQ(reply.header("cache-control"), "no-cache, must-revalidate");
        EXPECT_EQ(reply.header("x-frame-options"), "SAMEORIGIN");
    }
    // A climbing path is never served, whatever follows it.
    EXPECT_EQ(get("/manual/../index.html").status, 501);
}

TEST_F(EmbeddedTableTest, HeadGivesTheHeadersWithoutBody) {
    const RawReply full = get("/favicon.svg");
    // The GET above supplies the expected length: HEAD must announce the size of the body that GET
    // sends while sending none itself.
    const RawReply head = exchange(server_.port(), request("HEAD", "/favicon.svg"), true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), full.header("content-length"));
    EXPECT_EQ(head.header("content-encoding"), "gzip");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(EmbeddedTableTest, AKeptAliveConnectionGetsEachReplyWhole) {
    // The largest asset: its reply is many times the library's 4 KiB stream buffer.
    const std::filesystem::path dist = LUMASTRA_WEBUI_DIST_DIR;
    std::string path;
    std::uintmax_t largest = 0;
    // Only the top level of the assets folder is searched. An empty file cannot win, because its
    // size is not greater than the starting 0.
    for (const auto& entry : std::filesystem::directory_iterator(dist / "assets")) {
        if (entry.is_regular_file() && entry.file_size() > largest) {
            largest = entry.file_size();
            path = "/assets/" + entry.path().filename().string();
        }
    }
    ASSERT_FALSE(path.empty());
    // The leading slash has to go: joining a path with an absolute one discards the left side, so
    // dist / "/assets/x" would point to the root of the file system.
    const std::string plain = readFile(dist / path.substr(1));
    // Three requests in one write: each reply must end exactly where the next begins. A busy
    // machine may take long to answer; the replies must come, so the wait is generous.
    RawHttpClient client(server_.port(), Poco::Timespan(60, 0));
    client.send(request("GET", path) + request("HEAD", path) + request("GET", path));
    // The order mirrors the three requests. If the HEAD reply carried a body after all, those
    // bytes would stand where the third reply should begin and its status line could not be read.
    for (const bool head : {false, true, false}) {
        SCOPED_TRACE(head ? "HEAD" : "GET");
        const RawReply reply = client.readReply(head);
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("content-encoding"), "gzip");
        if (head) {
            EXPECT_TRUE(reply.body.empty());
        } else {
            EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
            EXPECT_EQ(gunzip(reply.body), plain);
        }
    }
    // With all three replies read, the server must keep the connection open for further requests.
    EXPECT_EQ(client.endWithin(std::chrono::milliseconds(200)), RawHttpClient::End::Open);
}

TEST(UnscrambleTest, EveryByteUpToTheLastOfAPartialRow) {
    // Sizes around the table's 32-byte rows.
    for (const std::size_t size : {0u, 1u, 31u, 32u, 33u, 64u, 95u}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> stored(size);
        // The values run 3, 10, 17 and wrap at 256, so byte 37 is 262 - 256 = 6. No value repeats
        // within 95 bytes, so a byte taken from a wrong place shows up.
        for (std::size_t i = 0; i < size; ++i)
            stored[i] = static_cast<unsigned char>(i * 7 + 3);
        const std::vector<unsigned char> plain =
            unscrambleEmbeddedFile(EmbeddedFile{stored.data(), size, "application/octet-stream", false, false});
        // Must stop the test on a mismatch, since the loop below indexes `plain` up to `size`.
        ASSERT_EQ(plain.size(), size);
        for (std::size_t i = 0; i < size; ++i)
            EXPECT_EQ(plain[i], stored[i] ^ embedded::kScrambleTable[i % 32]) << "byte " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// The index page for an embedding client, on pages made for the test

class IndexPageTest : public ::testing::Test {
protected:
    // Stores the page as the table would: scrambled (scrambling is its own inverse).
    EmbeddedFile store(const std::string& plain, bool gzip) {
        const EmbeddedFile raw{reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                               "text/html; charset=utf-8", false, gzip};
        stored_.push_back(unscrambleEmbeddedFile(raw));
        return EmbeddedFile{stored_.back().data(), plain.size(), raw.contentType, false, gzip};
    }

    // Serves `index` through indexHandlerFor with a login that grants what `grant` says.
    unsigned short serve(EmbeddedFile index, IndexAccess grant) {
        IndexLogin login;
        login.access = [this, grant](const Poco::Net::HTTPServerRequest&) {
            ++accessCalls_;
            return grant;
        };
        login.sessionCookie = [](const std::string& token) {
            return "lumastra_session=" + token + "; Max-Age=34560000";
        };
        server_ = std::make_unique<HttpTestServer>(Poco::SharedPtr<FunctionHandlerFactory>(
            new FunctionHandlerFactory([index, login](const Poco::Net::HTTPServerRequest& request) {
                return indexHandlerFor(request, index, login).release();
            })));
        return server_->port();
    }

    std::vector<std::vector<unsigned char>> stored_;
    // Atomic because the login runs on a server thread while the test's thread resets and reads
    // the count.
    std::atomic<int> accessCalls_{0};
    // Declared last and so destroyed first: the server must be gone before the page buffers and
    // the counter its handlers use.
    std::unique_ptr<HttpTestServer> server_;
};

// The second "</head>" in the body is deliberate: the mark belongs before the first one, and
// kMarked shows the later one untouched.
const std::string kPage = "<html><head><title>t</title></head><body></head></body></html>";
const std::string kMarked =
    "<html><head><title>t</title><meta name=\"lm-embed\" content=\"1\">\n    "
    "</head><body></head></body></html>";

TEST_F(IndexPageTest, EmbedPageOnlyForAGrantedTopLevelGet) {
    struct Case {
        std::string name;
        std::string method;
        std::string headers;
        IndexAccess grant;
        bool asked;  // the login is asked at all
        bool marked;
    };
    // The grant and the request are varied apart from each other. "a frame" has a login that would
    // grant access, yet the headers rule it out first: zero calls, the plain page and no cookie.
    // "wrong or missing header" asks once, is refused and gets the same plain page.
    const Case cases[] = {
        {"remote, right header, no Sec-Fetch headers", "GET", "", {true, "tok"}, true, true},
        {"already authorised: no new session", "GET", "", {true, ""}, true, true},
        {"document navigation, any case",
         "GET",
         "Sec-Fetch-Dest: Document\r\nSec-Fetch-Mode: NAVIGATE\r\n",
         {true, "tok"},
         true,
         true},
        {"wrong or missing header", "GET", "", {false, ""}, true, false},
        {"a frame", "GET", "Sec-Fetch-Dest: iframe\r\n", {true, "tok"}, false, false},
        {"a fetch", "GET", "Sec-Fetch-Mode: cors\r\n", {true, "tok"}, false, false},
        {"HEAD", "HEAD", "", {true, "tok"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter belongs to the fixture and would otherwise add up over the cases.
        accessCalls_ = 0;
        const unsigned short port = serve(store(kPage, false), c.grant);
        const RawReply reply = exchange(port, request(c.method, "/", c.headers), c.method == "HEAD");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(accessCalls_, c.asked ? 1 : 0);
        if (c.method != "HEAD") {
            EXPECT_EQ(reply.body, c.marked ? kMarked : kPage);
        }
        // The marked page must not be kept by a cache, because the same address gives other
        // clients the plain page.
        EXPECT_EQ(reply.header("cache-control"), c.marked ? "no-store" : "no-cache, must-revalidate");
        // An empty session token means that access was granted without a new session: the page is
        // marked, but no cookie is set.
        const bool cookie = c.marked && !c.grant.sessionToken.empty();
        EXPECT_EQ(reply.has("set-cookie"), cookie);
        if (cookie) {
            EXPECT_EQ(reply.header("set-cookie"), "lumastra_session=tok; Max-Age=34560000");
        }
        EXPECT_EQ(reply.header("content-security-policy"), kUiContentSecurityPolicy);
    }
}

TEST_F(IndexPageTest, UnmarkablePagesGoOutPlainWithTheCookie) {
    // The capture has to stand before the first compressed page is served, because the warning
    // does not come a second time.
    test::LogCapture logs("UiAuth");
    const std::string noHead = "<html><body>no head end</body></html>";
    for (const auto& [plain, gzip] :
         {std::pair{noHead, false}, std::pair{kPage, true}, std::pair{kPage, true}}) {
        SCOPED_TRACE(plain + (gzip ? " (gzip)" : ""));
        const unsigned short port = serve(store(plain, gzip), {true, "tok"});
        // The client comes from an address that the test of opened lines does not use.
        const RawReply reply = exchange(port, request("GET", "/"), false, "127.0.0.90");
        EXPECT_EQ(reply.body, plain);
        // Access was granted, so the cookie below is set, but the page itself went out unchanged
        // and keeps the cache rule of the normal page.
        EXPECT_EQ(reply.header("cache-control"), "no-cache, must-revalidate");
        EXPECT_EQ(reply.has("content-encoding"), gzip);
        EXPECT_EQ(reply.header("set-cookie"), "lumastra_session=tok; Max-Age=34560000");
    }
    // Two compressed pages, one warning for the process's life.
    EXPECT_EQ(logs.countStartingWith("index.html is compressed in this build: the page for an embedding "
                                     "client cannot be marked, it gets the normal page"),
              1);
}

TEST_F(IndexPageTest, OneOpenedLinePerAddressWithinTheWindow) {
    test::LogCapture logs("UiAuth");
    // The empty token grants access without a cookie, so both requests from one address are
    // granted in the same way and only the log can differ.
    const unsigned short port = serve(store(kPage, false), {true, ""});
    for (int i = 0; i < 2; ++i)
        exchange(port, request("GET", "/"), false, "127.0.0.91");
    // A second address has its own window: its line is written although another address has just
    // had one.
    exchange(port, request("GET", "/"), false, "127.0.0.92");
    EXPECT_EQ(
        logs.countStartingWith("UI opened from 127.0.0.91 with the password in the header: shown without "
                               "app bar and bottom bar"),
        1)
        << logs.dump();
    EXPECT_EQ(logs.countStartingWith("UI opened from 127.0.0.92 "), 1);
}

TEST(UiOpenedMemoryTest, WindowAndSweep) {
    using namespace std::chrono_literals;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The lambda reads `now` by reference, so adding to it moves the time without any waiting.
    UiOpenedMemory memory([&] { return now; });
    EXPECT_TRUE(memory.due("10.0.0.1"));
    now += 599s;
    // A refused question does not restart the window. It is counted from the line granted at 0 s,
    // so the address is due again at 600 s although it asked at 599 s.
    EXPECT_FALSE(memory.due("10.0.0.1"));
    now += 1s;  // a line at least 600 s old is due again
    EXPECT_TRUE(memory.due("10.0.0.1"));

    // Old addresses are swept only while more than 256 are held.
    for (const int held : {256, 257}) {
        UiOpenedMemory many([&] { return now; });
        const auto start = now;
        for (int i = 0; i < held; ++i)
            many.due("10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        now += 601s;
        EXPECT_TRUE(many.due("10.2.0.1"));
        // With 256 held the limit is not passed, so the old ones stay and the new one makes 257.
        // With 257 held all the old ones are swept and only the new one is left.
        EXPECT_EQ(many.size(), held > 256 ? 1u : 257u) << held;
        // Sets the clock back so that both rounds begin at the same time; the memory of this round
        // ends here too.
        now = start;
    }
}

}  // namespace
}  // namespace lumastra
