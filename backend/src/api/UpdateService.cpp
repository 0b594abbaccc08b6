/*
 * Serves the update requests of the web interface and carries an installation through on a worker
 * thread. A check fetches a short text manifest (version, address, digest) and compares versions.
 * A run request repeats that check and hands the result to startUpdate, whose worker goes through
 * installUpdate: folder check, download, hash, launch. Requests and worker meet only in the state
 * behind state(): the worker leaves its outcome there and the status request copies it out.
 * configureUpdater has to come before the first use of the configuration, or the defaults serve
 * until it is called.
 */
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
#include <pthread.h>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>
#include <mutex>
#include <fcntl.h>
#include <functional>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to the exec in startInstaller, so the installer gets the service's own environment.
extern char** environ;

namespace lumastra {

namespace {

constexpr int32_t kManifestTimeoutMs = 10000;
constexpr int32_t kDownloadTimeoutMs = 15000;
constexpr int32_t kNewsTimeoutMs = 4000;
constexpr const char* kInstallerPrefix = "quenfeld_lumastra_update_";
constexpr const char* kInstallerSuffix = ".run";

// What the worker needs, as copies of its own: the request that supplied the strings may be over
// long before the download ends.
struct UpdateJob {
    std::string url;
    std::string sha256;
};

// The one process-wide updater state. The mutex guards the status, the worker and the config.
struct UpdaterState {
    std::mutex mutex;
    UpdateStatus status;
    // Stays joinable after its function has ended, until someone joins it. Assigning to or
    // destroying a joinable std::thread ends the process, so startUpdate joins it first and
    // stopUpdateWorker moves it out.
    std::thread worker;
    UpdaterConfig config;
    bool configured = false;
    // Atomic because the download gets a pointer to it and stopUpdateWorker sets it before taking
    // the mutex.
    std::atomic<bool> cancel{false};
};

UpdaterState& state() {
    static UpdaterState instance;
    return instance;
}

// Returns a copy, so the caller can spend seconds on the network without holding the lock. It
// takes the mutex itself, which is not recursive: code that already holds it must not call this.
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

// A fixed set of characters, whereas std::isspace depends on the locale in force.
bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Also takes off the carriage return that a manifest with CRLF line ends leaves on each line. Text
// of white space only becomes empty.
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
        // Tests before multiplying, since signed overflow is undefined. With value
        // 922337203685477580 a digit 7 passes and gives INT64_MAX; with a digit 8 the limit drops
        // to 922337203685477579 and the number is refused.
        if (value > (INT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

// Counts from boot and includes time spent suspended, so setting the wall clock does not move it
// back. installUpdate puts it in the file name to tell apart the runs of one process.
int64_t bootMilliseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Accepts both letter cases; installUpdate lowers the text before it compares.
bool isHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// The cast to unsigned char is needed: a negative char is outside what std::tolower accepts.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Removes the installers of earlier runs (links too, never what they point at); failures are ignored.
void removeEarlierInstallers(const std::string& folder) {
    try {
        for (Poco::DirectoryIterator it(folder), end; it != end; ++it) {
            // The suffix alone decides, not the prefix: a regular file or link of any origin that
            // ends in .run is removed from this folder. Directories stay.
            if (!endsWith(it.name(), kInstallerSuffix)) continue;
            const std::string path = folder + "/" + it.name();
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
                ::unlink(path.c_str());
        }
    } catch (const Poco::Exception&) {
    }
}

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    // -1 means that nothing is owned; reset and the destructor then close nothing.
    int fd = -1;
    Descriptor() = default;
    explicit Descriptor(int value) : fd(value) {}
    // With a copy, two owners would close the same number, and the second close could hit an
    // unrelated file that had been given it meanwhile.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    // Hands back the result of close, which the destructor has to drop. installUpdate needs it
    // because some file systems report a failed write only at close. A second call returns 0.
    int reset() {
        const int rc = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return rc;
    }
};

// The number is an errno value, from pipe2, fork or the exec.
std::string launchFailure(int error) { return "CreateProcess failed (" + std::to_string(error) + ")"; }

// Starts the program behind the descriptor, not a path: what runs is the file that was verified,
// whatever the folder holds by now. The installer runs silently with the default signal handling
// (the service blocks its stop signals in every thread, and a started program would inherit that
// mask). An exec that fails reports its errno through a pipe that a successful exec closes.
std::string startInstaller(int program, const std::string& path) {
    // The arguments are built before the fork because the child may not allocate memory: another
    // thread could have held the allocator's lock at that moment. They are std::string objects
    // because argv wants writable characters.
    std::string name = path;
    std::string silent = "/VERYSILENT";
    std::string noMessages = "/SUPPRESSMSGBOXES";
    std::string noRestart = "/NORESTART";
    char* argv[] = {name.data(), silent.data(), noMessages.data(), noRestart.data(), nullptr};
    int report[2];
    // Close-on-exec on both ends is what makes success visible: the exec closes the child's write
    // end and the parent reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) return launchFailure(errno);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    // An exec resets caught signals to their default but leaves ignored ones ignored, so the child
    // sets the default itself.
    static constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGPIPE};

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: other threads may have held any lock.
        for (int sig : kStopSignals) ::sigaction(sig, &defaults, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // The interpreter of a script reads it through /dev/fd/N: the descriptor must outlive the exec.
        ::fcntl(program, F_SETFD, 0);
        ::syscall(SYS_execveat, program, "", argv, environ, AT_EMPTY_PATH);
        const int error = errno;
        // So few bytes go into a pipe in one piece: the parent reads a whole error number or
        // nothing.
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    // Saved before close can overwrite errno. The parent must then close its own write end, or the
    // read below would wait for ever after a successful exec.
    const int forkError = errno;
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return launchFailure(forkError);
    }
    int execError = 0;
    ssize_t n = 0;
    // Blocks until the exec is decided: 0 bytes when it succeeded, sizeof(int) bytes when it
    // failed. A signal only restarts the read.
    do {
        n = ::read(report[0], &execError, sizeof execError);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof execError)) {
        // The child is about to exit with 127, so it can be reaped here without a long wait.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return launchFailure(execError);
    }
    // Nobody else waits for the installer; reap it so that it leaves no zombie.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Empty means that the program was loaded. How the installer later ends is not looked at.
    return {};
}

// The download folder must be this user's alone: another account that can write to it could put
// its own file where the installer is.
std::string privateFolderFault(int folder, const std::string& path) {
    // Examines the open descriptor rather than the path, so the answer holds for the very folder
    // in which installUpdate creates its file.
    struct stat st {};
    if (::fstat(folder, &st) != 0)
        return "cannot read the download folder " + path + " (" + std::to_string(errno) + ")";
    if (st.st_uid != ::geteuid())
        return "the download folder " + path + " is not owned by this service's user (owner " +
               std::to_string(st.st_uid) + ")";
    // Modes such as 0700 and 0755 pass: others may read, only the owner may write. 0775 is refused
    // because of its group write bit.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // The mask leaves at most four octal digits, so five characters with the closing zero.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return "the download folder " + path + " is writable by group or others (mode " + mode + ")";
    }
    return {};
}

// Does the long work without the mutex, so status requests are answered during a download, and
// locks only to record the outcome. Exceptions have to end here: one that left the thread's
// function would end the process.
void runUpdate(const UpdateJob& job) {
    std::string error;
    try {
        error = installUpdate(job.url, job.sha256, currentConfig().downloadFolder, &state().cancel);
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
        // The version that startUpdate stored is left in place, so the status still tells which
        // update failed.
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
    // Keeps currentConfig from replacing this configuration with the defaults.
    s.configured = true;
}

// "1.9" becomes fraction "0009" and 10009, "1.10" becomes "0010" and 10010, "2.1304" gives 21304.
// Characters after the fourth of the fraction are ignored. "1.2.3" pads to "02.3", whose second
// half has no leading digit, so it gives 0, as does text without a dot.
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

// Failures that it detects itself are reported in the error field, with available left false and
// only the current version filled in.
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
    // "1.5\n" yields one line and "1.5\nu" two. An empty line followed by its line feed counts as
    // found and is left to the check for empty fields.
    while (found < 3 && position < body.size()) {
        const std::size_t end = body.find('\n', position);
        lines[found++] = body.substr(position, end == std::string::npos ? std::string::npos : end - position);
        position = end == std::string::npos ? body.size() : end + 1;
    }
    static const char* const kMissing[] = {"manifest: missing version", "manifest: missing url",
                                           "manifest: missing sha256"};
    if (found < 3) {
        // The count of lines found is also the index of the first one missing: after one line,
        // entry 1 names the url.
        result.error = kMissing[found];
        return result;
    }
    for (std::string& line : lines) trimSpace(line);
    // An empty digest is let through here, so a check can still show the version;
    // ApiUpdateRunHandler and installUpdate refuse it.
    if (lines[0].empty() || lines[1].empty()) {
        result.error = "manifest: empty fields";
        return result;
    }
    result.latest = lines[0];
    result.url = lines[1];
    result.sha256 = lines[2];
    // Strictly smaller: the same version is no update, nor is an older one.
    result.available = versionNumber(result.current) < versionNumber(result.latest);
    return result;
}

// Only the phases "idle" and "error" let a run begin. Test and change of phase happen under one
// lock, so of two simultaneous requests one gets the refusal.
std::string startUpdate(const std::string& url, const std::string& sha256, const std::string& version) {
    UpdaterState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.status.phase == "downloading") return "an update is already in progress";
    if (s.status.phase == "started") return "the installer has already been started";
    // Joining with the mutex held cannot deadlock here: the phase is no longer "downloading", so
    // an earlier worker has already had its last turn with the mutex.
    if (s.worker.joinable()) s.worker.join();
    s.cancel = false;
    // Set before the thread exists. The worker's outcome needs the mutex held here, so it cannot
    // be overwritten by this line.
    s.status = UpdateStatus{"downloading", version, ""};
    try {
        s.worker = std::thread(updateThreadMain, std::make_unique<UpdateJob>(UpdateJob{url, sha256}));
    } catch (const std::exception& e) {
        // Without leaving "downloading", a thread that could not be created would block every
        // later attempt.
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
        // Moved out so that the join happens with the mutex free. The worker needs that mutex to
        // record its outcome, and joining under the lock would leave both waiting.
        worker = std::move(s.worker);
    }
    if (worker.joinable()) {
        try {
            worker.join();
        } catch (const std::exception&) {
        }
    }
}

std::string installUpdate(const std::string& url, const std::string& sha256, const std::string& folder,
                          const std::atomic<bool>* cancel, const InstallHooks& hooks) {
    createPrivateFolders(folder);  // a failure shows when the folder is opened
    const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.fd < 0)
        return "cannot open the download folder " + folder + " (" + std::to_string(errno) + ")";
    if (std::string fault = privateFolderFault(directory.fd, folder); !fault.empty()) return fault;
    removeEarlierInstallers(folder);
    // Process 812 at 5000 ms after boot gives quenfeld_lumastra_update_812_5000.run.
    const std::string name = kInstallerPrefix + std::to_string(::getpid()) + "_" +
                             std::to_string(bootMilliseconds()) + kInstallerSuffix;
    const std::string file = folder + "/" + name;

    // Comes before the download, so a malformed digest costs no traffic; the earlier installers
    // are already gone by then.
    if (!isHexDigest(sha256)) return "manifest SHA-256 missing or malformed";

    // The file is made new (never through an existing file or link) and from here on reached only
    // through its descriptors, never again by name.
    Descriptor written;
    const DownloadResult download =
        downloadInto(url, file, kDownloadTimeoutMs, cancel, [&](std::string& error) {
            // O_EXCL makes an existing name an error instead of reusing that file. The mode
            // includes the execute bit because this same file is run later.
            written.fd = ::openat(directory.fd, name.c_str(),
                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
            if (written.fd < 0) error = "cannot create " + file + " (" + std::to_string(errno) + ")";
            return written.fd;
        });
    const auto discard = [&] { ::unlinkat(directory.fd, name.c_str(), 0); };
    if (!download.ok) {
        // Without a descriptor the file was not created here, and whatever bears that name must be
        // left alone.
        if (written.fd >= 0) discard();
        return "download failed: " + download.error;
    }
    // A file open for writing cannot be started. A read-only descriptor of the same file, reached
    // through the one that wrote it, is what gets hashed and started.
    const Descriptor program(
        ::open(("/proc/self/fd/" + std::to_string(written.fd)).c_str(), O_RDONLY | O_CLOEXEC));
    // Kept now because the close in the next step can change errno, while the reopening is judged
    // only after it.
    const int reopenError = errno;
    // Has to happen before the start: the kernel refuses to execute a file that is still open for
    // writing.
    if (written.reset() != 0) {
        const int error = errno;
        discard();
        return "download failed: cannot write " + file + " (" + std::to_string(error) + ")";
    }
    if (program.fd < 0) {
        discard();
        return "download failed: cannot reopen " + file + " (" + std::to_string(reopenError) + ")";
    }
    if (hooks.afterDownload) hooks.afterDownload(file);

    const std::string digest = sha256OfDescriptor(program.fd);
    if (digest.empty()) {
        discard();
        return "SHA-256 computation failed";
    }
    // The computed digest is in lower case, so a manifest in upper case would otherwise never
    // match.
    const std::string expected = lowered(sha256);
    if (digest != expected) {
        discard();
        return "SHA-256 mismatch: expected " + expected + " got " + digest;
    }
    if (hooks.afterVerify) hooks.afterVerify(file);
    // The child has its own copy of the descriptor from the fork, so closing this one on return
    // does no harm. The file stays on disk whether or not the start worked; a later run's clean-up
    // removes it.
    return startInstaller(program.fd, file);
}

std::string sha256OfFile(const std::string& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file.fd < 0 ? std::string() : sha256OfDescriptor(file.fd);
}

// Also leaves the descriptor's offset where it was. Empty text stands for every failure, which
// cannot be confused with a digest: even an empty file has one of 64 digits.
std::string sha256OfDescriptor(int fd) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<unsigned char> piece(65536);
    // From the start of the file, whatever the descriptor's offset.
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, piece.data(), piece.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;
        if (EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(n)) != 1) return {};
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return {};
    static const char* const kHex = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 becomes "a7".
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

// Replies 200 even when the check failed; the caller has to look at the error field.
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

// Only whether the fetch succeeded matters, the page itself is dropped. An exception counts as
// offline and leaves a line in the log.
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
            // Reached when the manifest has a version and address but an empty third line.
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
            // An absent or empty field is not compared. The comparison is exact, so the right
            // digest in another letter case is refused too.
            if ((!url.empty() && url != manifest.url) || (!sha256.empty() && sha256 != manifest.sha256)) {
                sendJson(response, refusal("that is not the update the manifest offers"),
                         Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                return;
            }
        }
        // Passes on the manifest's values, not the body's. A refusal becomes 409, since it depends
        // on the updater's present state.
        const std::string refused = startUpdate(manifest.url, manifest.sha256, manifest.latest);
        if (!refused.empty()) {
            apiLogger().warning("update run refused: " + refused);
            sendJson(response, refusal(refused), Poco::Net::HTTPResponse::HTTP_CONFLICT);
            return;
        }
        // 202 because the work has only begun: its outcome appears later in the status reply.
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
