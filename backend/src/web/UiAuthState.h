#pragma once

// Inside the UI authentication component only: the one process-wide state that its three source
// files share, and the helpers they share. Nothing outside web/Ui*.cpp and web/Login*.cpp includes it.

#include "core/LogThrottle.h"

#include <Poco/Logger.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra::uiauth {

struct State {
    // State lock: the paths, the password record, the generation and the session digests.
    std::mutex stateLock;
    std::string passwordFilePath;
    std::string passwordRecord;  // empty: no password set
    int32_t generation = 0;
    std::string sessionsFilePath;
    std::vector<std::string> sessionDigests;  // oldest first

    // Remember lock: the keyed digest of the last accepted password.
    std::mutex rememberLock;
    std::string rememberKey;
    std::string rememberedDigest;
    int32_t rememberedGeneration = 0;

    // Serialises rewrites of the sessions file; always taken before the state lock.
    std::mutex sessionFileLock;

    // State lock: the warning of requests that the local test cannot judge (no "Host"). Any
    // client can send those without end; made afresh by initUiAuth.
    std::shared_ptr<LogThrottle> unjudgedRequestLog = std::make_shared<LogThrottle>();
};

State& state();

Poco::Logger& logger();
void logInformation(const std::string& text, std::source_location where = std::source_location::current());
void logWarning(const std::string& text, std::source_location where = std::source_location::current());
void logError(const std::string& text, std::source_location where = std::source_location::current());

// The text without trailing line feeds, carriage returns, spaces and tabs.
std::string trimRight(std::string_view text);

// Under the state lock (the caller holds it): the sessions file's tag for the record in force,
// and the load of the stored sessions.
std::string sessionsFileTag();
void loadSessions();
// Takes the session file lock, then briefly the state lock; never call it holding the state lock.
void saveSessions();

}  // namespace lumastra::uiauth
