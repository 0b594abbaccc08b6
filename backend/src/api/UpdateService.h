#pragma once

// The update check and installer: whether the maker offers a newer version, and on the
// operator's request the download of its installer, the check of its SHA-256 against the
// manifest and the installer's start. Free functions over one process-wide state (the status and
// the one worker thread behind one mutex, and a cancel flag); nothing checks on its own, every
// check is made by a request. Four API handlers reach it.

#include <Poco/Net/HTTPRequestHandler.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace lumastra {

inline constexpr const char* kManifestPath = "/updates/lumastra/linux_version.txt";
inline constexpr const char* kNewsPath = "/updates/lumastra/history.html";

struct UpdateCheckResult {
    bool available = false;
    std::string current;
    std::string latest;
    std::string url;
    std::string sha256;
    std::string error;
};

struct UpdateStatus {
    std::string phase = "idle";  // "idle", "downloading", "started" or "error"
    std::string version;
    std::string error;
};

// Where the updater reaches the maker and keeps the installer. Set once at start-up, before the
// HTTP server opens; the defaults are the maker's server and the common application-data folder.
struct UpdaterConfig {
    std::string serverHost;      // host[:port] of the HTTPS update server
    std::string downloadFolder;  // made with mode 0700 when missing
};
void configureUpdater(const UpdaterConfig& config);

// The version as one comparable number: major * 10000 + minor * 100 + patch, from "major.fraction"
// with the fraction padded on the left to four digits. 0 for text it cannot read or that does not
// fit, so such a version is never newer.
int64_t versionNumber(const std::string& version);

// Fetches the manifest and compares its version with this program's.
UpdateCheckResult checkForUpdate();

// Starts the worker that downloads, verifies and starts the installer; an empty text when it was
// started, else why not.
std::string startUpdate(const std::string& url, const std::string& sha256, const std::string& version);

UpdateStatus currentUpdateStatus();

// Cancels a download in progress and waits for the worker to end. Called once by the stop.
void stopUpdateWorker();

// The SHA-256 of a file as 64 lower-case hex digits, read in 64 KiB pieces; empty on failure.
std::string sha256OfFile(const std::string& path);
// The same for the file behind a descriptor, read from its start.
std::string sha256OfDescriptor(int fd);

// Points between the steps of one installation where a test plays another account at work in the
// download folder. The service sets none.
struct InstallHooks {
    std::function<void(const std::string& installer)> afterDownload;  // written, not yet hashed
    std::function<void(const std::string& installer)> afterVerify;    // hashed, not yet started
};

// The worker's whole job: refuses a download folder that is not private, downloads the installer
// into a new file there, checks it against the SHA-256 and starts it silently. The file is hashed
// and started through one descriptor, so what starts is what was verified. The cancel flag (may be
// null) ends the download. An empty text on success, else the error the status shows.
std::string installUpdate(const std::string& url, const std::string& sha256, const std::string& folder,
                          const std::atomic<bool>* cancel, const InstallHooks& hooks = {});

class ApiUpdateCheckHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class ApiUpdateRunHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class ApiUpdateStatusHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

class ApiNewsProbeHandler : public Poco::Net::HTTPRequestHandler {
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;
};

}  // namespace lumastra
