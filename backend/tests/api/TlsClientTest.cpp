/*
 * Exercises the shared TLS client context against local HTTPS servers: which roots it takes from
 * the bundle named by SSL_CERT_FILE, how it checks chain and host name, and what remains after its
 * release. The suite makes certificates and servers once, and the cases reach them through static
 * members from code run in a child process. A child sets the variable and starts the log capture
 * before the first call that makes the context. Its return value becomes the exit code that the
 * parent checks, with the child's error output as the failure message.
 */
#include "api/TlsClient.h"

#include "fakes/ChildProcess.h"
#include "fakes/HttpFixtureServer.h"
#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

// Stops before the root count, so counting lines with this prefix finds every ready line whatever
// number follows.
constexpr const char* kReadyLine = "TLS client context ready, ";

// The context is made once per process and cannot be made again after its release, so every case
// runs in a child process of its own. A child reports what went wrong on standard error.
int fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    // Returning the exit code lets a check report and leave the child in one statement.
    return 1;
}

// GET /size/10 from the server with the shared context; the body or the exception's text.
std::string fetchOverTls(const test::HttpFixtureServer& server) {
    try {
        // The first call in a process makes the context here, so SSL_CERT_FILE must be set by
        // then. "localhost" is also the name the server's certificate has to match.
        Poco::Net::HTTPSClientSession session("localhost", server.port(), tlsClientContext());
        // Three seconds and no microseconds; a stalled server then ends as a "failed: " text
        // instead of hanging the child.
        session.setTimeout(Poco::Timespan(3, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/size/10",
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& body = session.receiveResponse(response);
        std::ostringstream out;
        Poco::StreamCopier::copyStream(body, out);
        // Gives the body's length, not its text: ten bytes received become "ok 10".
        return "ok " + std::to_string(out.str().size());
    } catch (const Poco::Exception& e) {
        return "failed: " + e.displayText();
    }
}

class TlsClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The order matters: the directory must exist before the certificates are written, and the
        // servers are given those files.
        certs_ = std::make_unique<test::TempDir>();
        test::makeTestCertificates(certs_->path());
        trusted_ =
            std::make_unique<test::HttpFixtureServer>(certs_->file("server.pem"), certs_->file("server.key"));
        otherName_ = std::make_unique<test::HttpFixtureServer>(certs_->file("othername.pem"),
                                                               certs_->file("othername.key"));
        untrusted_ = std::make_unique<test::HttpFixtureServer>(certs_->file("untrusted.pem"),
                                                               certs_->file("untrusted.key"));
    }
    // Servers go first, and the directory with their certificate and key files last.
    static void TearDownTestSuite() {
        trusted_.reset();
        otherName_.reset();
        untrusted_.reset();
        certs_.reset();
    }
    static std::unique_ptr<test::TempDir> certs_;
    static std::unique_ptr<test::HttpFixtureServer> trusted_, otherName_, untrusted_;
};
std::unique_ptr<test::TempDir> TlsClient::certs_;
std::unique_ptr<test::HttpFixtureServer> TlsClient::trusted_, TlsClient::otherName_, TlsClient::untrusted_;

TEST_F(TlsClient, OneContextVerifiesChainAndNameUntilReleased) {
    const auto status = test::runInChild([] {
        // Two roots in the bundle: the test CA and one that signs nothing here.
        const std::string bundle = certs_->file("bundle.pem");
        test::writeFile(
            bundle, test::readFile(certs_->file("ca.pem")) + test::readFile(certs_->file("untrusted.pem")));
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        test::LogCapture log("TlsClient");

        // The size is fixed before the threads start, because each one keeps a reference to its
        // own slot. The slots are read only after every join.
        std::vector<Poco::Net::Context::Ptr> got(8);
        std::vector<std::thread> callers;
        for (auto& slot : got)
            callers.emplace_back([&slot] { slot = tlsClientContext(); });
        for (auto& t : callers)
            t.join();
        // The null check is needed as well: eight null pointers would all equal the first one.
        for (const auto& context : got)
            if (context.isNull() || context.get() != got[0].get()) return fail("not one shared context");
        // One ready line for eight competing callers shows that a single context was made. The 2
        // is ca.pem plus untrusted.pem.
        if (log.countStartingWith(kReadyLine) != 1 ||
            !log.contains("TLS client context ready, 2 Windows root certificates imported"))
            return fail("ready line:\n" + log.dump());

        // The self-signed root in the bundle is trusted, so its server must pass; the CA's server
        // passes; a certificate of the trusted CA for another name does not.
        if (fetchOverTls(*trusted_) != "ok 10") return fail("trusted: " + fetchOverTls(*trusted_));
        if (fetchOverTls(*untrusted_) != "ok 10") return fail("bundle root: " + fetchOverTls(*untrusted_));
        const std::string other = fetchOverTls(*otherName_);
        // rfind with position 0 is a prefix test: it gives 0 for "failed: ..." and npos for "ok
        // 10".
        if (other.rfind("failed: ", 0) != 0) return fail("another name was accepted: " + other);

        // After this, a call must return null rather than build a new context, and a second
        // release must change nothing. The ready line count staying at 1 confirms it.
        releaseTlsClientContext();
        if (!tlsClientContext().isNull()) return fail("a context after the release");
        releaseTlsClientContext();
        if (log.countStartingWith(kReadyLine) != 1) return fail("made again:\n" + log.dump());
        // A reference taken before the release keeps its context alive.
        if (got[0]->sslContext() == nullptr) return fail("context gone under its user");
        return 0;
    });
    // The exit code counts only if the child exited by itself, so that is tested first.
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;
}

TEST_F(TlsClient, RootsOnlyFromTheBundle) {
    const auto status = test::runInChild([] {
        ::setenv("SSL_CERT_FILE", certs_->file("ca.pem").c_str(), 1);
        test::LogCapture log("TlsClient");
        if (fetchOverTls(*trusted_) != "ok 10") return fail("trusted: " + fetchOverTls(*trusted_));
        // The same server passes when its certificate is in the bundle; here only ca.pem is, so
        // the refusal shows that the bundle decides.
        const std::string selfSigned = fetchOverTls(*untrusted_);
        if (selfSigned.rfind("failed: ", 0) != 0) return fail("self-signed accepted: " + selfSigned);
        if (!log.contains("TLS client context ready, 1 Windows root certificates imported"))
            return fail("ready line:\n" + log.dump());
        return 0;
    });
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;
}

// A block of the bundle that does not decode is skipped; the roots after it still count.
TEST_F(TlsClient, ACorruptBlockInTheBundleCostsNoOtherRoot) {
    const auto status = test::runInChild([] {
        const std::string bundle = certs_->file("corrupt-bundle.pem");
        // Good roots stand on both sides of three bad blocks: one with invalid base64, one with
        // base64 that is no certificate, and one without an END line. The last is followed
        // directly by ca.pem, so a reader that runs on to the next END line would lose that root.
        test::writeFile(bundle, test::readFile(certs_->file("untrusted.pem")) +
                                    "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n" +
                                    "-----BEGIN CERTIFICATE-----\nAAECAwQFBgcICQ==\n-----END CERTIFICATE-----\n" +
                                    "-----BEGIN CERTIFICATE-----\nMIIB\n" +  // no END line
                                    test::readFile(certs_->file("ca.pem")));
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        test::LogCapture log("TlsClient");
        if (fetchOverTls(*trusted_) != "ok 10") return fail("root after the bad blocks: " + fetchOverTls(*trusted_));
        if (fetchOverTls(*untrusted_) != "ok 10") return fail("root before them: " + fetchOverTls(*untrusted_));
        // untrusted.pem and ca.pem make 2; the three bad blocks add nothing.
        if (!log.contains("TLS client context ready, 2 Windows root certificates imported"))
            return fail("ready line:\n" + log.dump());
        return 0;
    });
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;
}

TEST_F(TlsClient, MissingBundleTrustsNothingAndReleaseBeforeUseMakesNone) {
    auto status = test::runInChild([] {
        ::setenv("SSL_CERT_FILE", certs_->file("missing.pem").c_str(), 1);
        test::LogCapture log("TlsClient");
        const std::string got = fetchOverTls(*trusted_);
        if (got.rfind("failed: ", 0) != 0) return fail("accepted without roots: " + got);
        // A bundle that can't be read still yields a context, with 0 roots, so the fetch fails in
        // verification and the ready line is still logged.
        if (!log.contains("TLS client context ready, 0 Windows root certificates imported"))
            return fail("ready line:\n" + log.dump());
        return 0;
    });
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;

    // A second child is needed because the first has already made its context.
    status = test::runInChild([] {
        test::LogCapture log("TlsClient");
        releaseTlsClientContext();
        if (!tlsClientContext().isNull()) return fail("a context after the release");
        // No ready line at all shows that the early release prevented the making, not just the
        // handing out, of a context.
        if (log.countStartingWith(kReadyLine) != 0) return fail("made:\n" + log.dump());
        return 0;
    });
    EXPECT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;
}

}  // namespace
}  // namespace lumastra
