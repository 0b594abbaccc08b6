#pragma once

// The common application-data folder and the service's settings folder below it.

#include <string>

namespace lumastra {

// $PROGRAMDATA when it is set and not empty, else "/var/lib".
std::string commonAppDataFolder();

// The settings folder: the common application-data folder + "/Tarnwell/Quenfeld/Lumastra".
std::string settingsFolder();

// Creates path and every missing parent, each new folder with mode 0700 (folders that exist
// already are left as they are). True when path is a folder afterwards; otherwise false and
// error (when given) names the reason.
bool createPrivateFolders(const std::string& path, std::string* error = nullptr);

}  // namespace lumastra
