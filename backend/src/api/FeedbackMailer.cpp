#include "api/FeedbackMailer.h"

#include "api/InstallationSettings.h"
#include "api/TlsClient.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "platform/TlsWaits.h"
#include "web/HttpReplies.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Path.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string_view>

namespace lumastra {

namespace {

constexpr Poco::UInt16 kSmtpPort = 587;
constexpr const char* kProductName = "Quenfeld Lumastra";

Poco::Logger& feedbackLogger() { return Poco::Logger::get("Feedback"); }

// The session, with a way to drop a connection whose server stopped answering without the
// polite QUIT (which would wait for that server once more).
class FeedbackSession : public Poco::Net::SecureSMTPClientSession {
public:
    using SecureSMTPClientSession::SecureSMTPClientSession;
    // STARTTLS with the context; false when the server does not offer it. A server that stalls
    // over TLS is then given up after the receive time-out once, as in plain text.
    bool startBoundedTls(const Poco::Net::Context::Ptr& context) {
        if (!startTLS(context)) return false;
        waitOnceOverTls(socket());
        return true;
    }
    void abandon() {
        try {
            socket().shutdown();
        } catch (const Poco::Exception&) {
        }
    }
};

std::string withoutLineBreaks(std::string text) {
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    return text;
}

// Every line end (CR LF, a bare LF or a bare CR) as CR LF, so that the mail's end-of-data mark and
// the dot-stuffing of the mail stream see every line.
std::string withCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

// The length in bytes of the UTF-8 character that begins with this byte; 1 for a byte that cannot
// begin one, which then stands alone.
std::size_t utf8Length(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 1;
    if (lead >= 0xF5 || at + length > text.size()) return 1;
    for (std::size_t i = 1; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
    return length;
}

// RFC 2047 words in the Q encoding for UTF-8 text. Only letters, digits and "!*+-/" stay as they
// are (what a word may hold where it stands for a display name), a blank becomes "_", every other
// byte "=XX". A long text is split into several words on folded lines, between characters, never
// inside one: each word decodes to whole characters. A word holds at most 75 characters, and a new
// one begins after a blank once a word holds 64.
std::string encodedWords(const std::string& text) {
    static constexpr std::string_view kStart = "=?UTF-8?q?";
    static constexpr std::size_t kLongest = 75 - kStart.size() - 2;  // the encoded text of one word
    static constexpr std::size_t kBreakAfterBlank = 64 - kStart.size();
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out(kStart);
    std::size_t used = 0;
    bool afterBlank = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Length(text, at);
        std::string piece;
        for (std::size_t i = at; i < at + length; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == ' ')
                piece += '_';
            else if (std::isalnum(c) && c < 0x80)
                piece += static_cast<char>(c);
            else if (c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
                piece += static_cast<char>(c);
            else
                piece.append({'=', kHex[c >> 4], kHex[c & 0x0F]});
        }
        if (used > 0 && (used + piece.size() > kLongest || (afterBlank && used >= kBreakAfterBlank))) {
            out.append("?=\r\n ").append(kStart);
            used = 0;
        }
        out += piece;
        used += piece.size();
        afterBlank = text[at] == ' ';
        at += length;
    }
    return out + "?=";
}

bool isAtomText(unsigned char c) {
    return (c < 0x80 && std::isalnum(c)) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                                  std::string_view::npos;
}

// The sender's name as a display name in "From" and "Reply-To": ASCII words as they are; ASCII that
// holds anything else (a "<", "@", ",", a quote) as one quoted string, so that no part of it can be
// read as an address or as a second mailbox; text beyond printable ASCII, and text that looks like
// an encoded word (which mail programs decode even inside quotes), as RFC 2047 words.
std::string mailboxName(const std::string& name) {
    if (name.find("=?") != std::string::npos) return encodedWords(name);
    bool words = true;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F) return encodedWords(name);
        if (c != ' ' && !isAtomText(c)) words = false;
    }
    if (words) return name;
    std::string quoted = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// A subject with ASCII bytes only is sent as it is, any other as RFC 2047 words.
std::string headerText(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return encodedWords(text);
    return text;
}

bool usableAddress(const std::string& address) {
    return address.find_first_of("<> \t\"") == std::string::npos && address.find('@') != std::string::npos;
}

std::string formText(const Poco::JSON::Object& form, const char* key, const std::string& fallback) {
    if (!form.has(key)) return fallback;
    try {
        const Poco::Dynamic::Var value = form.get(key);
        if (value.isEmpty()) return fallback;
        return value.convert<std::string>();
    } catch (const Poco::Exception&) {
        return fallback;
    }
}

void reply(Poco::Net::HTTPServerResponse& response, int status, const std::string& error) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("ok", error.empty());
    if (!error.empty()) body->set("error", error);
    sendJson(response, body, status);
}

}  // namespace

bool loadFeedbackAccount(const SettingsStore* settings, const std::string& fallbackUser,
                         const std::string& fallbackPassword, FeedbackAccount& account) {
    Poco::Logger& logger = feedbackLogger();
    if (settings) {
        Poco::Path file(settings->configDirectory().empty() ? std::string("./") : settings->configDirectory());
        file.makeDirectory();
        file.setFileName("feedback_smtp.json");
        const std::string path = file.toString();
        std::ifstream in(path, std::ios::binary);
        if (in) {
            try {
                std::ostringstream text;
                text << in.rdbuf();
                const auto object = Poco::JSON::Parser().parse(text.str()).extract<Poco::JSON::Object::Ptr>();
                if (!object) throw Poco::DataFormatException("not a JSON object");
                const std::string user = formText(*object, "user", "");
                const std::string password = formText(*object, "password", "");
                if (!user.empty() && !password.empty()) {
                    account = FeedbackAccount{user, password};
                    return true;
                }
                logger.warning(safeLogText(path) + " lacks user/password -- ignored");
            } catch (const Poco::Exception& e) {
                logger.warning("feedback_smtp.json unreadable: " + safeLogText(e.displayText()));
            } catch (const std::exception& e) {
                logger.warning(std::string("feedback_smtp.json unreadable: ") + safeLogText(e.what()));
            }
        }
    }
    if (!fallbackUser.empty() && !fallbackPassword.empty()) {
        account = FeedbackAccount{fallbackUser, fallbackPassword};
        return true;
    }
    logger.warning("feedback not configured: no account in this build and no feedback_smtp.json");
    return false;
}

void ApiFeedbackHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") {
        reply(response, 405, "POST required");
        return;
    }
    Poco::Logger& logger = feedbackLogger();
    try {
        const Poco::JSON::Object::Ptr form = parseBody(request);
        if (!form) {
            reply(response, 400, "empty body");
            return;
        }
        std::string displayName = formText(*form, "displayName", "");
        std::string fromEmail = formText(*form, "fromEmail", "");
        std::string subject = formText(*form, "subject", std::string(kProductName) + ": Feedback");
        const std::string message = formText(*form, "message", "");
        if (message.empty()) {
            reply(response, 400, "message required");
            return;
        }
        // A form cannot add a header: no line break reaches one.
        displayName = withoutLineBreaks(displayName);
        fromEmail = withoutLineBreaks(fromEmail);
        subject = withoutLineBreaks(subject);
        if (!fromEmail.empty() && !usableAddress(fromEmail)) fromEmail.clear();

        const InstallationSettings installation = loadInstallationSettings(
            context_.settingsStore ? context_.settingsStore->configDirectory() : std::string());
        const FeedbackMailSettings& mail = installation.feedback;
        const std::string senderAddress = fromEmail.empty() ? mail.feedbackAddress : fromEmail;
        const std::string senderName = displayName.empty() ? std::string(kProductName) : displayName;
        const std::string encodedName = mailboxName(senderName);

        Poco::Net::MailMessage mailMessage;
        mailMessage.setSender(encodedName + " <" + senderAddress + ">");
        mailMessage.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT,
                                                          mail.feedbackAddress, std::string(kProductName) + " Feedback"));
        if (!fromEmail.empty()) mailMessage.set("Reply-To", encodedName + " <" + fromEmail + ">");
        mailMessage.setSubject(headerText(subject));
        mailMessage.setContentType("text/plain; charset=UTF-8");
        mailMessage.setContent(withCrLf(message), Poco::Net::MailMessage::ENCODING_QUOTED_PRINTABLE);

        FeedbackAccount account;
        if (!loadFeedbackAccount(context_.settingsStore.get(), mail.fallbackUser, mail.fallbackPassword, account) ||
            mail.mailHost.empty() || mail.feedbackAddress.empty()) {
            if (!account.user.empty()) logger.warning("feedback not configured: no mail host or feedback address");
            reply(response, 503, "feedback is not configured on this installation");
            return;
        }

        try {
            FeedbackSession session(mail.mailHost, kSmtpPort);
            try {
                session.setTimeout(Poco::Timespan(receiveTimeout_.count(), 0));
                session.login(Poco::Environment::nodeName());
                // Credentials and the mail never travel without TLS.
                if (!session.startBoundedTls(tlsClientContext()))
                    throw Poco::Net::SMTPException("server did not offer STARTTLS");
                session.login(Poco::Net::SMTPClientSession::AUTH_LOGIN, account.user, account.password);
                // The envelope sender is the address alone, whatever the display name holds.
                session.sendAddresses(senderAddress, {mail.feedbackAddress});
                session.sendData();
                std::stringstream text;
                mailMessage.write(text);
                session.sendMessage(text);
                session.close();
            } catch (const Poco::TimeoutException&) {
                session.abandon();
                throw;
            }
        } catch (const Poco::Exception& e) {
            logger.warning("sending feedback failed: " + safeLogText(e.displayText()));
            reply(response, 502, e.displayText());
            return;
        }
        logger.information("feedback sent: " + safeLogText(subject));
        reply(response, 200, "");
    } catch (const Poco::Exception& e) {
        logger.warning("/api/feedback failed: " + safeLogText(e.displayText()));
        reply(response, 400, e.displayText());
    } catch (const std::exception& e) {
        logger.warning(std::string("/api/feedback failed: ") + safeLogText(e.what()));
        reply(response, 400, e.what());
    }
}

}  // namespace lumastra
