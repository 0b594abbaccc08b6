#include "api/UpdateService.h"

#include "api/InstallationSettings.h"
#include "core/BuildInfo.h"
#include "core/HttpFetch.h"
#include "core/Logging.h"
#include "platform/AppDataFolder.h"
#include "web/HttpReplies.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>

#include <openssl/evp.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace lumastra {

namespace {

constexpr int32_t kManifestTimeoutMs = 10000;
constexpr int32_t kDownloadTimeoutMs = 15000;
constexpr int32_t kNewsTimeoutMs = 4000;
constexpr const char* kInstallerPrefix = "quenfeld_lumastra_update_";
constexpr const char* kInstallerSuffix = ".run";

struct UpdateJob {
    std::string url;
    std::string sha256;
};

// The one process-wide updater state. The mutex guards the status, the worker and the config.
struct UpdaterState {
    std::mutex mutex;
    UpdateStatus status;
    std::thread worker;
    UpdaterConfig config;
    bool configured = false;
    std::atomic<bool> cancel{false};
};

UpdaterState& state() {
    static UpdaterState instance;
    return instance;
}

UpdaterConfig currentConfig() {
    UpdaterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.configured) {
        s.config = UpdaterConfig{kDefaultUpdateServer, settingsFolder()};
        s.configured = true;
    }
    return s.config;
}

Poco::Logger& apiLogger() { return Poco::Logger::get("AppRequestHandlerFactory"); }

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void trimSpace(std::string& text) {
    std::size_t begin = 0;
    while (begin < text.size() && isCSpace(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && isCSpace(text[end - 1])) --end;
    text = text.substr(begin, end - begin);
}

// Reads a decimal number as the standard conversion does (leading white space, a sign, digits up
// to the first other character); nothing when there is no digit or the number leaves int64.
std::optional<int64_t> readLeadingInteger(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int64_t bootMilliseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Removes the installers of earlier runs (links too, never what they point at); failures are ignored.
void removeEarlierInstallers(const std::string& folder) {
    try {
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            if (!endsWith(it.name(), kInstallerSuffix)) continue;
            const std::string path = folder + "/" + it.name();
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                ::unlink(path.c_str());
        }
    } catch (const Poco::Exception&) {
    }
}

// The installer runs silently with the default signal handling: the service blocks its stop
// signals in every thread, and a spawned program would inherit that mask.
std::string startInstaller(const std::string& path) {
    posix_spawnattr_t attributes;
    if (int rc = ::posix_spawnattr_init(&attributes); rc != 0)
        return "CreateProcess failed (" + std::to_string(rc) + ")";
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = path;
    std::string silent = "/VERYSILENT";
    std::string noMessages = "/SUPPRESSMSGBOXES";
    std::string noRestart = "/NORESTART";
    char* argv[] = {program.data(), silent.data(), noMessages.data(), noRestart.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    ::posix_spawnattr_destroy(&attributes);
    if (rc != 0) return "CreateProcess failed (" + std::to_string(rc) + ")";
    // Nobody else waits for the installer; reap it so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

std::string installUpdate(const UpdateJob& job) {
    const UpdaterConfig config = currentConfig();
    const std::string& folder = config.downloadFolder;
    createPrivateFolders(folder);  // a failure shows as the download's own "cannot create"
    removeEarlierInstallers(folder);
    const std::string file = folder + "/" + kInstallerPrefix + std::to_string(::getpid()) + "_" +
                             std::to_string(bootMilliseconds()) + kInstallerSuffix;

    if (!isHexDigest(job.sha256)) return "manifest SHA-256 missing or malformed";

    const DownloadResult download =
        downloadToFile(job.url, file, kDownloadTimeoutMs, &state().cancel, DownloadTarget::NewPrivateProgram);
    if (!download.ok) return "download failed: " + download.error;

    const std::string digest = sha256OfFile(file);
    if (digest.empty()) {
        ::unlink(file.c_str());
        return "SHA-256 computation failed";
    }
    const std::string expected = lowered(job.sha256);
    if (digest != expected) {
        ::unlink(file.c_str());
        return "SHA-256 mismatch: expected " + expected + " got " + digest;
    }
    return startInstaller(file);
}

void runUpdate(const UpdateJob& job) {
    std::string error;
    try {
        error = installUpdate(job);
    } catch (const std::exception& e) {
        error = std::string("update failed: ") + e.what();
    } catch (...) {
        error = "update failed";
    }
    UpdaterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (error.empty()) {
        s.status.phase = "started";
    } else {
        s.status.phase = "error";
        s.status.error = error;
    }
}

void updateThreadMain(std::unique_ptr<UpdateJob> job) { runUpdate(*job); }

Poco::JSON::Object::Ptr refusal(const std::string& error) {
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("ok", false);
    body->set("error", error);
    return body;
}

}  // namespace

void configureUpdater(const UpdaterConfig& config) {
    UpdaterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.config = config;
    s.configured = true;
}

int64_t versionNumber(const std::string& version) {
    const std::size_t dot = version.find('.');
    if (version.empty() || dot == std::string::npos) return 0;
    const std::optional<int64_t> major = readLeadingInteger(version.substr(0, dot));
    std::string fraction = version.substr(dot + 1);
    if (fraction.size() < 4) fraction.insert(0, 4 - fraction.size(), '0');
    const std::optional<int64_t> minor = readLeadingInteger(fraction.substr(0, 2));
    const std::optional<int64_t> patch = readLeadingInteger(fraction.substr(2, 2));
    if (!major || !minor || !patch) return 0;
    // A major too long to scale is refused rather than wrapped into a larger version.
    const int64_t rest = *minor * 100 + *patch;
    if (*major > (INT64_MAX - rest) / 10000 || *major < (INT64_MIN + 9999) / 10000) return 0;
    return *major * 10000 + rest;
}

UpdateCheckResult checkForUpdate() {
    UpdateCheckResult result;
    result.current = std::string(buildinfo::kVersion);
    const HttpFetchResult fetched =
        fetchUrl("https://" + currentConfig().serverHost + kManifestPath, kManifestTimeoutMs);
    if (!fetched.ok) {
        result.error = fetched.error.empty() ? "fetch failed" : fetched.error;
        return result;
    }
    // A line is there once its LF, or one character of it before the end, is.
    std::string lines[3];
    std::size_t position = 0;
    int found = 0;
    const std::string& body = fetched.body;
    while (found < 3 && position < body.size()) {
        const std::size_t end = body.find('\n', position);
        lines[found++] = body.substr(position, end == std::string::npos ? std::string::npos : end - position);
        position = end == std::string::npos ? body.size() : end + 1;
    }
    static const char* const kMissing[] = {"manifest: missing version", "manifest: missing url",
                                           "manifest: missing sha256"};
    if (found < 3) {
        result.error = kMissing[found];
        return result;
    }
    for (std::string& line : lines) trimSpace(line);
    if (lines[0].empty() || lines[1].empty()) {
        result.error = "manifest: empty fields";
        return result;
    }
    result.latest = lines[0];
    result.url = lines[1];
    result.sha256 = lines[2];
    result.available = versionNumber(result.current) < versionNumber(result.latest);
    return result;
}

std::string startUpdate(const std::string& url, const std::string& sha256, const std::string& version) {
    UpdaterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.status.phase == "downloading") return "an update is already in progress";
    if (s.status.phase == "started") return "the installer has already been started";
    if (s.worker.joinable()) s.worker.join();
    s.cancel = false;
    s.status = UpdateStatus{"downloading", version, ""};
    try {
        s.worker = std::thread(updateThreadMain, std::make_unique<UpdateJob>(UpdateJob{url, sha256}));
    } catch (const std::exception& e) {
        s.status = UpdateStatus{"error", version, std::string("update failed: ") + e.what()};
        return "the update could not be started";
    }
    return {};
}

UpdateStatus currentUpdateStatus() {
    UpdaterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.status;
}

void stopUpdateWorker() {
    UpdaterState& s = state();
    s.cancel = true;
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        worker = std::move(s.worker);
    }
    if (worker.joinable()) {
        try {
            worker.join();
        } catch (const std::exception&) {
        }
    }
}

std::string sha256OfFile(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), std::fclose);
    if (!file) return {};
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<unsigned char> piece(65536);
    for (;;) {
        const std::size_t n = std::fread(piece.data(), 1, piece.size(), file.get());
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), piece.data(), n) != 1) return {};
    }
    if (std::ferror(file.get())) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

void ApiUpdateCheckHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    const UpdateCheckResult result = checkForUpdate();
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("current", result.current);
    body->set("latest", result.latest);
    body->set("available", result.available);
    body->set("url", result.url);
    body->set("sha256", result.sha256);
    body->set("error", result.error);
    sendJson(response, body, Poco::Net::HTTPResponse::HTTP_OK);
}

void ApiUpdateStatusHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    const UpdateStatus status = currentUpdateStatus();
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("phase", status.phase);
    body->set("version", status.version);
    body->set("error", status.error);
    sendJson(response, body, Poco::Net::HTTPResponse::HTTP_OK);
}

void ApiNewsProbeHandler::handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    bool online = false;
    try {
        online = fetchUrl("https://" + currentConfig().serverHost + kNewsPath, kNewsTimeoutMs).ok;
    } catch (const std::exception& e) {
        apiLogger().warning("news probe failed: " + safeLogText(e.what()));
    }
    Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
    body->set("online", online);
    sendJson(response, body, Poco::Net::HTTPResponse::HTTP_OK);
}

void ApiUpdateRunHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                        Poco::Net::HTTPServerResponse& response) {
    if (request.getMethod() != "POST") {
        sendMethodNotAllowed(response);
        return;
    }
    try {
        // The manifest is read again for every run: nothing from an earlier check is trusted.
        const UpdateCheckResult manifest = checkForUpdate();
        std::string reason;
        if (!manifest.error.empty()) {
            reason = manifest.error;
        } else if (manifest.url.empty() || manifest.sha256.empty()) {
            reason = "manifest unreachable or missing fields";
        }
        if (!reason.empty()) {
            apiLogger().warning("cannot confirm update against manifest: " + safeLogText(reason));
            sendJson(response, refusal("cannot confirm the update against the manifest: " + reason),
                     Poco::Net::HTTPResponse::HTTP_BAD_GATEWAY);
            return;
        }
        if (!manifest.available) {
            sendJson(response, refusal("there is no newer version to install"),
                     Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }
        // The body may only name the update the manifest offers; it never decides what is installed.
        if (Poco::JSON::Object::Ptr form = parseBody(request)) {
            const std::string url = form->has("url") ? form->get("url").convert<std::string>() : "";
            const std::string sha256 = form->has("sha256") ? form->get("sha256").convert<std::string>() : "";
            if ((!url.empty() && url != manifest.url) || (!sha256.empty() && sha256 != manifest.sha256)) {
                sendJson(response, refusal("that is not the update the manifest offers"),
                         Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                return;
            }
        }
        const std::string refused = startUpdate(manifest.url, manifest.sha256, manifest.latest);
        if (!refused.empty()) {
            apiLogger().warning("update run refused: " + refused);
            sendJson(response, refusal(refused), Poco::Net::HTTPResponse::HTTP_CONFLICT);
            return;
        }
        Poco::JSON::Object::Ptr body = new Poco::JSON::Object;
        body->set("ok", true);
        body->set("downloading", true);
        body->set("version", manifest.latest);
        sendJson(response, body, Poco::Net::HTTPResponse::HTTP_ACCEPTED);
    } catch (const Poco::Exception& e) {
        apiLogger().warning("update run Poco exception: " + safeLogText(e.displayText()));
        sendJson(response, refusal(e.displayText()), Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    }
}

}  // namespace lumastra
