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

#include <fstream>
#include <sstream>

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
        const std::string encodedName = Poco::Net::MailMessage::encodeWord(senderName, "UTF-8");

        Poco::Net::MailMessage mailMessage;
        mailMessage.setSender(encodedName + " <" + senderAddress + ">");
        mailMessage.addRecipient(Poco::Net::MailRecipient(Poco::Net::MailRecipient::PRIMARY_RECIPIENT,
                                                          mail.feedbackAddress, std::string(kProductName) + " Feedback"));
        if (!fromEmail.empty()) mailMessage.set("Reply-To", encodedName + " <" + fromEmail + ">");
        mailMessage.setSubject(Poco::Net::MailMessage::encodeWord(subject, "UTF-8"));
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
