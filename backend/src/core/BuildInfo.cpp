#include "core/BuildInfo.h"

// The build passes both facts as compile definitions of this library; a build outside CMake
// still compiles and says it does not know them.
#ifndef LUMASTRA_GIT_HASH
#define LUMASTRA_GIT_HASH "unknown"
#endif
#ifndef LUMASTRA_BUILD_TIME
#define LUMASTRA_BUILD_TIME "unknown"
#endif

namespace lumastra::buildinfo {

std::string_view gitHash() {
    return LUMASTRA_GIT_HASH;
}
std::string_view buildTime() {
    return LUMASTRA_BUILD_TIME;
}

}  // namespace lumastra::buildinfo
