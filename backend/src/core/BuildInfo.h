#pragma once

// Facts about this build: the product's name and version, and where and when it was built.

#include <string_view>

namespace lumastra::buildinfo {

inline constexpr std::string_view kServiceName = "Quenfeld Lumastra";
inline constexpr std::string_view kVersion = "35.1210";
inline constexpr std::string_view kTarget = "linux-x64";

// The short commit hash of the source tree ("unknown" outside a git checkout).
std::string_view gitHash();
// The moment of the build in UTC, as "YYYY-MM-DDThh:mm:ssZ".
std::string_view buildTime();

}  // namespace lumastra::buildinfo
