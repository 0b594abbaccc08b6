// The feedback mail against a real SMTP server (Debian's aiosmtpd) on port 587 of this program's own
// network namespace: STARTTLS required, AUTH LOGIN only after it, the server's certificate from a
// test CA that SSL_CERT_FILE makes trusted.

#include "api/FeedbackMailer.h"
#include "core/SettingsStore.h"
#include "fakes/HttpFixtureServer.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/LogCapture.h"
#include "fakes/PrivateNetwork.h"
#include "fakes/TestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Net/QuotedPrintableDecoder.h>
#include <Poco/StreamCopier.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumastra {
namespace {

using test::FunctionHandlerFactory;
using test::HttpTestServer;
using test::RawHttpClient;
using test::RawReply;
using test::TempDir;

// The SMTP server script in one of its modes, until the test ends.
class MailServer {
public:
    MailServer(const std::string& mode, const std::string& certs, const std::string& outdir,
               const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {"/usr/bin/python3",
                                         std::string(LUMASTRA_SOURCE_DIR) + "/backend/tests/fakes/smtp_server.py",
                                         "--mode", mode, "--host", "0.0.0.0", "--cert", certs + "/server.pem", "--key",
                                         certs + "/server.key", "--outdir", outdir};
        args.insert(args.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) throw std::runtime_error("cannot start the mail server");
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (line.find("READY\n") == std::string::npos && poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1)
            line.push_back(c);
        close(fds[0]);
        if (line.find("READY\n") == std::string::npos) throw std::runtime_error("the mail server did not start");
    }
    ~MailServer() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

class FeedbackMail : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = std::make_unique<TempDir>();
        test::makeTestCertificates(certs_->path());
        ::setenv("SSL_CERT_FILE", (certs_->path() + "/ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() { certs_.reset(); }

    void SetUp() override {
        settings_ = std::make_shared<SettingsStore>(config_.file("settings.json"));
        installation(R"({"mailHost":"localhost","feedbackAddress":"feedback@maker.test"})");
        test::writeFile(config_.file("feedback_smtp.json"), R"({"user":"feedback-user","password":"s3cret pass"})");
        ServiceContext context;
        context.settingsStore = settings_;
        api_ = std::make_unique<HttpTestServer>(Poco::SharedPtr<FunctionHandlerFactory>(new FunctionHandlerFactory(
            [context, this](const Poco::Net::HTTPServerRequest&) -> Poco::Net::HTTPRequestHandler* {
                return new ApiFeedbackHandler(context, receiveTimeout_);
            })));
    }

    void installation(const std::string& json) { test::writeFile(config_.file("installation.json"), json); }

    RawReply post(const std::string& body, const std::string& method = "POST") {
        RawHttpClient client(api_->port(), Poco::Timespan(30, 0));
        client.send(method + " /api/feedback HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.readReply();
    }

    // The mails the server took, as it recorded them.
    std::vector<Poco::JSON::Object::Ptr> mails() {
        std::vector<Poco::JSON::Object::Ptr> found;
        for (int n = 1;; ++n) {
            const std::string path = mailbox_.file("mail-" + std::to_string(n) + ".json");
            if (::access(path.c_str(), F_OK) != 0) break;
            found.push_back(Poco::JSON::Parser().parse(test::readFile(path)).extract<Poco::JSON::Object::Ptr>());
        }
        return found;
    }

    // The commands a stalling server received (their first words), once it has seen the client close
    // the connection; empty when that did not happen within a generous wait.
    std::string stalledServerSaw() {
        const std::string path = mailbox_.file("stalled.txt");
        const bool closed = test::waitUntil(
            [&] {
                return ::access(path.c_str(), F_OK) == 0 &&
                       test::readFile(path).find("<closed>") != std::string::npos;
            },
            std::chrono::seconds(60));
        if (!closed) return "";
        std::string words;
        std::istringstream lines(test::readFile(path));
        for (std::string line; std::getline(lines, line);)
            words += line.substr(0, line.find(' ')) + "\n";
        return words;
    }

    static std::unique_ptr<TempDir> certs_;
    std::chrono::seconds receiveTimeout_{1};
    TempDir config_;
    TempDir mailbox_;
    std::shared_ptr<SettingsStore> settings_;
    std::unique_ptr<HttpTestServer> api_;
};
std::unique_ptr<TempDir> FeedbackMail::certs_;

std::string headerOf(const std::string& mail, const std::string& name) {
    const std::size_t at = mail.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    const std::size_t begin = at + name.size() + 4;
    return mail.substr(begin, mail.find("\r\n", begin) - begin);
}

std::string decodedBody(const std::string& mail) {
    std::istringstream raw(mail.substr(mail.find("\r\n\r\n") + 4));
    Poco::Net::QuotedPrintableDecoder decoder(raw);
    std::string text;
    Poco::StreamCopier::copyToString(decoder, text);
    return text;
}

TEST_F(FeedbackMail, SentOverStartTlsWithItsHeadersAndACrLfBody) {
    MailServer server("starttls", certs_->path(), mailbox_.path());
    test::LogCapture log("Feedback");
    const RawReply reply = post(R"({"displayName":"Ann\r\nBcc: evil@x.test","fromEmail":"ann@studio.test",)"
                                R"("subject":"Grüße\nfrom studio 2","message":"line one\nline two\r.\r\n.\nend"})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    const auto got = mails();
    ASSERT_EQ(got.size(), 1u);
    const Poco::JSON::Object& mail = *got[0];
    EXPECT_TRUE(mail.getValue<bool>("tls"));
    EXPECT_EQ(mail.getValue<std::string>("login"), "feedback-user");
    EXPECT_EQ(mail.getValue<std::string>("mail_from"), "ann@studio.test");
    const auto rcpt = mail.getArray("rcpt_tos");
    ASSERT_EQ(rcpt->size(), 1u);
    EXPECT_EQ(rcpt->getElement<std::string>(0), "feedback@maker.test");

    const std::string data = "\r\n" + mail.getValue<std::string>("data");
    EXPECT_EQ(headerOf(data, "From"), "\"Ann  Bcc: evil@x.test\" <ann@studio.test>");
    EXPECT_EQ(headerOf(data, "Reply-To"), "\"Ann  Bcc: evil@x.test\" <ann@studio.test>");
    EXPECT_EQ(headerOf(data, "Bcc"), "<none>");
    EXPECT_EQ(headerOf(data, "To"), "Quenfeld Lumastra Feedback <feedback@maker.test>");
    EXPECT_EQ(headerOf(data, "Subject").rfind("=?UTF-8?q?Gr=C3=BC=C3=9Fe_from_studio_2?=", 0), 0u)
        << headerOf(data, "Subject");
    EXPECT_EQ(headerOf(data, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(headerOf(data, "Content-Transfer-Encoding"), "quoted-printable");
    // Every line end arrives as CR LF, and the lone dot did not end the mail early (the last line
    // end is the one the end of the data needs).
    EXPECT_EQ(decodedBody(data), "line one\r\nline two\r\n.\r\n.\r\nend\r\n");
    EXPECT_TRUE(log.contains("feedback sent: Grüße from studio 2"));
}

TEST_F(FeedbackMail, AnUnusableSenderAddressIsDroppedWhole) {
    MailServer server("starttls", certs_->path(), mailbox_.path());
    const std::vector<std::string> refused = {"Ann <ann@studio.test>", "ann at studio", "ann studio.test",
                                              "x\"@y"};
    for (std::size_t i = 0; i < refused.size(); ++i) {
        Poco::JSON::Object form;
        form.set("displayName", "a<b");
        form.set("fromEmail", refused[i]);
        form.set("message", "   ");  // only spaces is a message
        std::ostringstream text;
        form.stringify(text);
        EXPECT_EQ(post(text.str()).status, 200) << refused[i];
        const auto got = mails();
        ASSERT_EQ(got.size(), i + 1);
        const std::string data = "\r\n" + got[i]->getValue<std::string>("data");
        EXPECT_EQ(got[i]->getValue<std::string>("mail_from"), "feedback@maker.test") << refused[i];
        EXPECT_EQ(headerOf(data, "From"), "\"a<b\" <feedback@maker.test>") << refused[i];
        EXPECT_EQ(headerOf(data, "Reply-To"), "<none>") << refused[i];
        EXPECT_EQ(headerOf(data, "Subject"), "Quenfeld Lumastra: Feedback");
    }
}

// The header as it arrived, its folded lines joined again.
std::string unfoldedHeader(const std::string& mail, const std::string& name) {
    const std::size_t at = mail.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    std::string value;
    std::size_t begin = at + name.size() + 4;
    for (;;) {
        const std::size_t end = mail.find("\r\n", begin);
        value += mail.substr(begin, end - begin);
        if (end == std::string::npos || (mail[end + 2] != ' ' && mail[end + 2] != '\t')) return value;
        begin = end + 2;
    }
}

bool validUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

// Each RFC 2047 word of the header decoded on its own (Q encoding).
std::vector<std::string> decodedWords(const std::string& header) {
    std::vector<std::string> words;
    const std::string start = "=?UTF-8?q?";
    for (std::size_t at = header.find(start); at != std::string::npos; at = header.find(start, at)) {
        const std::size_t end = header.find("?=", at + start.size());
        const std::string encoded = header.substr(at + start.size(), end - at - start.size());
        std::string word;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (encoded[i] == '_') {
                word += ' ';
            } else if (encoded[i] == '=' && i + 2 < encoded.size() + 0) {
                word += static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                word += encoded[i];
            }
        }
        words.push_back(word);
        at = end + 2;
    }
    return words;
}

// Whatever the sender's name holds, the mail comes from the one address, with the name as typed.
TEST_F(FeedbackMail, TheDisplayNameNeverChangesTheSender) {
    MailServer server("starttls", certs_->path(), mailbox_.path());
    std::string longName;
    for (int i = 0; i < 12; ++i)
        longName += "Zoë Ørsted 漢字 😀 ";  // two-, three- and four-byte characters
    const struct {
        std::string name;
        std::string fromEmail;
    } cases[] = {
        {longName, "zoe@studio.test"},
        {"Eve <evil@x.org>", ""},
        {"Smith, John", ""},
        {"Smith, John", "john@studio.test"},
        {R"(a "quoted" \ name)", ""},
        {"=?UTF-8?q?evil=40x.org?=", ""},
        {"Zoë <evil@x.org>, Eve", ""},
    };
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Poco::JSON::Object form;
        form.set("displayName", c.name);
        form.set("fromEmail", c.fromEmail);
        form.set("message", "hello");
        std::ostringstream text;
        form.stringify(text);
        ASSERT_EQ(post(text.str()).status, 200);
        const auto got = mails();
        ASSERT_EQ(got.size(), ++sent);
        const Poco::JSON::Object& mail = *got.back();
        const std::string address = c.fromEmail.empty() ? "feedback@maker.test" : c.fromEmail;
        EXPECT_EQ(mail.getValue<std::string>("mail_from"), address);
        for (const char* header : {"from", "reply_to"}) {
            if (std::string(header) == "reply_to" && c.fromEmail.empty()) {
                EXPECT_TRUE(mail.get(header).isEmpty());
                continue;
            }
            const auto mailboxes = mail.getArray(header);
            ASSERT_TRUE(mailboxes) << header;
            ASSERT_EQ(mailboxes->size(), 1u) << header << ": " << unfoldedHeader("\r\n" + mail.getValue<std::string>("data"), "From");
            const auto mailbox = mailboxes->getArray(0);
            EXPECT_EQ(mailbox->getElement<std::string>(0), c.name) << header;
            EXPECT_EQ(mailbox->getElement<std::string>(1), address) << header;
        }
        // Text beyond ASCII goes as RFC 2047 words, each of whole characters.
        const std::string from = unfoldedHeader("\r\n" + mail.getValue<std::string>("data"), "From");
        const std::vector<std::string> words = decodedWords(from);
        std::string whole;
        for (const std::string& word : words) {
            EXPECT_TRUE(validUtf8(word)) << word;
            whole += word;
        }
        if (c.name == longName) {
            EXPECT_GT(words.size(), 3u) << from;
            EXPECT_EQ(whole, c.name);
        }
    }
}

TEST_F(FeedbackMail, RefusalsOfTheForm) {
    EXPECT_EQ(post("", "GET").body, R"({"error":"POST required","ok":false})");
    const struct {
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {"", 400, R"({"error":"empty body","ok":false})"},
        {"[1,2]", 400, R"({"error":"empty body","ok":false})"},
        {"not json", 400, R"({"error":"empty body","ok":false})"},
        {R"({"message":""})", 400, R"({"error":"message required","ok":false})"},
        {R"({"message":null})", 400, R"({"error":"message required","ok":false})"},
        {R"({"subject":"s"})", 400, R"({"error":"message required","ok":false})"},
    };
    for (const auto& c : cases) {
        const RawReply reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_EQ(reply.body, c.reply) << c.body;
    }
}

TEST_F(FeedbackMail, WithoutAnAccountNothingIsSent) {
    MailServer server("starttls", certs_->path(), mailbox_.path());
    test::LogCapture log("Feedback");
    test::writeFile(config_.file("feedback_smtp.json"), R"({"user":"feedback-user"})");
    RawReply reply = post(R"({"message":"hi"})");
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"feedback is not configured on this installation","ok":false})");
    EXPECT_TRUE(log.contains("feedback_smtp.json lacks user/password -- ignored"));
    EXPECT_TRUE(log.contains("feedback not configured: no account in this build and no feedback_smtp.json"));

    // The installation's fallback account serves when the file is unreadable.
    test::writeFile(config_.file("feedback_smtp.json"), "{");
    installation(R"({"mailHost":"localhost","feedbackAddress":"feedback@maker.test",)"
                 R"("fallbackUser":"feedback-user","fallbackPassword":"s3cret pass"})");
    reply = post(R"({"message":"hi"})");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_TRUE(log.contains("feedback_smtp.json unreadable: "));
    EXPECT_EQ(mails().size(), 1u);
}

TEST_F(FeedbackMail, MailFailuresAreBadGateway) {
    {
        MailServer server("starttls", certs_->path(), mailbox_.path());
        test::writeFile(config_.file("feedback_smtp.json"), R"({"user":"feedback-user","password":"wrong"})");
        const RawReply reply = post(R"({"message":"hi"})");
        EXPECT_EQ(reply.status, 502);
        EXPECT_NE(reply.body.find("SMTP Exception"), std::string::npos) << reply.body;
    }
    test::writeFile(config_.file("feedback_smtp.json"), R"({"user":"feedback-user","password":"s3cret pass"})");
    {
        // A server that offers no STARTTLS never sees the credentials or the mail.
        MailServer server("plain", certs_->path(), mailbox_.path());
        const RawReply reply = post(R"({"message":"hi"})");
        EXPECT_EQ(reply.status, 502);
        EXPECT_EQ(reply.body, R"({"error":"SMTP Exception: server did not offer STARTTLS","ok":false})");
    }
    {
        // The certificate names 127.0.0.1 and localhost, not this address (the server listens on
        // every address of this namespace, which has loopback alone).
        MailServer server("starttls", certs_->path(), mailbox_.path());
        installation(R"({"mailHost":"127.0.0.2","feedbackAddress":"feedback@maker.test"})");
        EXPECT_EQ(post(R"({"message":"hi"})").status, 502);
    }
    installation(R"({"mailHost":"localhost","feedbackAddress":"feedback@maker.test"})");
    {
        // A server that stops answering after its greeting is waited for once: the greeting is
        // the one command it gets, no QUIT nor anything else waits for it again, and then the
        // connection is closed (the server's record ends once it has seen that close).
        MailServer server("stall", certs_->path(), mailbox_.path());
        const RawReply reply = post(R"({"message":"hi"})");
        EXPECT_EQ(reply.status, 502);
        EXPECT_NE(reply.body.find("Timeout"), std::string::npos) << reply.body;
        EXPECT_EQ(stalledServerSaw(), "EHLO\n<closed>\n");
    }
    EXPECT_TRUE(mails().empty());
}

// Over TLS a stalled server is given up after the receive time-out once, as in plain text (the TLS
// layer of the library would wait it twice). The server ends the connection 7.5 s after the
// handshake: a wait counted twice (8 s) would see that end first and fail without "Timeout", so
// the reply tells the two apart; the 3.5 s between leave room for a busy machine.
TEST_F(FeedbackMail, AServerThatStallsAfterStartTlsHoldsTheRequestForTheTimeOutOnce) {
    receiveTimeout_ = std::chrono::seconds(4);
    MailServer server("stall-tls", certs_->path(), mailbox_.path(), {"--close-after", "7.5"});
    const auto before = std::chrono::steady_clock::now();
    const RawReply reply = post(R"({"message":"hi"})");
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(reply.status, 502);
    EXPECT_NE(reply.body.find("Timeout"), std::string::npos) << reply.body;
    EXPECT_GE(took, receiveTimeout_);
    // The greeting over TLS was the one command; nothing waited for the server again.
    EXPECT_EQ(stalledServerSaw(), "EHLO\n<closed>\n");
}

}  // namespace
}  // namespace lumastra

int main(int argc, char** argv) {
    // The mail server takes port 587, which only a namespace of this program's own can offer.
    lumastra::test::enterPrivateNetwork(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
