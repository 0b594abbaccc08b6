#include "core/BuildInfo.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace lumastra {
namespace {

// The build hands both facts to the program; a build that lost them would report "unknown".
TEST(BuildInfo, TheBuildsFactsReachTheProgram) {
    const std::string time(buildinfo::buildTime());
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << time;

    const std::string hash(buildinfo::gitHash());
    if (Poco::File(Poco::Path(LUMASTRA_SOURCE_DIR, ".git")).exists()) {
        EXPECT_TRUE(std::regex_match(hash, std::regex("[0-9a-f]{9}"))) << hash;
    } else {
        EXPECT_EQ(hash, "unknown");
    }
}

}  // namespace
}  // namespace lumastra
