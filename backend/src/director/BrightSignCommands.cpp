// Commands to the BrightSign player: the command URL, the queue the cuts and previews fill, and the
// worker that alone talks to the player, sending the queued commands and probing it every 5 s.

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <algorithm>
#include <exception>
#include <string_view>

#include "core/HttpFetch.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"

namespace lumastra {

namespace {

constexpr uint16_t kDefaultPlayerPort = 9090;
constexpr int32_t kCommandTimeoutMs = 2500;
constexpr int32_t kProbeTimeoutMs = 1500;
constexpr std::size_t kQueueLimit = 16;
// A chatty player would otherwise fill the log and rotate its history away within minutes.
constexpr std::size_t kLoggedBodyLimit = 512;

uint16_t playerPort(const BrightSignConfig& config) {
    return config.port == 0 ? kDefaultPlayerPort : config.port;
}

bool startsWith(const std::string& text, std::string_view prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The start of a reply body fit for a log line: at most 512 bytes, never cut inside a UTF-8
// sequence, control bytes as "\xNN", followed by the body's whole length.
std::string bodyForLog(const std::string& body) {
    std::size_t shown = std::min(body.size(), kLoggedBodyLimit);
    if (shown < body.size())
        while (shown > 0 && (static_cast<unsigned char>(body[shown]) & 0xC0) == 0x80)
            --shown;
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(shown + 32);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < body.size()) out += "...";
    out += " (" + std::to_string(body.size()) + " bytes)";
    return out;
}

}  // namespace

std::string buildBrightSignUrl(const std::string& address, uint16_t port, const std::string& command) {
    const std::string base = "http://" + address + ":" + std::to_string(port);
    if (startsWith(command, "http://") || startsWith(command, "https://")) {
        // An absolute command may only point at the player itself. The parser folds the host to
        // lower case; the configured address is taken as stored.
        try {
            const Poco::URI uri(command);
            return uri.getHost() == address ? command : std::string();
        } catch (const Poco::Exception&) {
            return {};
        }
    }
    if (startsWith(command, "/api?")) return base + command;
    if (startsWith(command, "?")) return base + "/api" + command;
    if (command.empty()) return base + "/api";
    return base + "/api?" + command;
}

void DirectorEngine::queueBrightSignCommand(const std::string& command) {
    if (!settings_ || command.empty()) return;
    const BrightSignConfig config = settings_->brightSign();
    if (!config.enabled || config.ip.empty()) return;
    std::string url = buildBrightSignUrl(config.ip, playerPort(config), command);
    if (url.empty()) {
        logger_.warning("BrightSign command ignored: URL does not point at the player " +
                        safeLogText(config.ip));
        return;
    }
    {
        std::lock_guard lock(brightSignMutex_);
        if (brightSignStop_) return;
        // The player is behind: the oldest command is the least worth sending.
        if (brightSignQueue_.size() >= kQueueLimit) brightSignQueue_.pop_front();
        brightSignQueue_.push_back(std::move(url));
    }
    brightSignWake_.notify_one();
}

BrightSignReachability DirectorEngine::brightSignReachability() const {
    return static_cast<BrightSignReachability>(brightSignReachability_.load());
}

void DirectorEngine::brightSignWorker() {
    using WorkerClock = std::chrono::steady_clock;
    WorkerClock::time_point probeDue = WorkerClock::now();
    std::unique_lock lock(brightSignMutex_);
    for (;;) {
        brightSignWake_.wait_until(lock, probeDue, [this] {
            return brightSignStop_ || brightSignReprobe_ || !brightSignQueue_.empty();
        });
        if (brightSignStop_) return;
        if (!brightSignQueue_.empty()) {
            const std::string url = std::move(brightSignQueue_.front());
            brightSignQueue_.pop_front();
            lock.unlock();
            try {
                logger_.information("Dispatching BrightSign command: " + safeLogText(url));
                const HttpFetchResult result = fetchUrl(url, kCommandTimeoutMs);
                updateBrightSignReachability(result.status, result.error);
                probeDue = WorkerClock::now() + brightSignProbeInterval_;
                if (result.ok)
                    logger_.information("BrightSign command response: " + bodyForLog(result.body));
                else
                    logger_.warning("BrightSign command failed (" + std::to_string(result.status) +
                                    "): " + safeLogText(result.error));
            } catch (const std::exception& e) {
                logger_.error("Exception in BrightSign dispatch: " + safeExceptionText(e));
            } catch (...) {
                logger_.error("Unknown error in BrightSign dispatch");
            }
            lock.lock();
            continue;
        }
        // Asked to probe, or the player has been quiet for a whole interval.
        if (!brightSignReprobe_ && WorkerClock::now() < probeDue) continue;
        brightSignReprobe_ = false;
        lock.unlock();
        try {
            probeBrightSign();
        } catch (const std::exception& e) {
            logger_.error("Exception in BrightSign probe: " + safeExceptionText(e));
        } catch (...) {
            logger_.error("Unknown error in BrightSign probe");
        }
        probeDue = WorkerClock::now() + brightSignProbeInterval_;
        lock.lock();
    }
}

void DirectorEngine::probeBrightSign() {
    if (!settings_) return;
    const BrightSignConfig config = settings_->brightSign();
    if (!config.enabled || config.ip.empty()) {
        brightSignReachability_ = static_cast<int32_t>(BrightSignReachability::Unknown);
        return;
    }
    const HttpFetchResult result =
        fetchUrl(buildBrightSignUrl(config.ip, playerPort(config), {}), kProbeTimeoutMs);
    updateBrightSignReachability(result.status, result.error);
}

void DirectorEngine::updateBrightSignReachability(uint32_t status, const std::string& error) {
    // Any answer below a server error means the player is there, even when it refused the request.
    const auto fresh = status >= 200 && status <= 499 ? BrightSignReachability::Reachable
                                                      : BrightSignReachability::Unreachable;
    const auto old = brightSignReachability_.exchange(static_cast<int32_t>(fresh));
    if (old == static_cast<int32_t>(fresh)) return;
    const BrightSignConfig config = settings_ ? settings_->brightSign() : BrightSignConfig{};
    const std::string address = safeLogText(config.ip) + ":" + std::to_string(playerPort(config));
    if (fresh == BrightSignReachability::Unreachable)
        logger_.warning("BrightSign player " + address + " is not reachable: " +
                        (error.empty() ? "HTTP " + std::to_string(status) : safeLogText(error)));
    else
        logger_.information("BrightSign player " + address + " is reachable");
}

}  // namespace lumastra
