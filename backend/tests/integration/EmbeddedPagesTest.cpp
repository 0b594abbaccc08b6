// The web UI's pages as the service program serves them: the embed page for a client that sends
// the UI password in its header, the plain page otherwise, and the hashed files with their
// caching. A loopback client whose Host names another machine plays a remote browser.

#include "web/EmbeddedFiles.h"

#include "fakes/HttpTestSupport.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;
using test::RawReply;

constexpr const char* kPassword = "Embed-Pass-1";
// The newline, the indent and the closing tag are part of the mark, so a page matches only when
// the tag is the last thing in its head.
constexpr const char* kMark = "<meta name=\"lm-embed\" content=\"1\">\n    </head>";

// Each test gets its own service process, temporary folder and port, so passwords, sessions and
// log lines do not carry over from one test to another. service_ is declared last and so destroyed
// first, while dir_, which holds its settings and log, still exists.
class EmbeddedPagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Poco::File(dir_.file("settings")).createDirectories();
        Poco::File(dir_.file("programdata")).createDirectories();
        test::writeFile(settingsFile(), R"({"httpPort": )" + std::to_string(port_) + R"(,
  "brightsign": {"enabled": false, "ip": "127.0.0.1", "port": 9090},
  "dhd": {"enabled": false, "host": "127.0.0.1", "port": 8080},
  "obsbotCameras": [], "osc": {"enabled": false}, "ptzCameras": [],
  "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                                            std::to_string(test::freePort()) + "}}");
        // The settings file has to be written by now, since the process receives its path on the
        // command line.
        service_ = std::make_unique<test::ServiceProcess>(
            LUMASTRA_BINARY, std::vector<std::string>{"-c", settingsFile()}, dir_.path(),
            std::map<std::string, std::string>{{"PROGRAMDATA", dir_.file("programdata")}});
        // A running process may not be listening yet, so requests wait for this line of output. If
        // it does not come, the fatal failure skips the test body, but gtest still calls TearDown.
        ASSERT_TRUE(service_->waitForOutput("Web UI available at", 60000ms)) << service_->err();
    }
    void TearDown() override {
        // SetUp can end by an exception before the process is created, and TearDown runs even
        // then.
        if (!service_) return;
        service_->signal(SIGTERM);
        EXPECT_TRUE(service_->waitExit(60000ms).has_value());
    }

    std::string settingsFile() const { return Poco::Path(dir_.file("settings"), "settings.json").toString(); }
    // Gives an empty string while the log file does not exist, so a test can poll it from the
    // start.
    std::string log() const {
        const std::string path = Poco::Path(dir_.file("settings"), "lumastra.log").toString();
        return Poco::File(path).exists() ? test::readFile(path) : std::string();
    }

    // Opens a new connection for each request and sends no cookie by itself, so one call cannot
    // log in the next. The headers argument is pasted in as it is: every header in it must end
    // with its own CRLF, or it runs into the next one.
    RawReply exchange(const std::string& method, const std::string& target, const std::string& host,
                      const std::string& headers = "", const std::string& body = "") {
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers;
        if (!body.empty())
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        RawHttpClient client(port_, Poco::Timespan(60, 0));  // a password check takes seconds under load
        client.send(text + "\r\n" + body);
        // A HEAD reply can announce a length but carries no body, so the reader must know not to
        // wait for one.
        return client.readReply(method == "HEAD");
    }
    std::string local() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string remote() const { return "studio.example:" + std::to_string(port_); }

    unsigned short port_ = test::freePort();
    test::TempDir dir_;
    std::unique_ptr<test::ServiceProcess> service_;
};

TEST_F(EmbeddedPagesTest, EmbedPageOnlyForATopLevelLoadWithTheRightHeader) {
    // The password is set under the local Host, because the service answers 403 to a client naming
    // another machine while there is none.
    ASSERT_EQ(
        exchange("POST", "/api/password", local(), "", std::string(R"({"password":")") + kPassword + "\"}")
            .status,
        200);
    const std::string right = std::string("X-Custom-Auth-Token: ") + kPassword + "\r\n";
    struct Case {
        std::string name;
        std::string method;
        std::string host;
        std::string headers;
        // Decides two checks: the mark in the body and "no-store" in place of the revalidating
        // cache header.
        bool marked;
        bool cookie;
    };
    const Case cases[] = {
        {"remote, right header, no Sec-Fetch headers", "GET", remote(), right, true, true},
        {"remote page load by a browser", "GET", remote(),
         right + "Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n", true, true},
        {"a frame", "GET", remote(), right + "Sec-Fetch-Dest: iframe\r\n", false, false},
        {"HEAD", "HEAD", remote(), right, false, false},
        {"this computer: authorised already, no new session", "GET", local(), right, true, false},
        {"no header", "GET", remote(), "", false, false},
        {"wrong header", "GET", remote(), "X-Custom-Auth-Token: wrong-Pass-9\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RawReply reply = exchange(c.method, "/", c.host, c.headers);
        // A wrong or missing password is no error here: the plain page still comes with 200.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("cache-control"), c.marked ? "no-store" : "no-cache, must-revalidate");
        EXPECT_EQ(reply.header("content-security-policy"), kUiContentSecurityPolicy);
        // HEAD has no body to search, so its cache header alone shows that it got the plain page.
        if (c.method == "GET") {
            EXPECT_EQ(reply.body.find(kMark) != std::string::npos, c.marked);
        }
        EXPECT_EQ(reply.has("set-cookie"), c.cookie);
        if (c.cookie) {
            EXPECT_TRUE(
                std::regex_search(reply.header("set-cookie"), std::regex("^lumastra_session=[0-9a-f]{64};")))
                << reply.header("set-cookie");
        }
    }
    // Two embed loads from one address within 600 s: one line.
    ASSERT_TRUE(test::waitUntil([&] { return log().find("UI opened from 127.0.0.1 ") != std::string::npos; },
                                60000ms));
    // The search text leaves out the address, so a line for any other address would be counted
    // too.
    std::size_t lines = 0;
    // Stepping one past a hit keeps the next search from finding it again: a hit at 40 resumes at
    // 41.
    for (std::size_t at = 0; (at = log().find("UI opened from ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 1u) << log();
}

TEST_F(EmbeddedPagesTest, HashedFilesAreGzipAndImmutableAndLookupIsCaseSensitive) {
    const RawReply index = exchange("GET", "/", local());
    // The match points into index.body, so index must outlive it; path below takes a copy.
    std::smatch script;
    ASSERT_TRUE(std::regex_search(index.body, script, std::regex("src=\"(/assets/index-[^\"]+\\.js)\"")))
        << index.body;
    const std::string path = script[1];

    const RawReply js = exchange("GET", path, local());
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(js.header("content-encoding"), "gzip");
    // 31536000 s is 365 days. A file kept that long without asking again needs a name that changes
    // with its content.
    EXPECT_EQ(js.header("cache-control"), "public, max-age=31536000, immutable");
    // The gzip signature shows that the body really is compressed, not just labelled so, although
    // the request sent no Accept-Encoding.
    EXPECT_EQ(js.body.substr(0, 2), "\x1f\x8b");

    // This name carries no hash, so the file is compressed as well but must be revalidated.
    const RawReply icon = exchange("GET", "/favicon.svg", local());
    EXPECT_EQ(icon.header("content-encoding"), "gzip");
    EXPECT_EQ(icon.header("cache-control"), "no-cache, must-revalidate");

    // In capitals the path is no file of the table: the single-page fallback answers.
    std::string upper = path;
    // The cast matters because toupper is undefined for negative char values.
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const RawReply shouted = exchange("GET", upper, local());
    EXPECT_EQ(shouted.header("content-type"), "text/html; charset=utf-8");
    // Both requests go out without the password header, which could change the page, so the bodies
    // can be compared whole.
    EXPECT_EQ(shouted.body, index.body);
}

}  // namespace
}  // namespace lumastra
