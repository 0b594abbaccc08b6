#include "api/StreamProxy.h"

#include "api/PlaylistSigning.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "web/RequestRouter.h"
#include "web/UiAuth.h"

#include "fakes/ChildProcess.h"
#include "fakes/HttpFixtureServer.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PeerListeners.h"
#include "fakes/PeerNetwork.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>


namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::RawHttpClient;

// What the fixture server sends for /size/N: byte i is i % 251.
std::string pattern(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(i % 251);
    return out;
}

struct Reply {
    int status = 0;
    Poco::Net::HTTPResponse head;
    std::string body;
    std::string header(const std::string& name) const { return head.get(name, ""); }
};

// One request through a client of the library (which decodes chunked replies).
Reply fetch(uint16_t port, const std::string& target, const std::string& method = "GET") {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Reply reply;
    std::istream& in = session.receiveResponse(reply.head);
    reply.status = reply.head.getStatus();
    Poco::StreamCopier::copyToString(in, reply.body);
    return reply;
}

// The decoded "url" parameter of a signed proxy URL.
std::string signedTarget(const std::string& signedUrl) {
    std::string url;
    for (const auto& [name, value] : Poco::URI(signedUrl).getQueryParameters())
        if (name == "url") url = value;
    return url;
}

// As a playlist of this computer names its entries (the fixture server is on loopback).
std::string signedEntry(const std::string& url, const std::string& name = "pgm") {
    return signedProxyUrl(url, name, EntryReach::Anywhere);
}

// In a forked child: the test's own private network, joined by a veth pair to another computer
// (10.211.0.1 here, 10.211.0.2 there), with the link-local address 169.254.7.1 added here. One
// fixture server listens on every IPv4 address of this computer, one on its ::1, and one on the
// other computer; all serve the same folder.
struct TwoComputers {
    explicit TwoComputers(const std::string& root) {
        if (std::system("ip addr add 169.254.7.1/16 dev lo") != 0) throw std::runtime_error("link-local address");
        test::HttpFixtureServer::Options options;
        options.root = root;
        options.bindAddress = "0.0.0.0";
        here = std::make_unique<test::HttpFixtureServer>(options);
        network.runAsPeer([&] { there = std::make_unique<test::HttpFixtureServer>(options); });
        options.bindAddress = "::1";
        six = std::make_unique<test::HttpFixtureServer>(options);
    }
    // http://HOST:PORT of this computer's server (or of the other computer's) + path.
    std::string on(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(here->port()) + path;
    }
    std::string remote(const std::string& path) const {
        return "http://" + std::string(test::PeerNetwork::kPeer) + ":" + std::to_string(there->port()) + path;
    }

    test::PeerNetwork network;
    std::unique_ptr<test::HttpFixtureServer> here;
    std::unique_ptr<test::HttpFixtureServer> six;
    std::unique_ptr<test::HttpFixtureServer> there;
};

// Real HLS made by ffmpeg: fMP4 segments with an init section under fmp4/ (with a master playlist),
// MPEG-TS segments under ts/.
void makeHls(const std::string& root) {
    const std::string common =
        "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=160x90:rate=25 "
        "-f lavfi -i sine=frequency=1000:sample_rate=48000 -t 3 -c:v libx264 -preset ultrafast -g 25 -c:a "
        "aac "
        "-f hls -hls_time 1 -hls_playlist_type vod ";
    const std::string fmp4 = "mkdir -p " + root + "/fmp4 " + root + "/ts && " + common +
                             "-hls_segment_type fmp4 -master_pl_name master.m3u8 " + root +
                             "/fmp4/index.m3u8 && " + common + root + "/ts/index.m3u8";
    if (std::system(fmp4.c_str()) != 0) throw std::runtime_error("ffmpeg could not make the test stream");
}

// The sources, the upstream servers and a proxy on a test HTTP server.
class StreamProxy : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = std::make_unique<test::TempDir>();
        makeHls(files_->path());
        test::HttpFixtureServer::Options options;
        options.root = files_->path();
        upstream_ = std::make_unique<test::HttpFixtureServer>(options);
    }
    static void TearDownTestSuite() {
        upstream_.reset();
        files_.reset();
    }

    StreamProxy() {
        store_ = std::make_shared<SettingsStore>(dir_.file("settings.json"));
        context_.settingsStore = store_;
        context_.shuttingDown = std::make_shared<std::atomic<bool>>(false);
        warnings_ = std::make_shared<StreamProxyWarnings>(std::chrono::seconds(0));
    }

    // In the test's own process, or in a child forked for it (threads do not survive a fork).
    void startProxy() {
        server_ = std::make_unique<test::HttpTestServer>(Poco::SharedPtr<test::FunctionHandlerFactory>(
            new test::FunctionHandlerFactory([this](const Poco::Net::HTTPServerRequest&) {
                return new ApiStreamProxyHandler(context_, warnings_, upstreamTimeout_);
            })));
    }

    void setSources(const std::string& pgm, const std::string& pvw = "obs") {
        Poco::JSON::Object::Ptr director = new Poco::JSON::Object;
        director->set("pgmStreamUrl", pgm);
        director->set("pvwStreamUrl", pvw);
        Poco::JSON::Object update;
        update.set("director", director);
        std::ostringstream text;
        update.stringify(text);
        ASSERT_TRUE(store_->applyUpdate(text.str()));
    }

    Reply get(const std::string& target, const std::string& method = "GET") {
        return fetch(server_->port(), target, method);
    }

    static std::string upstream(const std::string& path) { return upstream_->url(path); }

    // 502 for the request, with exactly one warning that begins with the text.
    void expectFailure(const std::string& target, const std::string& warning) {
        test::LogCapture log("ApiStreamProxyHandler");
        EXPECT_EQ(get(target).status, 502) << target;
        EXPECT_EQ(log.countStartingWith(warning), 1) << warning << "\n" << log.dump();
    }

    // The checks of a forked child reach the parent through its exit status (their messages are on
    // the shared standard output).
    static int childResult() { return ::testing::Test::HasFailure() ? 1 : 0; }
    static void expectChildPassed(const test::ChildStatus& status) {
        EXPECT_TRUE(status.exited && status.exitCode == 0) << "exit " << status.exitCode << "\n"
                                                           << status.errorOutput;
    }

    // Plays an HLS stream through the proxy as a player does: the playlist, every playlist it names
    // and every segment and init section, each compared with the file that ffmpeg wrote. Returns
    // the number of media files fetched.
    int play(const std::string& target, const std::string& name = "pgm") {
        const Reply playlist = get(target);
        EXPECT_EQ(playlist.status, 200) << target;
        EXPECT_EQ(playlist.head.getContentType(), "application/vnd.apple.mpegurl");
        EXPECT_EQ(playlist.header("Cache-Control"), "no-cache, no-store, must-revalidate");
        EXPECT_EQ(playlist.head.getContentLength(), static_cast<std::streamsize>(playlist.body.size()));
        int media = 0;
        std::istringstream lines(playlist.body);
        for (std::string line; std::getline(lines, line);) {
            std::string entry;
            if (line.empty()) continue;
            if (line[0] == '#') {
                const auto opener = line.find("URI=\"");
                if (opener == std::string::npos) continue;
                entry = line.substr(opener + 5, line.find('"', opener + 5) - opener - 5);
            } else {
                entry = line;
            }
            EXPECT_EQ(entry.rfind("/api/stream/" + name + "/hls/proxy?url=", 0), 0u) << entry;
            const std::string original = signedTarget(entry);
            const std::string file = original.substr(upstream("/files/").size());
            if (file.size() > 5 && file.substr(file.size() - 5) == ".m3u8") {
                media += play(entry, name);
                continue;
            }
            const Reply got = get(entry);
            EXPECT_EQ(got.status, 200) << file;
            EXPECT_TRUE(got.body == test::readFile(files_->file(file))) << file << " differs";
            EXPECT_EQ(got.header("Cache-Control"), "public, max-age=3600");
            const bool ts = file.find(".ts") != std::string::npos;
            EXPECT_EQ(got.head.getContentType(), ts ? "video/mp2t" : "video/mp4") << file;
            ++media;
        }
        return media;
    }

    static std::unique_ptr<test::TempDir> files_;
    static std::unique_ptr<test::HttpFixtureServer> upstream_;

    test::TempDir dir_;
    std::shared_ptr<SettingsStore> store_;
    ServiceContext context_;
    std::shared_ptr<StreamProxyWarnings> warnings_;
    std::chrono::milliseconds upstreamTimeout_ = 8s;
    std::unique_ptr<test::HttpTestServer> server_;
};
std::unique_ptr<test::TempDir> StreamProxy::files_;
std::unique_ptr<test::HttpFixtureServer> StreamProxy::upstream_;

TEST_F(StreamProxy, PlaysFfmpegHlsThroughRewrittenPlaylists) {
    startProxy();
    // fMP4 with EXT-X-MAP behind a master playlist: 3 segments and the init section.
    setSources(upstream("/files/fmp4/master.m3u8"));
    EXPECT_EQ(play("/api/stream/pgm"), 4);
    // MPEG-TS, picked as a playlist by the path although its URL would say so too.
    setSources(upstream("/files/ts/index.m3u8"), upstream("/files/fmp4/index.m3u8"));
    EXPECT_EQ(play("/api/stream/hls"), 3);
    // The preview source by name, and by its URL under the program's name.
    EXPECT_EQ(play("/api/stream/pvw/live", "pvw"), 4);
    EXPECT_EQ(play("/api/stream/pgm/live?url=" + percentEncodeAll(upstream("/files/fmp4/index.m3u8"))), 4);
}

TEST_F(StreamProxy, DirectStreamIsCopiedByteForByte) {
    startProxy();
    setSources(upstream("/size/3000000"));
    const Reply r = get("/api/stream/");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == pattern(3000000)) << "body of " << r.body.size() << " bytes differs";
    EXPECT_EQ(r.header("Cache-Control"), "no-cache, no-store");
    EXPECT_TRUE(r.head.getChunkedTransferEncoding());
    EXPECT_EQ(r.head.getContentType(), "application/octet-stream");

    const Reply head = get("/api/stream/pgm", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
}

// One media type of the list, with its codecs at most, goes out; everything else is opaque.
TEST(ProxiedMediaType, SendsOneParsedMediaTypeOrOpaqueBytes) {
    const std::string opaque = "application/octet-stream";
    struct Case {
        std::string upstream;
        std::string sent;
    };
    const std::vector<Case> cases = {
        // The list, in any case.
        {"video/mp4", "video/mp4"},
        {"video/MP2T", "video/mp2t"},
        {"Audio/AAC", "audio/aac"},
        {"application/vnd.apple.mpegurl", "application/vnd.apple.mpegurl"},
        {"application/x-mpegURL", "application/x-mpegurl"},
        {"video/iso.segment", "video/iso.segment"},
        {"application/octet-stream", opaque},
        // Pages, scripts, images, XML and unknown media types.
        {"text/html", opaque},
        {"text/plain", opaque},
        {"application/javascript", opaque},
        {"image/svg+xml", opaque},
        {"application/xhtml+xml", opaque},
        {"application/dash+xml", opaque},
        {"video/x+xml", opaque},
        {"video/unknown", opaque},
        {"multipart/x-mixed-replace; boundary=x", opaque},
        // Lists of types, whichever comes first.
        {"video/mp4, text/html", opaque},
        {"video/mp4,text/html", opaque},
        {"text/html, video/mp4", opaque},
        {"video/mp4, video/mp4", opaque},
        {"video/mp4;codecs=avc1, text/html", opaque},
        // Parameters: codecs alone, token or quoted, written anew in quotes.
        {"video/mp4; codecs=avc1.64001f", "video/mp4; codecs=\"avc1.64001f\""},
        {"video/mp4;CODECS=\"avc1.42E01E, mp4a.40.2\"", "video/mp4; codecs=\"avc1.42E01E, mp4a.40.2\""},
        {"video/mp4 ; codecs=\"hvc1.1.6.L93.B0\" ;", "video/mp4; codecs=\"hvc1.1.6.L93.B0\""},
        {"video/mp4;", "video/mp4"},
        {"video/mp4; charset=utf-8", opaque},
        {"video/MP2T; foo=bar", opaque},
        {"video/mp4; codecs=avc1; codecs=mp4a", opaque},
        {"video/mp4; codecs=avc1; charset=utf-8", opaque},
        {"video/mp4; codecs=", opaque},
        {"video/mp4; codecs=\"\"", opaque},
        {"video/mp4; codecs=\"avc1", opaque},
        {"video/mp4; codecs=\"avc1\\\"x\"", opaque},
        {"video/mp4; codecs=\"avc1\"; x", opaque},
        {"video/mp4; codecs = avc1", opaque},
        {"video/mp4; codecs=\"a<b\"", opaque},
        // Whitespace: around the type and the separators only.
        {"  video/mp4\t", "video/mp4"},
        {"video /mp4", opaque},
        {"video/ mp4", opaque},
        {"video/mp4 x", opaque},
        {"video/mp4\r\nX-Other: 1", opaque},
        {std::string("video/mp4\0", 10), opaque},
        // Malformed.
        {"", opaque},
        {"video", opaque},
        {"video/", opaque},
        {"/mp4", opaque},
        {"video/mp4/x", opaque},
        {";codecs=avc1", opaque},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proxiedMediaType(c.upstream), c.sent) << c.upstream;
}

// What the upstream names reaches the browser only in the form above, and no proxied reply can run
// as a page of the service's origin.
TEST_F(StreamProxy, OnlyMediaTypesPassAndNothingRunsOrIsSniffed) {
    startProxy();
    const std::string policy = "sandbox; default-src 'none'; frame-ancestors 'self'";
    const auto expectConfined = [&](const Reply& r, const std::string& what) {
        EXPECT_EQ(r.header("Content-Security-Policy"), policy) << what;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
    };
    struct Case {
        std::string upstreamType;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"video/mp4", "video/mp4"},
        {"audio/aac; codecs=mp4a.40.2", "audio/aac; codecs=\"mp4a.40.2\""},
        {"video/mp4, text/html", "application/octet-stream"},
        {"text/html; charset=utf-8", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        setSources(upstream("/typed?type=" + percentEncodeAll(c.upstreamType)));
        const Reply r = get("/api/stream/pgm");
        EXPECT_EQ(r.status, 200) << c.upstreamType;
        EXPECT_EQ(r.head.getContentType(), c.sent) << c.upstreamType;
        expectConfined(r, c.upstreamType);
    }

    // A segment's type comes from its URL first; an upstream type that is no media type does not pass.
    const Reply page = get(signedEntry(upstream("/typed?type=" + percentEncodeAll("video/mp4, text/html"))));
    EXPECT_EQ(page.head.getContentType(), "application/octet-stream");
    expectConfined(page, "segment");
    const Reply ts = get(signedEntry(upstream("/typed?type=text/html&name=x.ts")));
    EXPECT_EQ(ts.head.getContentType(), "video/mp2t");
    const Reply plain = get(signedEntry(upstream("/typed?type=text/plain")));
    EXPECT_EQ(plain.head.getContentType(), "video/mp2t");

    // Playlists and the proxy's own refusals carry the same policy.
    setSources(upstream("/files/ts/index.m3u8"));
    expectConfined(get("/api/stream/pgm"), "playlist");
    expectConfined(get("/api/stream/pgm/hls/proxy?url=x&sig=y"), "refusal");
}

TEST_F(StreamProxy, RequestsThatAreRefusedBeforeAnyTransfer) {
    startProxy();
    setSources(upstream("/size/10"), "obs");
    const std::string good = upstream("/size/10");
    const std::string sig = streamUrlSignature(good, EntryReach::Anywhere);
    std::string upper = sig;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string changed = sig;
    changed[5] = changed[5] == 'a' ? 'b' : 'a';
    const std::string proxy = "/api/stream/pgm/hls/proxy?url=" + percentEncodeAll(good) + "&sig=";

    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string body;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {"POST", "/api/stream/pgm", 405, "", ""},
        {"PUT", "/api/stream/pgm", 405, "", ""},
        {"get", "/api/stream/pgm", 405, "", ""},
        {"GET", "/api/stream/pvw", 404, "No stream configured", ""},
        {"GET", "/api/stream/pgm?url=" + percentEncodeAll(upstream("/size/11")), 403,
         "Stream URL is not configured",
         "refused stream URL that is not configured: " + upstream("/size/11")},
        {"GET", proxy + upper, 403, "Not a URL from a proxied playlist",
         "refused unsigned stream proxy request"},
        {"GET", proxy + changed, 403, "Not a URL from a proxied playlist",
         "refused unsigned stream proxy request"},
        {"GET", proxy + sig.substr(1), 403, "Not a URL from a proxied playlist",
         "refused unsigned stream proxy request"},
        {"GET", "/api/stream/pgm/hls/proxy?sig=" + sig, 403, "Not a URL from a proxied playlist",
         "refused unsigned stream proxy request"},
        {"GET", "/api/stream/pgm/hls/proxy?url=" + percentEncodeAll(good) + "%0A&sig=" + sig, 403,
         "Not a URL from a proxied playlist", "refused unsigned stream proxy request"},
        {"GET", "/api/stream/%zz", 400, "Malformed request URI", "Bad stream proxy URI '/api/stream/%zz': "},
        {"GET", "/api/other", 404, "Invalid stream path", ""},
    };
    for (const auto& c : cases) {
        test::LogCapture log("ApiStreamProxyHandler");
        const Reply r = get(c.target, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(r.head.getContentType(), "text/plain; charset=utf-8");
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            EXPECT_EQ(log.countStartingWith(c.warning), 1) << log.dump();
        }
    }
    // The right signature, and the configured URL given by its value.
    EXPECT_EQ(get(proxy + sig).body, pattern(10));
    EXPECT_EQ(get("/api/stream/pvw?url=" + percentEncodeAll(good)).body, pattern(10));
}

TEST_F(StreamProxy, UpstreamFailuresAnswer502) {
    startProxy();
    // Playlists that grow past the bounds of a rewritten one: 4 MiB of one-letter lines below a
    // 200-character path (some 650 MB rewritten), and one line that triples when it is encoded.
    const std::string deep = std::string(190, 'p');
    Poco::File(files_->file(deep)).createDirectories();
    std::string letters;
    letters.reserve(4194304);
    while (letters.size() < 4194304)
        letters += "a\n";
    test::writeFile(files_->file(deep + "/letters.m3u8"), letters);
    test::writeFile(files_->file("wide.m3u8"), "#EXTM3U\n" + std::string(30000, '%') + "\n");
    const std::string lettersUrl = upstream("/files/" + deep + "/letters.m3u8");
    const test::ClosedPort refusing;
    const unsigned short closedPort = refusing.port();
    struct Case {
        std::string source;
        std::string target;
        std::string body;
        std::string warning;  // empty: none
    };
    const std::vector<Case> cases = {
        {upstream("/status/404"), "/api/stream/pgm", "", ""},
        {upstream("/status/404"), "/api/stream/pgm/hls/x", "", ""},
        {"rtmp://127.0.0.1/live", "/api/stream/pgm", "",
         "Direct stream proxy failed for pgm (rtmp://127.0.0.1/live): Invalid argument: unsupported stream "
         "scheme: rtmp"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/x.m3u8", "/api/stream/pgm",
         "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (http://127.0.0.1:" + std::to_string(closedPort) + "/x.m3u8): "},
        // A playlist is used whole or not at all: larger than 4 MiB, a line of megabytes, a body
        // shorter than announced, a chunked body cut off.
        {upstream("/size/4194305"), "/api/stream/pgm/hls", "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (" + upstream("/size/4194305") +
             "): Bad data format: playlist larger than 4194304 bytes"},
        {upstream("/line/2000000"), "/api/stream/pgm/hls", "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (" + upstream("/line/2000000") +
             "): Bad data format: playlist line longer than 65536 bytes"},
        {upstream("/lie/1000?claim=5000"), "/api/stream/pgm/hls", "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (" + upstream("/lie/1000?claim=5000") +
             "): Net Exception: playlist cut short: received 1000 of 5000 bytes"},
        {upstream("/chunked/5000?piece=1000&cut=2500"), "/api/stream/pgm/hls", "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (" + upstream("/chunked/5000?piece=1000&cut=2500") +
             "): Net Exception: playlist cut short: received 2500 bytes, then the body was cut short"},
        {lettersUrl, "/api/stream/pgm", "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (" + safeLogText(lettersUrl) +
             "): Bad data format: rewritten playlist larger than 16777216 bytes"},
        {upstream("/files/wide.m3u8"), "/api/stream/pgm", "Failed to fetch HLS stream",
         "HLS playlist fetch failed for pgm (" + upstream("/files/wide.m3u8") +
             "): Bad data format: rewritten playlist line longer than 65536 bytes"},
    };
    for (const auto& c : cases) {
        setSources(c.source);
        test::LogCapture log("ApiStreamProxyHandler");
        const Reply r = get(c.target);
        EXPECT_EQ(r.status, 502) << c.source;
        EXPECT_EQ(r.body, c.body) << c.source;
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        } else {
            EXPECT_EQ(log.countStartingWith(c.warning), 1) << c.source << "\n" << log.dump();
        }
    }

    // A playlist of exactly 4 MiB is still read, and a signed entry that fails says which one.
    setSources(upstream("/size/4194304"));
    EXPECT_EQ(get("/api/stream/pgm/hls").status, 200);
    const std::string missing = "http://127.0.0.1:" + std::to_string(closedPort) + "/seg.ts";
    expectFailure(signedEntry(missing), "HLS proxy fetch failed for " + missing + ": ");
    // A nested playlist is held to the same bounds.
    expectFailure(signedEntry(lettersUrl),
                  "HLS proxy fetch failed for " + safeLogText(lettersUrl) +
                      ": Bad data format: rewritten playlist larger than 16777216 bytes");
}

// A source's login written into its URL ("http://user:password@host/...") is never logged, and
// never reaches a browser inside a rewritten playlist's entries; the playlist still plays.
TEST_F(StreamProxy, TheUserInformationOfAUrlIsNeitherLoggedNorSent) {
    startProxy();
    const test::ClosedPort refusing;
    const std::string closed = "127.0.0.1:" + std::to_string(refusing.port());
    const auto withLogin = [](const std::string& url) {
        return url.substr(0, url.find("://") + 3) + "studio:SECRET%40pw@" + url.substr(url.find("://") + 3);
    };
    // Each request answered with its status and exactly one warning that begins as given, where
    // no part of the login appears.
    test::LogCapture log("ApiStreamProxyHandler");
    const auto refused = [&](const std::string& target, int status, const std::string& warning) {
        log.clear();
        EXPECT_EQ(get(target).status, status) << target;
        EXPECT_EQ(log.countStartingWith(warning), 1) << warning << "\n" << log.dump();
        EXPECT_EQ(log.dump().find("SECRET"), std::string::npos) << log.dump();
        EXPECT_EQ(log.dump().find("studio"), std::string::npos) << log.dump();
    };
    setSources("http://studio:SECRET%40pw@" + closed + "/live");
    refused("/api/stream/pgm", 502, "Direct stream proxy failed for pgm (http://***@" + closed + "/live): ");
    setSources("http://@" + closed + "/live");  // empty, but there
    refused("/api/stream/pgm", 502, "Direct stream proxy failed for pgm (http://***@" + closed + "/live): ");
    setSources("http://studio:SECRET%40pw@" + closed + "/live.m3u8");
    refused("/api/stream/pgm", 502, "HLS playlist fetch failed for pgm (http://***@" + closed + "/live.m3u8): ");
    // A login on a signed entry (from a playlist's own text) and on a URL that is not configured.
    refused(signedEntry("http://studio:SECRET%40pw@" + closed + "/seg.ts"), 502,
            "HLS proxy fetch failed for http://***@" + closed + "/seg.ts: ");
    refused("/api/stream/pgm?url=" + percentEncodeAll("https://studio:SECRET@cdn.test/x"), 403,
            "refused stream URL that is not configured: https://***@cdn.test/x");

    // A playlist behind a login: its relative entries name the server without it, and they play.
    setSources(withLogin(upstream("/files/ts/index.m3u8")));
    const Reply playlist = get("/api/stream/pgm");
    EXPECT_EQ(playlist.status, 200);
    EXPECT_EQ(playlist.body.find("SECRET"), std::string::npos) << playlist.body;
    EXPECT_EQ(playlist.body.find("studio"), std::string::npos) << playlist.body;
    const std::string first = playlist.body.substr(playlist.body.find("/api/stream/pgm/hls/proxy"));
    const std::string entry = first.substr(0, first.find('\n'));
    EXPECT_EQ(signedTarget(entry), upstream("/files/ts/index0.ts"));
    EXPECT_TRUE(get(entry).body == test::readFile(files_->file("ts/index0.ts")));
}

TEST_F(StreamProxy, ASegmentCutShortUpstreamIsCutShortForTheBrowser) {
    startProxy();
    // Announced 5000 bytes, 1000 sent: the browser must not see a whole reply.
    test::RawHttpClient client(server_->port());
    client.send("GET " + signedEntry(upstream("/lie/1000?claim=5000&x=.ts")) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string raw = client.readToEnd();
    EXPECT_NE(raw.find("200 OK"), std::string::npos) << raw.substr(0, 200);
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "the reply ended as if whole";

    test::RawHttpClient whole(server_->port());
    whole.send("GET " + signedEntry(upstream("/size/1000?x=.ts")) +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(whole.readToEnd().find("\r\n0\r\n\r\n"), std::string::npos);
}

TEST_F(StreamProxy, TheThirteenthTransferWaits) {
    startProxy();
    setSources(upstream("/trickle/100000?piece=100&ms=100"));
    std::vector<std::unique_ptr<Poco::Net::HTTPClientSession>> running;
    for (int i = 0; i < kMaxStreamTransfers; ++i) {
        auto session = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", server_->port());
        session->setTimeout(Poco::Timespan(10, 0));
        Poco::Net::HTTPRequest request("GET", "/api/stream/pgm", Poco::Net::HTTPMessage::HTTP_1_1);
        session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        session->receiveResponse(response);
        ASSERT_EQ(response.getStatus(), 200);
        running.push_back(std::move(session));
    }
    const Reply direct = get("/api/stream/pgm");
    EXPECT_EQ(direct.status, 503);
    EXPECT_EQ(direct.header("Retry-After"), "5");
    EXPECT_EQ(direct.body, "");
    const Reply playlist = get("/api/stream/pgm/hls");
    EXPECT_EQ(playlist.status, 503);
    EXPECT_EQ(playlist.header("Retry-After"), "2");
    const Reply entry = get(signedEntry(upstream("/size/10")));
    EXPECT_EQ(entry.status, 503);
    EXPECT_EQ(entry.header("Retry-After"), "2");

    // One browser goes away: its transfer ends at its next write, and the next one is served.
    running.pop_back();
    EXPECT_TRUE(test::waitUntil([&] { return get(signedEntry(upstream("/size/10"))).status == 200; }, 60000ms));
}

// Redirects are followed to other computers only: the redirecting upstream is on the other
// computer of the test's own network, and every way of naming this computer as a target, its
// network address included, is refused although a server listens there.
TEST_F(StreamProxy, RedirectsAreFollowedTwiceAndNeverToThisComputer) {
    const auto status = test::runInChild([this] {
        TwoComputers net(files_->path());
        const auto redirect = [&](int times, const std::string& to) {
            return net.remote("/redirect/" + std::to_string(times) + "?to=" + percentEncodeAll(to));
        };
        startProxy();

        // /redirect/K answers with K + 1 redirects in a row.
        setSources(redirect(0, net.remote("/size/100")));
        Reply r = get("/api/stream/pgm");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, pattern(100));
        // Relative segment lines resolve against the URL after the redirects.
        setSources(redirect(1, net.remote("/files/ts/index.m3u8")));
        r = get("/api/stream/pgm/hls");
        EXPECT_NE(r.body.find(percentEncodeAll(net.remote("/files/ts/index0.ts"))), std::string::npos) << r.body;
        // The first request and two redirects; a third redirect is not followed.
        setSources(redirect(1, net.remote("/size/100")));
        EXPECT_EQ(get("/api/stream/pgm").body, pattern(100));
        setSources(redirect(2, net.remote("/size/100")));
        test::LogCapture quiet("ApiStreamProxyHandler");
        EXPECT_EQ(get("/api/stream/pgm").status, 502);
        EXPECT_TRUE(quiet.lines().empty()) << quiet.dump();

        // Every way of writing this computer is refused, however the host is spelt; the configured
        // source itself may be on this computer.
        for (const std::string host :
             {"127.0.0.1", "localhost", "LOCALHOST", "2130706433", "0x7f.1", "127.1", "0177.0.0.1",
              "[::ffff:127.0.0.1]", "[::1]", "[::]", "0.0.0.0", "0", "[::127.0.0.1]", "169.254.7.1", "[fe80::1]",
              "[::ffff:7f00:1]", "10.211.0.1", "[::ffff:10.211.0.1]"}) {
            const std::string target = net.on(host, "/size/10");
            const std::string source = net.remote("/location?to=" + percentEncodeAll(target));
            setSources(source);
            expectFailure("/api/stream/pgm", "Direct stream proxy failed for pgm (" + source +
                                                 "): Net Exception: redirect to a local address refused");
        }
        // A source on this computer may redirect to the very server it names (a trailing-slash or
        // index redirect, relative or absolute, however the host's letters are written), and to
        // nothing else on this computer: another host name for it or another port.
        for (const std::string host : {"127.0.0.1", "10.211.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            setSources(net.on(host, "/size/10"));
            EXPECT_EQ(get("/api/stream/pgm").body, pattern(10));
            setSources(net.on(host, "/redirect/1?to=" + percentEncodeAll(net.on(host, "/size/10"))));
            EXPECT_EQ(get("/api/stream/pgm").body, pattern(10));
            const std::string upper = net.on(Poco::toUpper(host), "/size/10");
            setSources(net.on(host, "/location?to=" + percentEncodeAll(upper)));
            EXPECT_EQ(get("/api/stream/pgm").body, pattern(10));
            const std::string otherPort = "http://" + host + ":" + std::to_string(net.six->port()) + "/size/10";
            for (const std::string& to : {net.on(host == "127.0.0.1" ? "10.211.0.1" : "127.0.0.1", "/size/10"),
                                          otherPort}) {
                const std::string source = net.on(host, "/location?to=" + percentEncodeAll(to));
                setSources(source);
                expectFailure("/api/stream/pgm", "Direct stream proxy failed for pgm (" + source +
                                                     "): Net Exception: redirect to a local address refused");
            }
        }
        // The same for playlist entries: one that a playlist of this computer named follows a
        // redirect to its own server; one of another computer's playlist follows its server's
        // redirects to that server, never to this computer.
        const std::string here = net.on("10.211.0.1", "/size/10");
        EXPECT_EQ(get(signedProxyUrl(net.on("10.211.0.1", "/location?to=" + percentEncodeAll(here)), "pgm",
                                     EntryReach::Anywhere))
                      .body,
                  pattern(10));
        EXPECT_EQ(get(signedProxyUrl(redirect(1, net.remote("/size/10")), "pgm", EntryReach::OtherComputers)).body,
                  pattern(10));
        const std::string toHere = net.remote("/location?to=" + percentEncodeAll(here));
        expectFailure(signedProxyUrl(toHere, "pgm", EntryReach::OtherComputers),
                      "HLS proxy fetch failed for " + toHere + ": Net Exception: redirect to a local address refused");
        server_.reset();
        return childResult();
    });
    expectChildPassed(status);
}

// Only a playlist that came from this computer may name it. A playlist from the other computer of
// the test's own network names entries on every kind of local-only address, this computer's own
// network address among them (a server bound to all addresses listens there): those are refused
// and the rest plays, nested playlists included. The same playlists from this computer, by
// loopback or by its network address, play whole, so every address named is reachable and the
// refusals are the proxy's.
TEST_F(StreamProxy, EntriesOfARemotePlaylistNeverReachThisComputer) {
    const auto status = test::runInChild([this] {
        test::TempDir root;
        TwoComputers net(root.path());
        const auto size = [](int n) { return "/size/" + std::to_string(n); };
        struct Entry {
            std::string url;
            bool local;
        };
        // The master names a key on loopback and two playlists: one on loopback, one relative
        // (where the master came from) whose entries are a mix again.
        test::writeFile(root.file("master.m3u8"), "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"" +
                                                      net.on("127.0.0.1", size(1)) +
                                                      "\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\n" +
                                                      net.on("127.0.0.1", "/media.m3u8") +
                                                      "\n#EXT-X-STREAM-INF:BANDWIDTH=2\nmedia.m3u8\n");
        const std::vector<Entry> entries = {
            {net.on("127.0.0.1", size(11)), true},
            {net.on("127.0.0.2", size(12)), true},
            {net.on("localhost", size(13)), true},
            {net.on("LOCALHOST", size(14)), true},
            {"http://[::1]:" + std::to_string(net.six->port()) + size(15), true},
            {net.on("[::ffff:127.0.0.1]", size(16)), true},
            {net.on("2130706433", size(17)), true},
            {net.on("0.0.0.0", size(18)), true},
            {net.on("169.254.7.1", size(19)), true},
            {net.on("10.211.0.1", size(20)), true},  // this computer's network address
            {net.on("[::ffff:10.211.0.1]", size(21)), true},
            {net.remote(size(23)), false},
            {net.remote(size(24) + "?x=.ts"), false},
        };
        std::string media = "#EXTM3U\n#EXT-X-MAP:URI=\"" + net.on("127.0.0.1", size(2)) + "\"\n";
        for (const auto& e : entries)
            media += "#EXTINF:1,\n" + e.url + "\n";
        media += "#EXTINF:1,\n/size/22\n";  // relative: where the playlist came from
        test::writeFile(root.file("media.m3u8"), media);
        startProxy();

        // Every entry of a playlist through the proxy, as a player fetches them, nested playlists
        // that play recursively; the target URL of each entry with its reply's status. A refusal
        // comes with its warning.
        std::function<void(const std::string&, std::map<std::string, int>&)> walk =
            [&](const std::string& body, std::map<std::string, int>& seen) {
                std::istringstream lines(body);
                for (std::string line; std::getline(lines, line);) {
                    const auto at = line.find("/api/stream/pgm/hls/proxy?url=");
                    if (at == std::string::npos) continue;
                    const std::string entry = line.substr(at, line.find('"', at) - at);
                    const std::string url = signedTarget(entry);
                    test::LogCapture log("ApiStreamProxyHandler");
                    const Reply r = get(entry);
                    seen[url] = r.status;
                    if (r.status == 502) {
                        EXPECT_EQ(log.countStartingWith("HLS proxy fetch failed for " + url +
                                                        ": Net Exception: playlist entry on a local address refused"),
                                  1)
                            << log.dump();
                    }
                    if (r.status == 200 && url.find(".m3u8") != std::string::npos) walk(r.body, seen);
                }
            };
        const auto play = [&] {
            const Reply master = get("/api/stream/pgm");
            EXPECT_EQ(master.status, 200);
            std::map<std::string, int> seen;
            walk(master.body, seen);
            return seen;
        };

        // From the other computer: the master's loopback key and loopback playlist are refused; the
        // relative playlist comes from the other computer, so its local entries are refused too.
        setSources(net.remote("/files/master.m3u8"));
        std::map<std::string, int> expected = {{net.on("127.0.0.1", size(1)), 502},
                                                {net.on("127.0.0.1", "/media.m3u8"), 502},
                                                {net.remote("/files/media.m3u8"), 200},
                                                {net.on("127.0.0.1", size(2)), 502},
                                                {net.remote(size(22)), 200}};
        for (const auto& e : entries)
            expected[e.url] = e.local ? 502 : 200;
        EXPECT_EQ(play(), expected);
        const Reply refusedPlaylist =
            get(signedProxyUrl(net.on("10.211.0.1", "/media.m3u8"), "pgm", EntryReach::OtherComputers));
        EXPECT_EQ(refusedPlaylist.status, 502);

        // From this computer, by loopback or by its network address: the same playlists play whole.
        for (const std::string host : {"127.0.0.1", "10.211.0.1"}) {
            SCOPED_TRACE(host);
            setSources(net.on(host, "/files/master.m3u8"));
            expected = {{net.on("127.0.0.1", size(1)), 200},
                        {net.on("127.0.0.1", "/media.m3u8"), 200},
                        {net.on(host, "/files/media.m3u8"), 200},
                        {net.on("127.0.0.1", size(2)), 200},
                        {net.on("127.0.0.1", size(22)), 200},  // relative to the loopback playlist
                        {net.on(host, size(22)), 200}};
            for (const auto& e : entries)
                expected[e.url] = 200;
            EXPECT_EQ(play(), expected);
        }
        server_.reset();
        return childResult();
    });
    expectChildPassed(status);
}

// The HTTPS cases run in a process of their own: the TLS context is made once per process and
// trusts what $SSL_CERT_FILE named at that moment.
TEST_F(StreamProxy, HttpsSourcesAreVerified) {
    test::TempDir certs;
    test::makeTestCertificates(certs.path());
    const auto status = test::runInChild([&] {
        ::setenv("SSL_CERT_FILE", certs.file("ca.pem").c_str(), 1);
        startProxy();
        test::HttpFixtureServer::Options options;
        options.root = files_->path();
        options.certFile = certs.file("server.pem");
        options.keyFile = certs.file("server.key");
        test::HttpFixtureServer trusted(options);
        test::HttpFixtureServer otherName(certs.file("othername.pem"), certs.file("othername.key"));
        test::HttpFixtureServer untrusted(certs.file("untrusted.pem"), certs.file("untrusted.key"));

        setSources(trusted.url("/size/100000"));
        test::LogCapture failures("ApiStreamProxyHandler");
        Reply r = get("/api/stream/pgm");
        EXPECT_EQ(r.status, 200) << failures.dump();
        EXPECT_TRUE(r.body == pattern(100000));
        // By name as well as by address; and HLS whose entries are fetched over HTTPS too.
        setSources("https://localhost:" + std::to_string(trusted.port()) + "/size/10");
        EXPECT_EQ(get("/api/stream/pgm").body, pattern(10));
        setSources(trusted.url("/files/ts/index.m3u8"));
        const Reply playlist = get("/api/stream/pgm");
        EXPECT_EQ(playlist.status, 200);
        const std::string first = playlist.body.substr(playlist.body.find("/api/stream/pgm/hls/proxy"));
        const Reply segment = get(first.substr(0, first.find('\n')));
        EXPECT_TRUE(segment.body == test::readFile(files_->file("ts/index0.ts")));

        for (const auto* server : {&otherName, &untrusted}) {
            setSources(server->url("/size/10"));
            expectFailure("/api/stream/pgm",
                          "Direct stream proxy failed for pgm (" + server->url("/size/10") + "): ");
        }
        return childResult();
    });
    expectChildPassed(status);
}

// An HTTPS source that stops sending is given up after the 8 s receive time-out once, as over
// HTTP (the library's TLS layer would wait 16 s). The source ends its body itself after 15 s of
// silence: a wait counted twice would see that end (a playlist cut short) before its time-out.
// What the proxy reports tells the two apart; the 7 s between leave room for a busy machine to
// begin the wait late.
TEST_F(StreamProxy, AStalledHttpsSourceIsGivenUpAfterEightSeconds) {
    test::TempDir certs;
    test::makeTestCertificates(certs.path());
    const auto status = test::runInChild([&] {
        ::setenv("SSL_CERT_FILE", certs.file("ca.pem").c_str(), 1);
        startProxy();
        test::HttpFixtureServer trusted(certs.file("server.pem"), certs.file("server.key"));
        setSources(trusted.url("/stall/1000?claim=5000&seconds=15"));
        test::LogCapture log("ApiStreamProxyHandler");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get("/api/stream/pgm/hls").status, 502);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);
        EXPECT_TRUE(log.contains("Timeout")) << log.dump();
        EXPECT_FALSE(log.contains("cut short")) << log.dump();
        return childResult();
    });
    expectChildPassed(status);
}

// The stop cannot be undone in a process, so it runs in a child. The upstream stays silent, and
// the proxy's own time-out is an hour: only the abort can end the transfer.
TEST_F(StreamProxy, AbortEndsAStalledTransferAtOnceAndRefusesLaterOnes) {
    const auto status = test::runInChild([this] {
        upstreamTimeout_ = 1h;
        startProxy();
        const std::string source = upstream("/stall/1000?claim=100000&seconds=600");
        setSources(source);
        test::RawHttpClient client(server_->port(), Poco::Timespan(20, 0));
        client.send("GET /api/stream/pgm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The headers and the first bytes have arrived; the upstream is silent now.
        std::string seen;
        while (seen.find("\r\n\r\n") == std::string::npos) {
            char buffer[4096];
            const int n = client.socket().receiveBytes(buffer, sizeof buffer);
            if (n <= 0) break;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        EXPECT_NE(seen.find("200 OK"), std::string::npos) << seen;

        abortStreamProxySessions();
        EXPECT_EQ(client.endWithin(60s), test::RawHttpClient::End::Closed);

        expectFailure("/api/stream/pgm", "Direct stream proxy failed for pgm (" + source +
                                             "): Net Exception: service is shutting down");
        return childResult();
    });
    expectChildPassed(status);
}

// A browser on another computer (the veth peer of the test's private network) plays an endless
// direct stream through the service's router, let in by its login; every way a login ends stops
// that stream, though the source never ends (nothing else would). A stream of this computer needs
// no login and plays on throughout.
TEST_F(StreamProxy, APlayingStreamEndsWithItsLogin) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const auto status = test::runInChild([this] {
        test::PeerNetwork network;
        test::TempDir auth;
        initUiAuth(auth.file("ui_password.dat"));
        test::HttpFixtureServer source;  // on loopback of the private network
        setSources(source.url("/endless?piece=8192&ms=10"));
        test::HttpTestServer service(
            Poco::SharedPtr<AppRequestHandlerFactory>(new AppRequestHandlerFactory(context_)),
            isLoopbackPeer, AddressLimits::kDefaultLimit, nullptr,
            Poco::Timespan(15, 0), "0.0.0.0");
        const std::string port = std::to_string(service.port());
        // A request from the other computer. A password check may take long on a busy machine: the
        // replies that may wait for one get a minute.
        const auto fromPeer = [&](const std::string& head) {
            std::unique_ptr<RawHttpClient> client;
            network.runAsPeer([&] {
                client = std::make_unique<RawHttpClient>(
                    Poco::Net::StreamSocket(Poco::Net::SocketAddress(test::PeerNetwork::kHere, service.port())),
                    Poco::Timespan(60, 0));
            });
            client->send(head + "Host: " + std::string(test::PeerNetwork::kHere) + ":" + port + "\r\n" + "\r\n");
            return client;
        };
        const auto logout = [&](const std::string& token) {
            const auto client = fromPeer("POST /api/logout HTTP/1.1\r\nContent-Length: 0\r\nCookie: lumastra_session=" +
                                         token + "\r\n");
            EXPECT_EQ(client->readReply().status, 200);
        };
        const auto cookie = [](const std::string& token) { return "Cookie: lumastra_session=" + token + "\r\n"; };
        const std::string header = "X-Custom-Auth-Token: Studio-Pass1\r\n";
        const auto newPassword = [](const std::string&) { EXPECT_TRUE(setPassword("Studio-Pass2")); };
        struct Case {
            const char* how;
            bool byHeader;
            std::function<void(const std::string& token)> end;
        };
        const Case cases[] = {
            {"its own logout", false, logout},
            {"a password change", false, newPassword},
            {"256 newer logins", false,
             [](const std::string&) {
                 for (std::size_t i = 0; i < kMaxSessions; ++i)
                     EXPECT_FALSE(createSession(passwordGeneration()).empty());
             }},
            {"a password change (password header)", true, newPassword},
        };

        // This computer's stream, read on throughout.
        RawHttpClient local(service.port(), Poco::Timespan(60, 0));
        local.send("GET /api/stream/pgm HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n");
        EXPECT_EQ(local.readReply(true).status, 200);
        std::atomic<std::size_t> localBytes{0};
        std::atomic<bool> localEnded{false};
        std::thread reader([&] {
            char buffer[8192];
            try {
                for (int n; (n = local.socket().receiveBytes(buffer, sizeof buffer)) > 0;)
                    localBytes += static_cast<std::size_t>(n);
            } catch (const Poco::Exception&) {
            }
            localEnded = true;
        });

        for (const Case& c : cases) {
            SCOPED_TRACE(c.how);
            EXPECT_TRUE(setPassword("Studio-Pass1"));
            const std::string token = createSession(passwordGeneration());
            auto remote = fromPeer("GET /api/stream/pgm HTTP/1.1\r\n" + (c.byHeader ? header : cookie(token)));
            EXPECT_EQ(remote->readReply(true).status, 200);
            char playing[1];
            EXPECT_EQ(remote->socket().receiveBytes(playing, 1), 1) << "it plays";
            c.end(token);
            std::size_t after = 0;
            EXPECT_NE(remote->endWithin(60s, &after), RawHttpClient::End::Open)
                << after << " bytes in the 60 s after the end, and still open";
        }
        const std::size_t seen = localBytes.load();
        EXPECT_TRUE(test::waitUntil([&] { return localBytes.load() > seen || localEnded; }, 60000ms));
        EXPECT_FALSE(localEnded) << "this computer's stream plays on";
        local.socket().shutdown();
        reader.join();
        service.stop();
        setPassword("");
        return childResult();
    });
    expectChildPassed(status);
}

// The route table sends every path under "/api/stream/" to the proxy, whatever the method.
TEST(StreamProxyRoute, RouterHandsStreamPathsToTheProxy) {
    ServiceContext context;
    context.shuttingDown = std::make_shared<std::atomic<bool>>(false);
    Poco::SharedPtr<AppRequestHandlerFactory> factory = new AppRequestHandlerFactory(context);
    test::HttpTestServer server(factory);
    const Reply none = fetch(server.port(), "/api/stream/");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "No stream configured");
    EXPECT_EQ(none.header("X-Frame-Options"), "SAMEORIGIN");
    const Reply post = fetch(server.port(), "/api/stream/pgm", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "");
}

TEST(StreamProxyWarningsTest, EachKindHasAWindowOfItsOwn) {
    std::chrono::milliseconds now{0};
    StreamProxyWarnings warnings(10s, [&] { return LogThrottle::Clock::time_point(now); });
    Poco::Logger& logger = Poco::Logger::get("StreamProxyWarningsTest");
    test::LogCapture log("StreamProxyWarningsTest");
    for (int i = 0; i < 3; ++i) {
        warnings.warn(logger, StreamProxyWarnings::Kind::BadUri, "bad " + std::to_string(i));
        warnings.warn(logger, StreamProxyWarnings::Kind::Unsigned, "unsigned " + std::to_string(i));
    }
    now = 9999ms;
    warnings.warn(logger, StreamProxyWarnings::Kind::BadUri, "bad 3");
    now = 10000ms;
    warnings.warn(logger, StreamProxyWarnings::Kind::BadUri, "bad 4");
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{"bad 0", "unsigned 0", "bad 4 (3 more since the last report)"}));
}

}  // namespace
}  // namespace lumastra
