#pragma once

// The feedback form: "/api/feedback" turns the form into one plain-text mail to the maker's
// feedback mailbox, sent while the request waits over SMTP on port 587 with STARTTLS (the shared
// TLS client context) and AUTH LOGIN. The account comes from "feedback_smtp.json" in the settings
// folder, else from the installation's fallback account ("installation.json").

#include "web/ServiceContext.h"

#include <Poco/Net/HTTPRequestHandler.h>

#include <chrono>
#include <string>
#include <utility>

namespace lumastra {

struct FeedbackAccount {
    std::string user;
    std::string password;
};

// The account for this request: "feedback_smtp.json" when it names a user and a password, else the
// installation's fallback account; false (with a warning) when there is neither.
bool loadFeedbackAccount(const SettingsStore* settings, const std::string& fallbackUser,
                         const std::string& fallbackPassword, FeedbackAccount& account);

class ApiFeedbackHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Each answer of the mail server must arrive within the receive time-out.
    explicit ApiFeedbackHandler(ServiceContext context,
                                std::chrono::seconds receiveTimeout = std::chrono::seconds(20))
        : context_(std::move(context)), receiveTimeout_(receiveTimeout) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

private:
    ServiceContext context_;
    std::chrono::seconds receiveTimeout_;
};

}  // namespace lumastra
