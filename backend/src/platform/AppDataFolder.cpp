/*
 * Works out where the service keeps its settings and creates chains of folders that only their
 * owner can enter.
 */
#include "platform/AppDataFolder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lumastra {

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string commonAppDataFolder() {
    const char* programData = std::getenv("PROGRAMDATA");
    if (programData && *programData) return programData;
    return "/var/lib";
}

std::string settingsFolder() {
    std::string folder = commonAppDataFolder();
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // By now "/srv/data//" has become "/srv/data". A bare "/" is emptied so that the result does
    // not begin with two slashes.
    if (folder == "/") folder.clear();
    return folder + "/Tarnwell/Quenfeld/Lumastra";
}

bool createPrivateFolders(const std::string& path, std::string* error) {
    if (path.empty()) {
        if (error) *error = "empty folder path";
        return false;
    }
    // Walk the path from its start, making each missing level.
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Searching from pos + 1 passes over a leading slash: "/a/b" gives "/a", then "/a/b". A
        // doubled or trailing slash gives a level ending in '/', which is skipped.
        pos = path.find('/', pos + 1);
        const std::string level = path.substr(0, pos);
        if (level.empty() || level.back() == '/') continue;
        if (::mkdir(level.c_str(), 0700) == 0) continue;
        // Saved at once, because the stat call in isFolder can change errno.
        const int err = errno;
        if (err == EEXIST && isFolder(level)) continue;
        if (error) *error = std::string(std::strerror(err == EEXIST ? ENOTDIR : err)) + ": " + level;
        return false;
    }
    return true;
}

}  // namespace lumastra
