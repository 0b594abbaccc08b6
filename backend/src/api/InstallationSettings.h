#pragma once

// Settings of the installation rather than of the studio: where the maker's update server and
// feedback mailbox are, and the fallback account for feedback mail. They live in
// "installation.json" beside settings.json, written by whoever installs the service, read only
// here; settings.json and the web UI never carry them. Form (every member optional):
//   {"updateServer": "host[:port]", "mailHost": "host", "feedbackAddress": "a@b",
//    "fallbackUser": "user", "fallbackPassword": "secret"}

#include <string>

namespace lumastra {

inline constexpr const char* kInstallationFileName = "installation.json";
inline constexpr const char* kDefaultUpdateServer = "updates.tarnwell.com";

struct FeedbackMailSettings {
    std::string mailHost;
    std::string feedbackAddress;
    std::string fallbackUser;
    std::string fallbackPassword;  // only ever sent in the mail login
};

struct InstallationSettings {
    std::string updateServer = kDefaultUpdateServer;
    FeedbackMailSettings feedback;
};

// Reads "installation.json" in the given settings folder (ending with "/" or empty for the working
// directory). A missing file gives the defaults silently; a file that is no regular file, larger
// than 64 KiB, not a JSON object, or has a member that is not text gives the defaults for what it
// could not read, with a warning on the logger "Installation".
InstallationSettings loadInstallationSettings(const std::string& configDirectory);

}  // namespace lumastra
