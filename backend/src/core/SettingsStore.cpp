/*
 * Holds the settings in memory under a data mutex, hands out copies, and moves the whole document
 * between memory and the settings file. load fills memory from the file at start-up. After that,
 * writers change memory and raise a change counter, and a save copies memory under the data mutex,
 * builds and writes the document without that lock, then records the counter value the file now
 * holds. Comparing the two counters tells whether a save is due. setUiSwitch runs the other way
 * round, with the file first and memory after. Where both locks are needed, the save mutex is
 * taken first.
 */
#include "core/SettingsStore.h"

#include "core/AtomicFile.h"
#include "core/Logging.h"
#include "core/SettingsDocument.h"
#include "platform/AppDataFolder.h"

#include <Poco/Message.h>
#include <Poco/Path.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lumastra {

namespace {

const std::string kLoggerName = "SettingsStore";

// Each message keeps the priority the document code gave it. Callers use this after releasing the
// data mutex, so slow log output does not hold up readers.
void logAll(Poco::Logger& logger, const std::vector<SettingsMessage>& messages) {
    for (const auto& m : messages)
        logger.log(Poco::Message(logger.name(), m.text, m.priority));
}

// An empty text counts as white space too, because the search then finds nothing.
bool onlyWhiteSpace(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The outcome of reading the settings file into memory.
enum class ReadOutcome { Read, Missing, CheckFailed, CannotOpen };

// The bytes are meaningful only with the outcome Read. The status comes from the opened
// descriptor, so its modification time belongs to the same file the bytes came from.
struct FileContent {
    ReadOutcome outcome = ReadOutcome::Read;
    std::string bytes;
    std::string failure;  // the reason when the existence check or the reading failed
    struct stat status {};
};

// Reads the file in chunks of up to 64 KiB until end of file. Failures come back as an outcome
// plus a reason instead of an exception, and nothing is logged here, so load can choose a
// different reaction to each.
FileContent readWholeFile(const std::string& path) {
    FileContent result;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // A missing file, or a path through something that is no folder: there is no file.
        if (err == ENOENT || err == ENOTDIR) {
            result.outcome = ReadOutcome::Missing;
        } else {
            result.outcome = ReadOutcome::CheckFailed;
            result.failure = std::string(std::strerror(err)) + ": " + path;
        }
        return result;
    }
    // Only a plain file is read: a folder fails, and a pipe or device could block or never end.
    if (!S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::CannotOpen;
        result.failure = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a plain file";
        return result;
    }
    // The path may name something else by now, so the type is checked again on the open
    // descriptor. O_NONBLOCK keeps the open from hanging should a pipe have taken the file's
    // place.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || ::fstat(fd, &result.status) != 0 || !S_ISREG(result.status.st_mode)) {
        // The reason is taken before close, which may change errno.
        result.failure = fd < 0 ? std::strerror(errno) : "not a plain file";
        if (fd >= 0) ::close(fd);
        result.outcome = ReadOutcome::CannotOpen;
        return result;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            result.bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // A read interrupted by a signal (EINTR) matches no branch here and is simply tried
            // again by the loop.
            break;
        } else if (errno != EINTR) {
            result.failure = std::strerror(errno);
            ::close(fd);
            result.outcome = ReadOutcome::CannotOpen;
            // Drops what was read so far, so that half a document is never taken for the whole
            // one.
            result.bytes.clear();
            return result;
        }
    }
    ::close(fd);
    return result;
}

// The modification time in UTC as "%Y%m%d-%H%M%S".
std::optional<std::string> utcStamp(std::time_t time) {
    std::tm utc{};
    // gmtime_r fills a buffer of our own, unlike gmtime with its shared one, and returns null when
    // the year does not fit. With time 0 the result is "19700101-000000".
    if (!::gmtime_r(&time, &utc)) return std::nullopt;
    char text[32];
    if (std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc) == 0) return std::nullopt;
    return std::string(text);
}

// A UI switch change as its "ui switches" line tells it.
std::string uiSwitchChange(const UiSwitchDef& def, bool value, const std::string& who) {
    return std::string(def.name) + " set to " + (value ? "1" : "0") + " by " + who;
}

}  // namespace

// Walks the switch table and reads each flag through its member pointer, so a switch added to the
// table shows up here by itself. A switch that is off by default and now on gives "name=1"; one at
// its default is left out.
std::string describeUiSwitches(const UiSwitches& ui) {
    std::string text;
    for (const auto& def : kUiSwitchDefs) {
        const bool value = ui.*def.flag;
        if (value == def.defaultValue) continue;
        if (!text.empty()) text += ", ";
        text += std::string(def.name) + "=" + (value ? "1" : "0");
    }
    return text.empty() ? "all at their defaults" : text;
}

// Members are initialised in the order the class declares them, and this relies on it: defaultPath
// needs the logger, and configDirectory, called for the secrets, needs the path. Moving these
// members in the header would read them before they exist.
SettingsStore::SettingsStore(const std::string& path, std::string machineIdPath,
                             std::function<Clock::time_point()> now)
    : logger_(Poco::Logger::get(kLoggerName)),
      path_(path.empty() ? defaultPath(logger_) : path),
      pathGiven_(!path.empty()),
      secrets_(configDirectory(), std::move(machineIdPath)),
      settings_(factorySettings()),
      uiSwitchLines_(std::chrono::seconds(10), std::move(now)) {}

// A folder that cannot be created is only logged and the path is returned all the same, so the
// store still comes up with its factory settings.
std::string SettingsStore::defaultPath(Poco::Logger& logger) {
    const std::string folder = settingsFolder();
    std::string error;
    if (!createPrivateFolders(folder, &error))
        logger.warning("Could not create config directory " + safeLogText(folder) + ": " +
                       safeLogText(error));
    return folder + "/settings.json";
}

// The returned copy is made before the guard releases the lock, here and in the readers below. Two
// calls in a row may see different states, so values that must match should come from one returned
// record.
uint16_t SettingsStore::httpPort() const {
    std::lock_guard lock(dataMutex_);
    return settings_.httpPort;
}

DirectorSettings SettingsStore::director() const {
    std::lock_guard lock(dataMutex_);
    return settings_.director;
}

SwitcherConfig SettingsStore::switcher() const {
    std::lock_guard lock(dataMutex_);
    return settings_.switcher;
}

DhdConfig SettingsStore::dhd() const {
    std::lock_guard lock(dataMutex_);
    return settings_.dhd;
}

BrightSignConfig SettingsStore::brightSign() const {
    std::lock_guard lock(dataMutex_);
    return settings_.brightsign;
}

std::vector<Perspective> SettingsStore::perspectives() const {
    std::lock_guard lock(dataMutex_);
    return settings_.channels;
}

std::vector<PtzCameraConfig> SettingsStore::ptzCameras() const {
    std::lock_guard lock(dataMutex_);
    return settings_.ptzCameras;
}

std::vector<ObsbotCameraConfig> SettingsStore::obsbotCameras() const {
    std::lock_guard lock(dataMutex_);
    return settings_.obsbotCameras;
}

OscConfig SettingsStore::osc() const {
    std::lock_guard lock(dataMutex_);
    return settings_.osc;
}

std::vector<std::string> SettingsStore::remoteAllow() const {
    std::lock_guard lock(dataMutex_);
    return settings_.remoteAllow;
}

UiSwitches SettingsStore::uiSwitches() const {
    std::lock_guard lock(dataMutex_);
    return settings_.ui;
}

// Needs no lock because the path is const. A path "/a/settings.json" gives "/a/".
std::string SettingsStore::configDirectory() const {
    Poco::Path folder(path_);
    folder.setFileName("");
    return folder.toString();
}

std::string SettingsStore::keptCopyPath() const {
    std::lock_guard lock(dataMutex_);
    return keptCopyPath_;
}

bool SettingsStore::factoryFallback() const {
    std::lock_guard lock(dataMutex_);
    return factoryFallback_;
}

// Called without the data mutex, since protecting secrets can touch the key file. A document with
// its failure set is still returned; writeDocument is what refuses it.
SettingsText SettingsStore::buildDocument(const Settings& settings, const StoredSecrets& stored) const {
    SettingsText document = writeSettingsDocument(settings, secrets_, stored);
    logAll(logger_, document.messages);
    return document;
}

// Both callers hold the save mutex and not the data mutex, which is taken here after the write.
// The callback runs under that lock, so it must not lock it again: std::mutex is not recursive.
bool SettingsStore::writeDocument(const SettingsText& document, const std::function<void()>& written,
                                  std::string& error) {
    // Checked before the file is touched, so the secret stored there survives.
    if (document.failure) {
        error = *document.failure;
        return false;
    }
    if (!writeFileAtomically(finalLinkTarget(path_), document.text, &error)) return false;
    std::lock_guard lock(dataMutex_);
    // Updated together with the callback under one lock, so the next save starts from the secrets
    // that are really in the file.
    stored_ = document.written;
    written();
    return true;
}

std::string SettingsStore::toJsonText() const {
    // Built from a copy: protecting the secrets reads (and the first time writes) the key file,
    // which must not happen under the data mutex.
    Settings settings;
    StoredSecrets stored;
    {
        std::lock_guard lock(dataMutex_);
        settings = settings_;
        stored = stored_;
    }
    return buildDocument(settings, stored).text;
}

// Settles the outcomes of the file read first, then parses the text, and finally keeps a copy of a
// file that was refused. Each way out except acceptance returns false, with memory on the settings
// it held before, apart from the director mode.
bool SettingsStore::load() {
    // The save mutex keeps any writer of the file out while it is read and copied; the data mutex
    // is held only while memory is read or changed.
    std::lock_guard saveLock(saveMutex_);
    const std::string shownPath = safeLogText(path_);
    // Takes the data mutex itself, so it must not be called with that lock held. It does not raise
    // the change counter, so the fallback alone does not make saveChanges replace the file with
    // factory settings.
    const auto fallBack = [this] {
        std::lock_guard lock(dataMutex_);
        factoryFallback_ = true;
        settings_.director.mode = DirectorMode::Manual;
    };

    FileContent file = readWholeFile(path_);
    switch (file.outcome) {
        case ReadOutcome::Missing:
            // No fallback here: the factory director mode stays and factoryFallback keeps its
            // value, since no stored settings were passed over.
            logger_.information("Settings file does not exist yet: " + shownPath + " (using defaults)");
            // A path given on purpose that is not there is most likely a typo: the factory devices
            // (addresses on the studio network) would be driven without anyone noticing.
            if (pathGiven_)
                logger_.warning("Settings file " + safeLogText(Poco::Path(path_).absolute().toString()) +
                                " does not exist -- running on the factory settings and their devices");
            return false;
        case ReadOutcome::CheckFailed:
            // Whether a file is there is unknown: the director must not run on factory settings by itself.
            fallBack();
            logger_.error("File existence check failed: " + safeLogText(file.failure));
            return false;
        case ReadOutcome::CannotOpen:
            // A folder or an unreadable file in its place: likewise manual; the thing itself stays untouched.
            fallBack();
            logger_.error("Failed to open settings file: " + shownPath + ": " + file.failure);
            return false;
        case ReadOutcome::Read:
            break;
    }

    // Works on a copy, because the untouched bytes are needed later for the kept file. The three
    // bytes removed next are the UTF-8 byte order mark.
    std::string text = file.bytes;
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);

    std::vector<SettingsMessage> messages;
    bool accepted = false;
    UiSwitches ui;
    {
        std::lock_guard lock(dataMutex_);
        SettingsReading reading = readSettingsDocument(text, settings_, SettingsReading::Lenient, secrets_);
        // Taken out of the reading so that they can be logged once the lock is released.
        messages = std::move(reading.messages);
        if (reading.settings) {
            settings_ = std::move(*reading.settings);
            stored_ = reading.stored;
            ui = settings_.ui;
            accepted = true;
            // The file holds what memory holds now.
            writtenChanges_ = ++changes_;
        } else {
            // Sets the same two members as fallBack, but directly, because the data mutex is
            // already held here.
            factoryFallback_ = true;
            settings_.director.mode = DirectorMode::Manual;
        }
    }
    logAll(logger_, messages);

    if (accepted) {
        const std::string described = describeUiSwitches(ui);
        // Compares with the exact words describeUiSwitches returns, so a change of wording there
        // must be made here too.
        if (described != "all at their defaults")
            logger_.information("ui switches: " + described + " (settings.json)");
        return true;
    }

    // An empty file has nothing worth keeping, so no copy is made.
    if (onlyWhiteSpace(text)) {
        logger_.error("Settings file " + shownPath +
                      " is empty -- running on factory settings, director in MANUAL");
        return false;
    }

    // Keep the unusable file's bytes beside it, named after its modification time in UTC, so that
    // the first save (which replaces it) loses nothing.
    std::string copyPath;
    if (const auto stamp = utcStamp(file.status.st_mtime)) {
        // The name depends on the file's own time rather than the current one, so starting again
        // with the same broken file reuses the name instead of piling up copies.
        const std::string candidate = path_ + ".broken-" + *stamp;
        std::string error;
        if (writeFileAtomically(candidate, file.bytes, &error))
            copyPath = candidate;
        else
            logger_.error("Could not keep a copy of the unusable settings file: " + safeLogText(error));
    } else {
        logger_.error(
            "Could not keep a copy of the unusable settings file: the modification time cannot be read");
    }
    {
        std::lock_guard lock(dataMutex_);
        // Stays empty when the copy failed, which also leaves the file name out of the message
        // below.
        keptCopyPath_ = copyPath;
    }
    std::string message =
        "Settings file " + shownPath + " is unusable -- running on factory settings, director in MANUAL";
    if (!copyPath.empty()) message += "; the file is kept as " + safeLogText(copyPath);
    logger_.error(message);
    return false;
}

bool SettingsStore::save() {
    return saveHeld(false);
}

bool SettingsStore::saveChanges() {
    return saveHeld(true);
}

bool SettingsStore::hasUnsavedChanges() const {
    std::lock_guard lock(dataMutex_);
    return changes_ != writtenChanges_;
}

// The save mutex is taken before memory is copied, so an older copy cannot be written over a newer
// one. The data mutex is free during the write, so readers and memory changes carry on.
bool SettingsStore::saveHeld(bool onlyChanges) {
    std::lock_guard saveLock(saveMutex_);
    Settings settings;
    StoredSecrets stored;
    uint64_t changes = 0;
    {
        std::lock_guard lock(dataMutex_);
        // Tested after waiting for the save mutex: if another save has just written the same
        // changes, there is nothing left to do.
        if (onlyChanges && changes_ == writtenChanges_) return true;
        settings = settings_;
        stored = stored_;
        changes = changes_;
    }
    std::string error;
    // Records the counter as it was at the copy, not as it is now. If the copy was taken at 7 and
    // setMode raises the counter to 8 during the write, 7 is recorded and hasUnsavedChanges stays
    // true.
    if (!writeDocument(
            buildDocument(settings, stored), [&] { writtenChanges_ = changes; }, error)) {
        logger_.error("Failed to save the settings file: " + safeLogText(error));
        return false;
    }
    return true;
}

// The record of stored secrets is left alone, because the file has not changed yet. An applied
// update raises the counter even if its values equal the old ones, and on a refusal the caller's
// clearedSecrets list is not touched.
bool SettingsStore::applyUpdate(const std::string& jsonText, std::vector<std::string>* clearedSecrets) {
    std::vector<SettingsMessage> messages;
    bool applied = false;
    {
        // Held across the reading so that no other change made in between is lost.
        std::lock_guard lock(dataMutex_);
        SettingsReading reading =
            readSettingsDocument(jsonText, settings_, SettingsReading::Strict, secrets_);
        messages = std::move(reading.messages);
        if (reading.settings) {
            settings_ = std::move(*reading.settings);
            ++changes_;
            applied = true;
            if (clearedSecrets) *clearedSecrets = std::move(reading.clearedSecrets);
        }
    }
    logAll(logger_, messages);
    return applied;
}

void SettingsStore::setMode(const std::string& mode) {
    const std::string word(mode == DirectorMode::Auto ? DirectorMode::Auto : DirectorMode::Manual);
    std::lock_guard lock(dataMutex_);
    // Setting the mode already held does not raise the counter, so it causes no later write.
    if (settings_.director.mode == word) return;
    settings_.director.mode = word;
    ++changes_;
}

bool SettingsStore::setPacing(const std::string& pacing) {
    const auto times = PacingProfile::times(pacing);
    if (!times) return false;
    std::lock_guard lock(dataMutex_);
    auto& d = settings_.director;
    // The times are compared as well as the word, because they can differ from the profile while
    // the word is the same. Choosing that word again then puts the profile's times back.
    if (d.pacing == pacing && d.minShotDurationMs == times->minShotDurationMs &&
        d.silenceHoldMs == times->silenceHoldMs && d.discussionHoldMs == times->discussionHoldMs)
        return true;
    d.pacing = pacing;
    d.minShotDurationMs = times->minShotDurationMs;
    d.silenceHoldMs = times->silenceHoldMs;
    d.discussionHoldMs = times->discussionHoldMs;
    ++changes_;
    return true;
}

// Holds the save mutex from the copy to the end of the write, so no other save can slip in
// between. A failed write leaves memory as it was.
UiSwitchResult SettingsStore::setUiSwitch(const UiSwitchDef& def, bool value, const std::string& who) {
    const std::string change = uiSwitchChange(def, value, who);
    std::lock_guard saveLock(saveMutex_);
    Settings next;
    StoredSecrets stored;
    uint64_t changes = 0;
    {
        std::lock_guard lock(dataMutex_);
        if (settings_.ui.*def.flag == value) return UiSwitchResult::Unchanged;
        // The copy includes earlier changes not yet saved, so they reach the file along with the
        // switch.
        next = settings_;
        stored = stored_;
        changes = changes_;
    }
    // The document carries the new value; memory gets it only once the file holds it.
    next.ui.*def.flag = value;
    std::string error;
    UiSwitches ui;
    const auto takeEffect = [&] {
        // Sets just this flag instead of taking over the whole copy, which would undo changes made
        // to memory during the write.
        settings_.ui.*def.flag = value;
        // The file holds memory unless a change came in meanwhile (those change memory only).
        const bool fileHoldsMemory = changes_ == changes;
        // With the copy taken at 4 and nothing else changed, both counters end at 5. Had another
        // change raised it to 5 meanwhile, it becomes 6 and the written value stays behind, so the
        // other change still counts as unsaved.
        ++changes_;
        if (fileHoldsMemory) writtenChanges_ = changes_;
        ui = settings_.ui;
    };
    if (!writeDocument(buildDocument(next, stored), takeEffect, error)) {
        logger_.warning("ui switches: " + safeLogText(change) +
                        " -- not made, the settings file could not be saved: " + safeLogText(error));
        return UiSwitchResult::NotSaved;
    }
    logUiSwitchChange(ui, change);
    return UiSwitchResult::Saved;
}

// Does not take the save mutex, so a caller never waits here for a file write.
bool SettingsStore::changeUiSwitch(const UiSwitchDef& def, bool value, const std::string& who) {
    UiSwitches ui;
    {
        std::lock_guard lock(dataMutex_);
        if (settings_.ui.*def.flag == value) return false;
        settings_.ui.*def.flag = value;
        ++changes_;
        ui = settings_.ui;
    }
    logUiSwitchChange(ui, uiSwitchChange(def, value, who));
    return true;
}

// The throttle was built with a span of ten seconds; when admit gives no line, nothing is logged.
// The change text contains the caller's name, so it goes through safeLogText first.
void SettingsStore::logUiSwitchChange(const UiSwitches& ui, const std::string& change) {
    if (auto line =
            uiSwitchLines_.admit("ui switches: " + describeUiSwitches(ui) + " (" + safeLogText(change) + ")"))
        logger_.information(*line);
}

// With the map holding 3 -> 41, a perspective on fader 3 ends with source 41 and fader 0. A second
// call finds nothing more to do for it, since it then has a source.
std::vector<FaderMigration> SettingsStore::migrateFaderToSource(
    const std::map<int32_t, int32_t>& faderToSource) {
    std::vector<FaderMigration> changes;
    std::lock_guard lock(dataMutex_);
    for (auto& p : settings_.channels) {
        if (p.dhdSourceId > 0 || p.dhdFaderId <= 0) continue;
        const auto it = faderToSource.find(p.dhdFaderId);
        // A fader without a usable source keeps its perspective as it is, so a later call with a
        // fuller map can still move it.
        if (it == faderToSource.end() || it->second <= 0) continue;
        changes.push_back({p.name, p.dhdFaderId, it->second});
        p.dhdSourceId = it->second;
        p.dhdFaderId = 0;
    }
    // One raise covers the whole batch, and none happens when nothing moved.
    if (!changes.empty()) ++changes_;
    return changes;
}

}  // namespace lumastra
