#pragma once

// The one owner of every setting: holds the records in memory, reads "settings.json" once at
// start-up, writes the whole document back through the atomic writer, and hands every reader a
// copy taken under its lock.
//
// Locks: the save mutex is always taken before the data mutex; the data mutex is held only while
// memory is copied, changed or read against, never while a file is written.

#include "core/LogThrottle.h"
#include "core/Settings.h"
#include "core/SettingsDocument.h"
#include "platform/DataProtection.h"

#include <Poco/Logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace lumastra {

// One perspective moved from a DHD fader number to the console source that fader carries.
struct FaderMigration {
    std::string name;
    int32_t faderId = 0;
    int32_t sourceId = 0;

    bool operator==(const FaderMigration&) const = default;
};

// The UI switches that differ from their defaults, as "name=1" / "name=0" joined by ", ", or
// "all at their defaults".
std::string describeUiSwitches(const UiSwitches& ui);

class SettingsStore {
public:
    using Clock = std::chrono::steady_clock;

    // path: the settings file; empty for the default one in the settings folder (created 0700).
    // machineIdPath: this computer's id, which the protection of the stored secrets is bound to.
    // now: the clock of the throttled "ui switches" lines.
    // Holds the factory settings; reads no file.
    explicit SettingsStore(const std::string& path = {},
                           std::string machineIdPath = std::string(DataProtection::kDefaultMachineIdPath),
                           std::function<Clock::time_point()> now = Clock::now);
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // ---- Readers: each returns a copy ----
    uint16_t httpPort() const;
    DirectorSettings director() const;
    SwitcherConfig switcher() const;
    DhdConfig dhd() const;
    BrightSignConfig brightSign() const;
    std::vector<Perspective> perspectives() const;
    std::vector<PtzCameraConfig> ptzCameras() const;
    std::vector<ObsbotCameraConfig> obsbotCameras() const;
    OscConfig osc() const;
    std::vector<std::string> remoteAllow() const;
    UiSwitches uiSwitches() const;
    // The settings file this store reads and writes.
    const std::string& settingsPath() const { return path_; }
    // The folder of the settings file, ending with "/"; empty for a bare file name (the working directory).
    std::string configDirectory() const;
    // Where load kept a copy of an unusable settings file; empty when it kept none.
    std::string keptCopyPath() const;
    // True when load found the stored file empty or unusable and fell back to factory settings.
    bool factoryFallback() const;
    // The settings document as save would write it.
    std::string toJsonText() const;

    // ---- Writers ----
    // Reads the settings file once at start-up. True when it was read and accepted. A missing
    // file leaves the factory settings; an empty, unreadable or unusable one the factory settings
    // with the director in manual mode (an unusable one is also kept as a ".broken-" copy).
    bool load();
    // Writes the settings held now. True when the file was written.
    bool save();
    // Writes the settings only when they changed since they were last written or read: a change
    // that changes nothing writes nothing. True when the file holds them.
    bool saveChanges();
    // Memory holds a change that the file does not (yet) hold.
    bool hasUnsavedChanges() const;
    // Applies a settings update with the strict reading; refused updates change nothing.
    // Changes memory only: the caller saves. clearedSecrets (when given) receives the members of
    // the secrets the update cleared because their device moved ("dhd.token", ...).
    bool applyUpdate(const std::string& jsonText, std::vector<std::string>* clearedSecrets = nullptr);
    // "auto" (exactly) sets auto mode, any other word manual mode. Memory only.
    void setMode(const std::string& mode);
    // One of the three pacing words (exactly): the word and its profile's shot times. Memory only.
    bool setPacing(const std::string& pacing);
    // Sets one run-time UI switch: the file is written first and memory changes only when it was.
    UiSwitchResult setUiSwitch(const UiSwitchDef& def, bool value, const std::string& who);
    // Sets one run-time UI switch in memory only, for a caller that saves changes coming in
    // floods at most once per window (saveChanges). True when the value changed. Logged like
    // setUiSwitch's changes.
    bool changeUiSwitch(const UiSwitchDef& def, bool value, const std::string& who);
    // Moves perspectives that follow a DHD fader to the console source the fader carries
    // (fader number -> source number). Memory only: the caller saves when the list is not empty.
    std::vector<FaderMigration> migrateFaderToSource(const std::map<int32_t, int32_t>& faderToSource);

private:
    static std::string defaultPath(Poco::Logger& logger);
    // Builds the document for the given settings and logs what the writer reports.
    SettingsText buildDocument(const Settings& settings, const StoredSecrets& stored) const;
    // Writes a built document unless it failed; on success the file's secrets are what it holds,
    // and `written` runs under the data mutex.
    bool writeDocument(const SettingsText& document, const std::function<void()>& written,
                       std::string& error);
    // Writes what memory holds now; with `onlyChanges`, nothing when the file holds it already.
    bool saveHeld(bool onlyChanges);
    // The "ui switches" line of a change made, through its throttle: a controller can switch as
    // fast as it sends.
    void logUiSwitchChange(const UiSwitches& ui, const std::string& change);

    mutable std::mutex dataMutex_;
    std::mutex saveMutex_;
    Poco::Logger& logger_;
    const std::string path_;
    const bool pathGiven_;  // named by the caller, not the default one
    const DataProtection secrets_;
    bool factoryFallback_ = false;
    std::string keptCopyPath_;
    Settings settings_;
    StoredSecrets stored_;  // the secrets as the settings file holds them (under the data mutex)
    // Under the data mutex: raised by every change of memory, and the value it had when the file
    // was last written or read.
    uint64_t changes_ = 0;
    uint64_t writtenChanges_ = 0;
    LogThrottle uiSwitchLines_;
};

}  // namespace lumastra
