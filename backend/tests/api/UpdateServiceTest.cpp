/*
 * Checks the updater's version parsing, manifest reading, download, verification and installer
 * start against local servers. A test writes a manifest and an installer script into the folder
 * that an HTTPS server offers, then calls the update functions directly or sends requests to a
 * local listener. The outcome is read from the reply, from the update status, from what is left in
 * the download folder, and from marker files that started scripts write. Accepted runs work in the
 * background, so tests poll for a phase or a file before they judge it. The worker and its status
 * belong to the process and not to the fixture, which is why the teardown stops the worker before
 * it closes the servers.
 */
#include "api/UpdateService.h"

#include "core/BuildInfo.h"
#include "fakes/HttpFixtureServer.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/PeerListeners.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using test::FunctionHandlerFactory;
using test::HttpFixtureServer;
using test::HttpTestServer;
using test::RawHttpClient;
using test::RawReply;
using test::TempDir;

// An installer that leaves its arguments in the marker file. (It is started through its
// descriptor, so its own name is /dev/fd/N and says nothing about where it came from.)
std::string installerScript(const std::string& marker) {
    // The shell creates the marker before echo fills it, so a reader can find it present but still
    // empty. The path stands between single quotes and must not contain one itself.
    return "#!/bin/sh\necho \"$@\" > '" + marker + "'\n";
}

// A folder that does not exist gives the same empty list as an empty one, so a check that nothing
// is left passes in both cases. The access test is needed because Poco's iterator throws on a
// missing folder. The names come in directory order, so callers that compare positions must sort
// them.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (::access(folder.c_str(), F_OK) != 0) return names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        names.push_back(it.name());
    return names;
}

// An HTTPS update server (test CA, trusted through SSL_CERT_FILE) serving a folder, the updater
// pointed at it, and the four update endpoints on a local HTTP listener.
class Updater : public ::testing::Test {
protected:
    // The certificates are made once and shared by the suite. They are held in a static member
    // because gtest calls this without a fixture object, and each SetUp takes its CA, certificate
    // and key files from that folder.
    static void SetUpTestSuite() {
        certs_ = std::make_unique<TempDir>();
        test::makeTestCertificates(certs_->path());
    }
    static void TearDownTestSuite() { certs_.reset(); }

    // The order counts: the HTTPS server must exist before the updater is configured, since its
    // host and port go into the configuration, and the listener opens last so that no request
    // meets an updater still pointed at the previous test's server. The folders are made one level
    // at a time because mkdir does not create parents.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
        ::mkdir((site_.path() + "/updates").c_str(), 0755);
        ::mkdir((site_.path() + "/updates/lumastra").c_str(), 0755);
        HttpFixtureServer::Options options;
        options.certFile = certs_->file("server.pem");
        options.keyFile = certs_->file("server.key");
        options.root = site_.path();
        server_ = std::make_unique<HttpFixtureServer>(options);
        // The "dl" level is only named here, not created. Tests that need it beforehand make it
        // themselves, with the mode they want.
        configureUpdater(UpdaterConfig{server_->hostAndPort(), downloads_.path() + "/dl"});
        api_ = std::make_unique<HttpTestServer>(
            Poco::SharedPtr<FunctionHandlerFactory>(new FunctionHandlerFactory(
                [](const Poco::Net::HTTPServerRequest& request) -> Poco::Net::HTTPRequestHandler* {
                    // This is the full request target, query included, and it is compared as a
                    // whole, so a path with "?..." added would match none of the four. The Poco
                    // server deletes the returned handler after the request.
                    const std::string path = request.getURI();
                    if (path == "/api/update/check") return new ApiUpdateCheckHandler;
                    if (path == "/api/update/run") return new ApiUpdateRunHandler;
                    if (path == "/api/update/status") return new ApiUpdateStatusHandler;
                    if (path == "/api/news/probe") return new ApiNewsProbeHandler;
                    return nullptr;
                })));
    }
    // The worker goes first because it may still be downloading from the HTTPS server; the
    // certificate variable is removed last, when neither worker nor servers remain.
    void TearDown() override {
        stopUpdateWorker();
        api_.reset();
        server_.reset();
        ::unsetenv("SSL_CERT_FILE");
    }

    // Replaces the whole manifest. The lines are read by position: version, installer URL,
    // SHA-256.
    void manifest(const std::string& text) {
        test::writeFile(site_.file("updates/lumastra/linux_version.txt"), text);
    }
    std::string installerUrl(const std::string& name) { return server_->url("/" + name); }
    std::string downloadFolder() const { return downloads_.path() + "/dl"; }

    // Each call opens its own connection and asks for it to be closed. A request without a body
    // carries no Content-Length at all, and readReply is told about HEAD because such a reply has
    // no body even if its headers give a length.
    RawReply request(const std::string& method, const std::string& path, const std::string& body = "") {
        RawHttpClient client(api_->port(), Poco::Timespan(20, 0));
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!body.empty())
            text +=
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        client.send(text + "\r\n" + body);
        return client.readReply(method == "HEAD");
    }

    // Returns at once if the phase already holds. A test that waits for "error" a second time
    // therefore relies on the new run having replaced the old phase before its 202 reply arrived.
    bool statusIs(const std::string& phase) {
        return test::waitUntil([&] { return currentUpdateStatus().phase == phase; },
                               std::chrono::seconds(60));
    }

    static std::unique_ptr<TempDir> certs_;
    // Both folders are new for each test, and they are declared before the servers so that they
    // are destroyed after them.
    TempDir site_;
    TempDir downloads_;
    std::unique_ptr<HttpFixtureServer> server_;
    std::unique_ptr<HttpTestServer> api_;
};
std::unique_ptr<TempDir> Updater::certs_;

// The number is the major part times 10000 plus the fraction: "35.1210" gives 35 * 10000 + 1210 =
// 351210, and "35.5" gives 350005, which is less. The last rows sit on the 64-bit edge: fraction
// 5807 gives exactly the largest value, 5808 would be one more and gives 0, the result for every
// text that is refused.
TEST(VersionNumber, ReadsMajorAndAFourDigitFraction) {
    const struct {
        const char* text;
        int64_t number;
    } cases[] = {
        {"35.1210", 351210},
        {"36.0", 360000},
        {"35.12109", 351210},  // digits after the fourth do not count
        {"35.5", 350005},      // "5" is padded to "0005"
        {" 36.0", 360000},     // leading blanks as the standard conversion reads them
        {"", 0},
        {"35", 0},
        {".5", 0},
        {"x35.1", 0},
        {"35.ab12", 0},
        {"99999999999999999999.1", 0},  // beyond 64 bits: refused, never wrapped
        {"922337203685478.0", 0},       // fits 64 bits, but not once scaled
        {"922337203685477.0", 9223372036854770000},
        {"922337203685477.5807", 9223372036854775807},
        {"922337203685477.5808", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(versionNumber(c.text), c.number) << '"' << c.text << '"';
    // Other tests use 35.5 as a version older than this build and 36.0 as a newer one. The first
    // half of that assumption is checked here; a build version of 36.0 or above would turn their
    // "available" cases around.
    EXPECT_LT(versionNumber("35.5"), versionNumber(std::string(buildinfo::kVersion)));
}

TEST_F(Updater, ManifestVariants) {
    const std::string sha(64, 'a');
    // Blanks and carriage returns around a field are dropped, lines after the third are ignored,
    // and the last line needs no newline. A line that is absent is named in the error, while one
    // that is present but blank gives "empty fields". An equal version is not an update. In the
    // last row the digest line alone is 1024 * 1024 + 1 bytes long.
    const struct {
        std::string manifest;
        bool available;
        std::string latest;
        std::string error;
    } cases[] = {
        {"36.0\nhttps://x/i.run\n" + sha + "\n", true, "36.0", ""},
        {"36.0\r\nhttps://x/i.run\r\n" + sha + "\r\n", true, "36.0", ""},
        {"  36.0 \n\thttps://x/i.run \n " + sha + "\nignored\n", true, "36.0", ""},
        {"35.5\nhttps://x/i.run\n" + sha + "\n", false, "35.5", ""},
        {std::string(buildinfo::kVersion) + "\nhttps://x/i.run\n" + sha, false,
         std::string(buildinfo::kVersion), ""},
        {"36.0\nhttps://x/i.run\n", false, "", "manifest: missing sha256"},
        {"36.0\nhttps://x/i.run", false, "", "manifest: missing sha256"},
        {"36.0\n", false, "", "manifest: missing url"},
        {"", false, "", "manifest: missing version"},
        {"36.0\n \n" + sha + "\n", false, "", "manifest: empty fields"},
        {"36.0\nhttps://x/i.run\n" + std::string(1048577, 'a'), false, "", "response exceeds manifest limit"},
    };
    for (const auto& c : cases) {
        manifest(c.manifest);
        const UpdateCheckResult result = checkForUpdate();
        // Keeps the failure message short, as one of the manifests is over a megabyte.
        const std::string what = c.manifest.substr(0, 40);
        EXPECT_EQ(result.available, c.available) << what;
        EXPECT_EQ(result.latest, c.latest) << what;
        EXPECT_EQ(result.error, c.error) << what;
        EXPECT_EQ(result.current, std::string(buildinfo::kVersion));
    }

    // The check's reply carries every key, also when the manifest cannot be read.
    ::unlink(site_.file("updates/lumastra/linux_version.txt").c_str());
    // The failed fetch is reported inside a normal 200 reply. The body is compared as text, so the
    // alphabetical order of the keys and the lack of spaces are part of what is expected.
    const RawReply reply = request("GET", "/api/update/check");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"available":false,"current":")" + std::string(buildinfo::kVersion) +
                              R"(","error":"HTTP 404","latest":"","sha256":"","url":""})");
}

TEST_F(Updater, RunRefusalsBeforeAnyDownload) {
    EXPECT_EQ(request("GET", "/api/update/run").status, 405);

    // Unreachable manifest, and one without a digest.
    RawReply reply = request("POST", "/api/update/run");
    // The site folder is new and no manifest has been written in it yet, hence the 404 inside a
    // 502.
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body,
              R"({"error":"cannot confirm the update against the manifest: HTTP 404","ok":false})");
    manifest("36.0\nhttps://x/i.run\n\n");
    reply = request("POST", "/api/update/run");
    EXPECT_EQ(
        reply.body,
        R"({"error":"cannot confirm the update against the manifest: manifest unreachable or missing fields","ok":false})");

    manifest("35.5\nhttps://x/i.run\n" + std::string(64, 'a'));
    reply = request("POST", "/api/update/run");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"there is no newer version to install","ok":false})");

    // The body may name only the manifest's update, byte for byte.
    manifest("36.0\nhttps://x/i.run\n" + std::string(64, 'a'));
    // The first body differs from the manifest's digest only in letter case and is still refused,
    // although both spell the same hash. The second gives a URL alone, so one differing field is
    // enough. Both elements must be std::string for the braced list to have a single element type.
    for (const std::string& body :
         {R"({"sha256":")" + std::string(64, 'A') + "\"}", std::string(R"({"url":"https://y/i.run"})")}) {
        reply = request("POST", "/api/update/run", body);
        EXPECT_EQ(reply.status, 400) << body;
        EXPECT_EQ(reply.body, R"({"error":"that is not the update the manifest offers","ok":false})");
    }
    // A null is not taken as an absent field: it ends in a 500. Like the refusals before it, it
    // leaves the status untouched, with phase "idle" and no version.
    reply = request("POST", "/api/update/run", R"({"url":null})");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(currentUpdateStatus().phase, "idle");
    EXPECT_EQ(request("GET", "/api/update/status").body, R"({"error":"","phase":"idle","version":""})");
}

TEST_F(Updater, MalformedDigestAndMismatchLeaveNoFile) {
    const std::string marker = site_.file("installer-ran");
    // This script and the later good one append with ">>", so a start of the refused file would
    // leave its own line in the marker instead of being overwritten.
    test::writeFile(site_.file("setup.run"), "#!/bin/sh\necho refused >> '" + marker + "'\n");
    manifest("36.0\n" + installerUrl("setup.run") + "\nnot-a-digest\n");
    // The run is accepted because a digest line is present. Its form is judged only afterwards, so
    // the failure appears in the status and not in the reply.
    EXPECT_EQ(request("POST", "/api/update/run").status, 202);
    ASSERT_TRUE(statusIs("error"));
    EXPECT_EQ(currentUpdateStatus().error, "manifest SHA-256 missing or malformed");

    // Well formed but not the file's hash. It is written in capitals, and the expected message
    // below has it in small letters, which shows that the manifest's digest is lowered before it
    // is used.
    const std::string wrong = std::string(63, 'A') + "B";
    manifest("36.0\n" + installerUrl("setup.run") + "\n" + wrong + "\n");
    const RawReply reply = request("POST", "/api/update/run");
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body, R"({"downloading":true,"ok":true,"version":"36.0"})");
    ASSERT_TRUE(statusIs("error"));
    const UpdateStatus status = currentUpdateStatus();
    EXPECT_EQ(status.version, "36.0");
    EXPECT_EQ(status.error, "SHA-256 mismatch: expected " + std::string(63, 'a') + "b got " +
                                sha256OfFile(site_.file("setup.run")));
    EXPECT_TRUE(filesIn(downloadFolder()).empty());

    // A later installation whose digest matches starts its installer, which writes to the same
    // marker: once its line is there, the worker is long past the point where the refused file
    // could have started, and the marker holds that line alone. (Run here without the worker: a
    // started update ends the worker's runs in this process.)
    test::writeFile(site_.file("good.run"), "#!/bin/sh\necho verified >> '" + marker + "'\n");
    EXPECT_EQ(installUpdate(installerUrl("good.run"), sha256OfFile(site_.file("good.run")), downloadFolder(), nullptr),
              "");
    // Two waits, because the marker exists for a moment before its line is written.
    ASSERT_TRUE(test::waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(test::waitUntil([&] { return test::readFile(marker) == "verified\n"; }, std::chrono::seconds(60)))
        << test::readFile(marker);
}

TEST_F(Updater, SecondRunWhileDownloadingIsRefusedAndStopCancelsTheDownload) {
    // 100 MB at 16 KiB per 50 ms: five minutes, far longer than the test; only the cancel ends it.
    manifest("36.0\n" + server_->url("/trickle/100000000?piece=16384&ms=50") + "\n" + std::string(64, 'a') +
             "\n");
    EXPECT_EQ(request("POST", "/api/update/run").status, 202);
    // A file in the folder proves that the download has begun. Without this wait the stop could
    // come before it, and the error text checked below would not be certain.
    ASSERT_TRUE(test::waitUntil([&] { return !filesIn(downloadFolder()).empty(); }, std::chrono::seconds(60)));
    const RawReply second = request("POST", "/api/update/run");
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, R"({"error":"an update is already in progress","ok":false})");

    // The stop returns once the worker has ended, which only the cancel can bring about; the
    // status then says it was the cancel.
    stopUpdateWorker();
    const UpdateStatus status = currentUpdateStatus();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.error, "download failed: download cancelled");
    EXPECT_TRUE(filesIn(downloadFolder()).empty());
}

// Another account at work in the download folder between the steps: a helper process renames its
// own program over the installer once it is written, or once it is verified. What starts is the
// verified download, never the other program.
TEST_F(Updater, TheVerifiedDownloadStartsWhateverTheFolderHoldsMeanwhile) {
    const std::string genuineMarker = site_.file("genuine-ran");
    const std::string otherMarker = site_.file("other-ran");
    test::writeFile(site_.file("setup.run"), installerScript(genuineMarker));
    const std::string digest = sha256OfFile(site_.file("setup.run"));
    const struct {
        const char* when;
        bool afterVerify;
    } cases[] = {{"between download and hash", false}, {"between hash and start", true}};
    // The genuine marker is removed at the start of each round, since the one from the first round
    // would satisfy the second round's wait at once. The other marker must not appear in either
    // round, so it is never cleared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        ::unlink(genuineMarker.c_str());
        const std::string other = downloadFolder() + "/other.run";
        std::string swapped;
        // Runs inside installUpdate and is given the installer's path. An ASSERT that fails in
        // here leaves only the lambda, so the path is stored last and the test checks afterwards
        // that it was set.
        const auto swap = [&](const std::string& installer) {
            ::mkdir(downloadFolder().c_str(), 0700);
            test::writeFile(other, installerScript(otherMarker));
            ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
            // Within one folder mv is a rename: the name now leads to the other program, while a
            // descriptor opened earlier still refers to the downloaded file.
            ASSERT_EQ(std::system(("mv -f '" + other + "' '" + installer + "'").c_str()), 0);
            swapped = installer;
        };
        // The conditional yields the hook member itself, so the one assignment fills either hook
        // and leaves the other unset.
        InstallHooks hooks;
        (c.afterVerify ? hooks.afterVerify : hooks.afterDownload) = swap;
        EXPECT_EQ(installUpdate(installerUrl("setup.run"), digest, downloadFolder(), nullptr, hooks), "");
        ASSERT_FALSE(swapped.empty());
        // Without this check the test would also pass if the swap had silently failed, because the
        // genuine installer would then run in any case.
        EXPECT_EQ(test::readFile(swapped), installerScript(otherMarker)) << "the swap did not happen";
        ASSERT_TRUE(
            test::waitUntil([&] { return ::access(genuineMarker.c_str(), F_OK) == 0; }, std::chrono::seconds(60)));
        EXPECT_EQ(::access(otherMarker.c_str(), F_OK), -1) << "the other account's program ran";
    }
}

TEST_F(Updater, ADownloadFolderThatIsNotPrivateIsRefused) {
    test::writeFile(site_.file("setup.run"), installerScript(site_.file("installer-ran")));
    const std::string digest = sha256OfFile(site_.file("setup.run"));
    ::mkdir(downloadFolder().c_str(), 0700);
    const std::string folder = downloadFolder();
    // One write bit is enough for a refusal: 0770 has it for the group only and 0702 for others
    // only. The last row has a private mode but a foreign owner, so the owner is checked as well.
    const struct {
        mode_t mode;
        uid_t owner;
        std::string error;
    } cases[] = {
        {0777, ::geteuid(), "the download folder " + folder + " is writable by group or others (mode 0777)"},
        {0770, ::geteuid(), "the download folder " + folder + " is writable by group or others (mode 0770)"},
        {0702, ::geteuid(), "the download folder " + folder + " is writable by group or others (mode 0702)"},
        {0700, ::geteuid() + 1,
         "the download folder " + folder + " is not owned by this service's user (owner " +
             std::to_string(::geteuid() + 1) + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a folder away
        // Where the owner stays the same this changes nothing and works without root; -1 leaves
        // the group alone.
        ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        EXPECT_EQ(installUpdate(installerUrl("setup.run"), digest, folder, nullptr), c.error);
        EXPECT_TRUE(filesIn(folder).empty());
        // Hands the folder back after each case, so that the chmod below and the later cleanup
        // work on a folder of our own.
        ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    EXPECT_EQ(::access(site_.file("installer-ran").c_str(), F_OK), -1);

    // Through the run: the status shows the reason.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    // Version, URL and digest are all valid here, so the folder's mode is the only thing left to
    // stop the run.
    manifest("36.0\n" + installerUrl("setup.run") + "\n" + digest + "\n");
    EXPECT_EQ(request("POST", "/api/update/run").status, 202);
    ASSERT_TRUE(statusIs("error"));
    EXPECT_EQ(currentUpdateStatus().error, cases[0].error);
}

// The file starts with the bytes 1 and 2, so it is neither an ELF program nor a "#!" script, and
// Linux answers ENOEXEC. The digest is the file's own, which takes verification out of the
// question.
TEST_F(Updater, AnInstallerThatCannotBeStartedReportsWhy) {
    // Verified, but no program the system can run: the exec's errno comes back.
    test::writeFile(site_.file("setup.run"), std::string("\x01\x02not a program\n"));
    const std::string digest = sha256OfFile(site_.file("setup.run"));
    EXPECT_EQ(installUpdate(installerUrl("setup.run"), digest, downloadFolder(), nullptr),
              "CreateProcess failed (" + std::to_string(ENOEXEC) + ")");
}

TEST_F(Updater, VerifiedInstallerStartsSilentlyOnceAndEarlierOnesAreRemoved) {
    // The marker lies in the download folder this time, so it counts as one of the three files
    // expected there at the end.
    const std::string marker = downloadFolder() + "/installer-ran";
    test::writeFile(site_.file("setup.run"), installerScript(marker));
    const std::string digest = sha256OfFile(site_.file("setup.run"));
    ASSERT_EQ(digest.size(), 64u);
    ::mkdir(downloadFolder().c_str(), 0700);
    // Only the name tells these two files apart: the first has the updater's own prefix and must
    // be gone after the run, the second must stay.
    test::writeFile(downloadFolder() + "/quenfeld_lumastra_update_1_2.run", "old");
    test::writeFile(downloadFolder() + "/keep.txt", "not an installer");

    // A plain-HTTP installer URL is fine: the digest comes from the HTTPS manifest.
    HttpFixtureServer::Options plainOptions;
    plainOptions.root = site_.path();
    HttpFixtureServer plain(plainOptions);
    manifest("36.0\n" + plain.url("/setup.run") + "\n" + digest + "\n");
    // Naming the digest exactly as the manifest has it is accepted, the counterpart of the
    // refusals for a differing one.
    EXPECT_EQ(request("POST", "/api/update/run", R"({"sha256":")" + digest + "\"}").status, 202);
    ASSERT_TRUE(statusIs("started")) << currentUpdateStatus().error;

    ASSERT_TRUE(test::waitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; }, std::chrono::seconds(60)));
    ASSERT_TRUE(test::waitUntil(
        [&] { return test::readFile(marker) == "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n"; },
        std::chrono::seconds(60)));
    std::vector<std::string> files = filesIn(downloadFolder());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], "installer-ran");
    EXPECT_EQ(files[1], "keep.txt");
    // rfind with position 0 tests for a prefix. The process id in the name tells this run's
    // installer from the old one, which has 1 in that place; the rest of the name is left open.
    EXPECT_EQ(files[2].rfind("quenfeld_lumastra_update_" + std::to_string(::getpid()) + "_", 0), 0u)
        << files[2];
    struct stat st {};
    ASSERT_EQ(::stat((downloadFolder() + "/" + files[2]).c_str(), &st), 0);
    // Owner only, with the execute bit set.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Nothing is downloading any more, yet "started" blocks a new run too, with its own message.
    const RawReply again = request("POST", "/api/update/run");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"the installer has already been started","ok":false})");
}

TEST_F(Updater, NewsProbeOnlineAndOffline) {
    // The page is not there yet, so the server is reachable but the probe still says offline.
    EXPECT_EQ(request("GET", "/api/news/probe").body, R"({"online":false})");
    test::writeFile(site_.file("updates/lumastra/history.html"), "<p>news</p>");
    EXPECT_EQ(request("GET", "/api/news/probe").body, R"({"online":true})");
    const test::ClosedPort offline;
    // The new address takes effect without a restart. The page still exists on the first server,
    // so the last answer comes from the closed port alone.
    configureUpdater(UpdaterConfig{"127.0.0.1:" + std::to_string(offline.port()), downloadFolder()});
    EXPECT_EQ(request("GET", "/api/news/probe").body, R"({"online":false})");
}

}  // namespace
}  // namespace lumastra
