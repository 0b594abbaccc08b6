/*
 * Builds the installation's settings by laying the file's members over the struct's defaults, so a
 * failure at any stage still returns a usable result. Reading and parsing failures end early with
 * the defaults; after that each member is taken or refused on its own. Nothing is cached: each
 * call reads the file again.
 */
#include "api/InstallationSettings.h"

#include "core/AtomicFile.h"
#include "core/Logging.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <optional>

namespace lumastra {

namespace {

constexpr std::size_t kMaxInstallationFile = 65536;

// Leaves the target as it was when the member is absent or not a string; a number is refused, not
// converted. The warning gives the key without the value, which may be a password.
void readText(const Poco::JSON::Object& object, const char* key, std::string& target,
              const std::string& path, Poco::Logger& logger) {
    if (!object.has(key)) return;
    const Poco::Dynamic::Var value = object.get(key);
    if (!value.isString()) {
        logger.warning(safeLogText(path) + ": \"" + key + "\" is not a text -- ignored");
        return;
    }
    target = value.extract<std::string>();
}

}  // namespace

InstallationSettings loadInstallationSettings(const std::string& configDirectory) {
    Poco::Logger& logger = Poco::Logger::get("Installation");
    InstallationSettings settings;
    Poco::Path file(configDirectory.empty() ? std::string(".") + "/" : configDirectory);
    // Without this, setFileName would replace the last part of a folder given without a final
    // slash: "conf/studio" would lose "studio".
    file.makeDirectory();
    file.setFileName(kInstallationFileName);
    const std::string path = file.toString();

    std::optional<std::string> text;
    try {
        text = readSmallFile(path, kMaxInstallationFile);
    } catch (const std::exception& e) {
        logger.warning("Cannot read " + safeLogText(path) + ": " + safeLogText(e.what()) + " -- ignored");
    }
    if (!text) return settings;
    Poco::JSON::Object::Ptr object;
    try {
        object = Poco::JSON::Parser().parse(*text).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception& e) {
        logger.warning(safeLogText(path) + " is not a JSON object -- ignored: " + safeLogText(e.displayText()));
        return settings;
    } catch (const std::exception& e) {
        logger.warning(safeLogText(path) + " is not a JSON object -- ignored: " + safeLogText(e.what()));
        return settings;
    }
    if (!object) return settings;
    readText(*object, "updateServer", settings.updateServer, path, logger);
    readText(*object, "mailHost", settings.feedback.mailHost, path, logger);
    readText(*object, "feedbackAddress", settings.feedback.feedbackAddress, path, logger);
    readText(*object, "fallbackUser", settings.feedback.fallbackUser, path, logger);
    readText(*object, "fallbackPassword", settings.feedback.fallbackPassword, path, logger);
    // An "updateServer" of "" has overwritten the default by now, so it is put back; empty mail
    // members stay empty.
    if (settings.updateServer.empty()) settings.updateServer = kDefaultUpdateServer;
    return settings;
}

}  // namespace lumastra
