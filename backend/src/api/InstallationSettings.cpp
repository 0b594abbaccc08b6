#include "api/InstallationSettings.h"

#include "core/Logging.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumastra {

namespace {

constexpr std::size_t kMaxInstallationFile = 65536;

// The file's text; nothing when it does not exist (no message) or cannot be read (warned).
std::optional<std::string> readSmallFile(const std::string& path, Poco::Logger& logger) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            logger.warning("Cannot read " + safeLogText(path) + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxInstallationFile) {
        ::close(fd);
        logger.warning(safeLogText(path) + " is not a regular file of at most 64 KiB -- ignored");
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 && text.size() + static_cast<std::size_t>(n) <= kMaxInstallationFile) {
            text.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            ::close(fd);
            logger.warning("Cannot read " + safeLogText(path));
            return std::nullopt;
        }
    }
    ::close(fd);
    return text;
}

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
    file.makeDirectory();
    file.setFileName(kInstallationFileName);
    const std::string path = file.toString();

    const std::optional<std::string> text = readSmallFile(path, logger);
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
    if (settings.updateServer.empty()) settings.updateServer = kDefaultUpdateServer;
    return settings;
}

}  // namespace lumastra
