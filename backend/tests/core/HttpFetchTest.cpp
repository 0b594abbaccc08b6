#include "core/HttpFetch.h"

#include "fakes/ChildProcess.h"
#include "fakes/HttpFixtureServer.h"
#include "fakes/PeerListeners.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <thread>

#include <sys/resource.h>

namespace lumastra {
namespace {

// What the fixture server sends for /size/N and friends: byte i is i % 251.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(i % 251);
    return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST(SplitUrl, TakesHttpAndHttpsUrlsApart) {
    struct Case {
        const char* url;
        const char* host;
        const char* path;
        uint16_t port;
        bool secure;
    };
    const Case cases[] = {
        {"http://127.0.0.1/x?y=1&z=2", "127.0.0.1", "/x?y=1&z=2", 80, false},
        {"https://player.local/a/b", "player.local", "/a/b", 443, true},
        {"http://127.0.0.1:8080", "127.0.0.1", "/", 8080, false},
        {"https://127.0.0.1:9443/p?q#frag", "127.0.0.1", "/p?q", 9443, true},
        {"http://127.0.0.1?a=1", "127.0.0.1", "/?a=1", 80, false},
        // Escapes stay as written (an escaped "/" is no path separator); what a request line cannot
        // carry is escaped.
        {"http://127.0.0.1/a%2Fb%3Fc%25?q=%2F&r=%26", "127.0.0.1", "/a%2Fb%3Fc%25?q=%2F&r=%26", 80, false},
        {"http://127.0.0.1/a b\x7F?c=d\xC3\xA9", "127.0.0.1", "/a%20b%7F?c=d%C3%A9", 80, false},
        // A line break in a player command must not become a header line of the request.
        {"http://127.0.0.1/api?x=1\r\nX-Evil: 1", "127.0.0.1", "/api?x=1%0D%0AX-Evil:%201", 80, false},
    };
    for (const auto& c : cases) {
        const auto parts = splitUrl(c.url);
        ASSERT_TRUE(parts) << c.url;
        EXPECT_EQ(parts->host, c.host) << c.url;
        EXPECT_EQ(parts->pathWithQuery, c.path) << c.url;
        EXPECT_EQ(parts->port, c.port) << c.url;
        EXPECT_EQ(parts->secure, c.secure) << c.url;
    }
    for (const char* bad : {"127.0.0.1/path", "ftp://127.0.0.1/x", "http://", "", "http://127.0.0.1:99999/"})
        EXPECT_FALSE(splitUrl(bad)) << bad;
}

// One plain server and three HTTPS servers (trusted, certificate for another name, self-signed), with
// SSL_CERT_FILE pointing at the test CA, for the whole suite.
class HttpFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = std::make_unique<test::TempDir>();
        test::makeTestCertificates(certs_->path());
        ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
        plain_ = std::make_unique<test::HttpFixtureServer>();
        tls_ =
            std::make_unique<test::HttpFixtureServer>(certs_->file("server.pem"), certs_->file("server.key"));
        otherName_ = std::make_unique<test::HttpFixtureServer>(certs_->file("othername.pem"),
                                                               certs_->file("othername.key"));
        untrusted_ = std::make_unique<test::HttpFixtureServer>(certs_->file("untrusted.pem"),
                                                               certs_->file("untrusted.key"));
    }
    static void TearDownTestSuite() {
        plain_.reset();
        tls_.reset();
        otherName_.reset();
        untrusted_.reset();
        ::unsetenv("SSL_CERT_FILE");
        certs_.reset();
    }

    static std::unique_ptr<test::TempDir> certs_;
    static std::unique_ptr<test::HttpFixtureServer> plain_, tls_, otherName_, untrusted_;
    test::TempDir dir_;
};
std::unique_ptr<test::TempDir> HttpFetch::certs_;
std::unique_ptr<test::HttpFixtureServer> HttpFetch::plain_, HttpFetch::tls_, HttpFetch::otherName_,
    HttpFetch::untrusted_;

TEST_F(HttpFetch, BodyStatusAndUserAgent) {
    auto r = fetchUrl(plain_->url("/size/1000"), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, pattern(1000));
    EXPECT_EQ(r.error, "");

    r = fetchUrl(plain_->url("/agent"), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "Quenfeld-Lumastra/1.0");

    r = fetchUrl(plain_->url("/status/404"), 3000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.error, "HTTP 404");
    EXPECT_EQ(r.body, "");

    r = fetchUrl(plain_->url("/status/204"), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 204u);
    EXPECT_EQ(r.body, "");
}

TEST_F(HttpFetch, InvalidUrlAndUnreachablePeer) {
    auto r = fetchUrl("127.0.0.1/path", 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "invalid URL");
    EXPECT_EQ(r.status, 0u);

    const test::ClosedPort closed;
    r = fetchUrl("http://127.0.0.1:" + std::to_string(closed.port()) + "/", 1000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(startsWith(r.error, "request failed: Connection refused")) << r.error;

    const auto d = downloadToFile("ftp://127.0.0.1/x", dir_.file("x"), 1000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "invalid URL");
    EXPECT_FALSE(Poco::File(dir_.file("x")).exists());
}

TEST_F(HttpFetch, BodyCapIsExactlyOneMebibyte) {
    auto r = fetchUrl(plain_->url("/size/1048576"), 5000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body.size(), 1048576u);
    EXPECT_TRUE(r.body == pattern(1048576));

    r = fetchUrl(plain_->url("/size/1048577"), 5000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.error, "response exceeds manifest limit");
    EXPECT_EQ(r.body, "");

    // Without a Content-Length, and in chunks, the cap holds as well.
    for (const char* kind : {"/nolength/", "/chunked/"}) {
        r = fetchUrl(plain_->url(std::string(kind) + "1048577"), 5000);
        EXPECT_EQ(r.error, "response exceeds manifest limit") << kind;
        EXPECT_EQ(r.body, "") << kind;
        r = fetchUrl(plain_->url(std::string(kind) + "1048576"), 5000);
        EXPECT_TRUE(r.ok) << kind << ": " << r.error;
        EXPECT_TRUE(r.body == pattern(1048576)) << kind;
    }
}

TEST_F(HttpFetch, PathAndQueryGoOutAsWritten) {
    const std::string target = "/echo/a%2Fb%3Bc?q=%2F&r=x%20y";
    auto r = fetchUrl(plain_->url(target), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, target);

    // Also where a redirect points (the fixture takes one level of escapes off its "to").
    r = fetchUrl(plain_->url("/location?to=" + plain_->url("/echo/a%252Fb%253Bc?q=%252F")), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, "/echo/a%2Fb%3Bc?q=%2F");
}

TEST_F(HttpFetch, ChunkedBodyMustEndWithItsLastChunk) {
    // Whole bodies: with chunk extensions, over TLS, and with a Content-Length beside the chunking,
    // which is not the body's length (even when it is no number).
    for (const std::string& url :
         {plain_->url("/chunked/20000?piece=3000&ext=1"), tls_->url("/chunked/20000?piece=3000"),
          plain_->url("/chunked/20000?piece=3000&length=99999"),
          plain_->url("/chunked/20000?piece=3000&length=abc")}) {
        const auto r = fetchUrl(url, 3000);
        EXPECT_TRUE(r.ok) << url << ": " << r.error;
        EXPECT_TRUE(r.body == pattern(20000)) << url;

        const std::string target = dir_.file("chunked.bin");
        const auto d = downloadToFile(url, target, 3000);
        EXPECT_TRUE(d.ok) << url << ": " << d.error;
        EXPECT_EQ(d.bytes, 20000u) << url;
        EXPECT_TRUE(test::readFile(target) == pattern(20000)) << url;
    }

    // Cut inside a chunk, between two chunks, and after all the data but before the last chunk.
    for (const char* cutAt : {"5000", "6000", "20000"}) {
        const std::string cut = cutAt;
        const std::string url = plain_->url("/chunked/20000?piece=3000&cut=" + cut);
        const auto r = fetchUrl(url, 3000);
        EXPECT_FALSE(r.ok) << url;
        EXPECT_EQ(r.status, 200u) << url;
        EXPECT_EQ(r.body, "") << url;
        EXPECT_EQ(r.error, "response incomplete: received " + cut + " bytes, then the body was cut short");

        const std::string target = dir_.file("cut.bin");
        const auto d = downloadToFile(url, target, 3000);
        EXPECT_FALSE(d.ok) << url;
        EXPECT_EQ(d.bytes, 0u) << url;
        EXPECT_EQ(d.error, "download incomplete: received " + cut + " bytes, then the body was cut short");
        EXPECT_FALSE(Poco::File(target).exists()) << url;
    }
}

TEST_F(HttpFetch, RedirectsAreFollowedUpToTen) {
    // /redirect/K answers with K + 1 redirects.
    auto r = fetchUrl(plain_->url("/redirect/9?to=/size/5"), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, pattern(5));

    r = fetchUrl(plain_->url("/redirect/10?to=/size/5"), 3000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(startsWith(r.error, "request failed: ")) << r.error;

    // Absolute, relative and scheme-relative locations; plain HTTP may move to HTTPS.
    const std::string port = std::to_string(plain_->port());
    for (const std::string& to : {plain_->url("/size/7"), std::string("size/7"),
                                  "//127.0.0.1:" + port + "/size/7", tls_->url("/size/7")}) {
        r = fetchUrl(plain_->url("/location?to=" + to), 3000);
        EXPECT_TRUE(r.ok) << to << ": " << r.error;
        EXPECT_EQ(r.body, pattern(7)) << to;
    }
}

TEST_F(HttpFetch, NoRedirectFromHttpsToHttp) {
    const auto r = fetchUrl(tls_->url("/location?to=" + plain_->url("/size/5")), 3000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 302u);
    EXPECT_EQ(r.error, "HTTP 302");
    EXPECT_EQ(r.body, "");
}

TEST_F(HttpFetch, HttpsVerifiesChainAndName) {
    auto r = fetchUrl(tls_->url("/size/100"), 3000);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.body, pattern(100));

    // A certificate from the trusted CA for another name, and a self-signed one for the right name.
    for (auto* server : {otherName_.get(), untrusted_.get()}) {
        r = fetchUrl(server->url("/size/100"), 3000);
        EXPECT_FALSE(r.ok) << server->url("");
        EXPECT_EQ(r.status, 0u);
        EXPECT_TRUE(startsWith(r.error, "request failed: ")) << r.error;
        EXPECT_EQ(r.body, "");

        const auto d = downloadToFile(server->url("/size/100"), dir_.file("f"), 3000);
        EXPECT_FALSE(d.ok);
        EXPECT_FALSE(Poco::File(dir_.file("f")).exists());
    }

    // The trusted server fails too once its CA is not the one trusted.
    ::setenv("SSL_CERT_FILE", certs_->file("untrusted.pem").c_str(), 1);
    r = fetchUrl(tls_->url("/size/100"), 3000);
    ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(startsWith(r.error, "request failed: ")) << r.error;

    // A block of the bundle that does not decode costs no root after it.
    const std::string bundle = dir_.file("bundle.pem");
    test::writeFile(bundle, "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n" +
                                test::readFile(certs_->file("ca.pem")));
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    r = fetchUrl(tls_->url("/size/100"), 3000);
    ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
    EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(HttpFetch, ShortBodyIsAFailure) {
    const auto r = fetchUrl(plain_->url("/lie/100?claim=200"), 3000);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.error, "response incomplete: received 100 of 200 bytes");

    const std::string target = dir_.file("short.bin");
    test::writeFile(target, "old content");
    const auto d = downloadToFile(plain_->url("/lie/100000?claim=200000"), target, 3000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "download incomplete: received 100000 of 200000 bytes");
    EXPECT_FALSE(Poco::File(target).exists());
}

// The peer stays silent for ten minutes and then ends the body short: a failure that names the
// time-out, and not the short body, came from the time-out.
TEST_F(HttpFetch, StalledBodyFailsAfterTheTimeout) {
    const std::string target = dir_.file("stall.bin");
    const auto d = downloadToFile(plain_->url("/stall/1000?claim=5000&seconds=600"), target, 300);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(startsWith(d.error, "request failed: Timeout")) << d.error;
    EXPECT_FALSE(Poco::File(target).exists());

    const auto r = fetchUrl(plain_->url("/stall/1000?claim=5000&seconds=600"), 300);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(startsWith(r.error, "request failed: Timeout")) << r.error;
}

// Over HTTPS a peer that stops sending is given up after the time-out once, as over HTTP (the
// library's TLS layer would wait it twice). The peer ends its body short after 7.5 s of silence:
// a wait counted twice (8 s) would see that end first and report the short body, so the failure
// tells the two apart; the 3.5 s between leave room for a busy machine to begin the wait late.
TEST_F(HttpFetch, AStalledHttpsPeerIsGivenUpAfterTheTimeoutOnce) {
    constexpr auto kTimeout = std::chrono::milliseconds(4000);
    for (const bool download : {false, true}) {
        SCOPED_TRACE(download ? "download" : "fetch");
        const std::string url = tls_->url("/stall/1000?claim=5000&seconds=7.5");
        const auto start = std::chrono::steady_clock::now();
        const std::string error = download
                                      ? downloadToFile(url, dir_.file("stall.bin"), kTimeout.count()).error
                                      : fetchUrl(url, kTimeout.count()).error;
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(startsWith(error, "request failed: Timeout")) << error;
        EXPECT_GE(took, kTimeout);
    }
}

TEST_F(HttpFetch, DownloadWritesTheWholeBody) {
    const std::string target = dir_.file("installer.bin");
    test::writeFile(target, std::string(500000, 'x'));  // a longer old file is cut
    auto d = downloadToFile(plain_->url("/size/300000"), target, 3000);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytes, 300000u);
    EXPECT_TRUE(test::readFile(target) == pattern(300000));

    d = downloadToFile(tls_->url("/size/70000"), target, 3000);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytes, 70000u);
    EXPECT_TRUE(test::readFile(target) == pattern(70000));

    // Over TLS a body without a length ends only with the peer's close notice; a bare close could be
    // a cut, and the fixture server closes bare.
    d = downloadToFile(tls_->url("/nolength/70000"), target, 3000);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(startsWith(d.error, "request failed: ")) << d.error;
    EXPECT_FALSE(Poco::File(target).exists());

    d = downloadToFile(plain_->url("/status/500"), dir_.file("none.bin"), 3000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "HTTP 500");
    EXPECT_FALSE(Poco::File(dir_.file("none.bin")).exists());

    const std::string noFolder = dir_.file("missing/installer.bin");
    d = downloadToFile(plain_->url("/size/10"), noFolder, 3000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "cannot create " + noFolder + " (2)");
}

TEST_F(HttpFetch, NewPrivateProgramIsNeverWrittenThroughAnExistingFileOrLink) {
    const std::string program = dir_.file("new.run");
    auto d = downloadToFile(plain_->url("/size/1000"), program, 3000, nullptr, DownloadTarget::NewPrivateProgram);
    ASSERT_TRUE(d.ok) << d.error;
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A file already there, or a link placed there, stays as it was, and so does the link's target.
    const std::string target = dir_.file("elsewhere.txt");
    test::writeFile(target, "keep");
    const std::string link = dir_.file("link.run");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    for (const std::string& path : {program, link}) {
        d = downloadToFile(plain_->url("/size/10"), path, 3000, nullptr, DownloadTarget::NewPrivateProgram);
        EXPECT_FALSE(d.ok) << path;
        EXPECT_EQ(d.error, "cannot create " + path + " (" + std::to_string(EEXIST) + ")");
    }
    EXPECT_TRUE(test::readFile(program) == pattern(1000));
    EXPECT_EQ(test::readFile(target), "keep");
}

TEST_F(HttpFetch, DownloadLimitIs128MiB) {
    // Announced too long: refused before the file is created.
    const std::string target = dir_.file("big.bin");
    auto d = downloadToFile(plain_->url("/lie/0?claim=134217729"), target, 3000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "download exceeds limit");
    EXPECT_FALSE(Poco::File(target).exists());

    // Without a length, growing one byte past the limit: the partial file is removed.
    d = downloadToFile(plain_->url("/nolength/134217729"), target, 10000);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "download exceeds limit");
    EXPECT_FALSE(Poco::File(target).exists());

    // Exactly the limit, announced and received, is accepted.
    d = downloadToFile(plain_->url("/size/134217728"), target, 10000);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.bytes, 134217728u);
    ASSERT_TRUE(Poco::File(target).exists());
    EXPECT_EQ(Poco::File(target).getSize(), 134217728u);
}

TEST_F(HttpFetch, CancelDuringATrickleRemovesTheFile) {
    const std::string target = dir_.file("trickle.bin");
    std::atomic<bool> cancel{false};
    std::thread canceller([&] {
        // Cancel once the first bytes are on disk.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            Poco::File f(target);
            if (f.exists() && f.getSize() > 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        cancel = true;
    });
    // 40 MB at 1000 bytes per 20 ms would take 800 s: only the cancel ends it, and says so.
    const auto d = downloadToFile(plain_->url("/trickle/40000000?piece=1000&ms=20"), target, 3000, &cancel);
    canceller.join();
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.error, "download cancelled");
    EXPECT_EQ(d.bytes, 0u);
    EXPECT_FALSE(Poco::File(target).exists());

    // A set flag on a body-less answer still ends well.
    const std::atomic<bool> set{true};
    const auto empty = downloadToFile(plain_->url("/status/204"), dir_.file("empty.bin"), 3000, &set);
    EXPECT_TRUE(empty.ok) << empty.error;
    EXPECT_EQ(empty.bytes, 0u);
}

TEST_F(HttpFetch, WriteErrorFailsAndRemovesTheFile) {
    const std::string target = dir_.file("full.bin");
    const std::string url = plain_->url("/size/300000");
    // In a child whose file size limit is 100 kB, the write fails with EFBIG (27).
    const auto status = test::runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100000, 100000};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const auto d = downloadToFile(url, target, 3000);
        if (d.ok) return 11;
        if (d.error != "cannot write " + target + " (27)") return 12;
        if (Poco::File(target).exists()) return 13;
        return 0;
    });
    EXPECT_TRUE(status.exited) << status.errorOutput;
    EXPECT_EQ(status.exitCode, 0) << status.errorOutput;
}

}  // namespace
}  // namespace lumastra
