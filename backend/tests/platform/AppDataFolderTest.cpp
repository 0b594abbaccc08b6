/*
 * Checks which settings folder is derived from the environment and how missing levels of a path
 * are created on disk. The first test swaps PROGRAMDATA through a guard and compares strings, so
 * it touches no folder. The others work inside a temporary folder and look at what is on disk
 * afterwards as well as at the returned result and the error text.
 */
#include "platform/AppDataFolder.h"

#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

namespace lumastra {
namespace {

using test::TempDir;

// Sets or clears PROGRAMDATA for one test and puts the old value back afterwards.
class ProgramDataGuard {
public:
    explicit ProgramDataGuard(const char* value) {
        // Copied before the environment changes, because the pointer from getenv may be invalid
        // after setenv or unsetenv.
        if (const char* old = std::getenv("PROGRAMDATA")) old_ = old;
        // Null removes the variable, while "" sets it to an empty value; both states are tested
        // below.
        if (value)
            ::setenv("PROGRAMDATA", value, 1);
        else
            ::unsetenv("PROGRAMDATA");
    }
    ~ProgramDataGuard() {
        if (old_)
            ::setenv("PROGRAMDATA", old_->c_str(), 1);
        else
            ::unsetenv("PROGRAMDATA");
    }

private:
    // Empty when the variable was not set before, so that the destructor removes it instead of
    // leaving it set to "".
    std::optional<std::string> old_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    // A failed stat leaves st zeroed, so the mode comes back as 0 and the caller's comparison
    // fails too.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask also keeps the set-user-ID, set-group-ID and sticky bits, so an unexpected one
    // shows up in the comparison.
    return st.st_mode & 07777;
}

TEST(AppDataFolder, FolderComesFromProgramDataOrVarLib) {
    struct Case {
        const char* programData;
        std::string common;
        std::string settings;
    };
    // A trailing slash stays in the common folder but is not doubled in the settings folder:
    // "/srv/data/" gives "/srv/data/Tarnwell/...", and "/" gives "/Tarnwell/...".
    const std::vector<Case> cases = {
        {nullptr, "/var/lib", "/var/lib/Tarnwell/Quenfeld/Lumastra"},
        {"", "/var/lib", "/var/lib/Tarnwell/Quenfeld/Lumastra"},
        {"/srv/data", "/srv/data", "/srv/data/Tarnwell/Quenfeld/Lumastra"},
        {"/srv/data/", "/srv/data/", "/srv/data/Tarnwell/Quenfeld/Lumastra"},
        {"/", "/", "/Tarnwell/Quenfeld/Lumastra"},
    };
    for (const auto& c : cases) {
        ProgramDataGuard guard(c.programData);
        EXPECT_EQ(commonAppDataFolder(), c.common);
        EXPECT_EQ(settingsFolder(), c.settings);
    }
}

TEST(AppDataFolder, CreatesMissingLevelsPrivateAndLeavesExistingOnes) {
    TempDir dir;
    // Differs from the 0700 of newly created levels, so the last mode check can tell that the
    // existing parent was left alone.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string deep = dir.path() + "/Tarnwell/Quenfeld/Lumastra";
    std::string error;
    ASSERT_TRUE(createPrivateFolders(deep, &error)) << error;
    for (const std::string level : {"/Tarnwell", "/Tarnwell/Quenfeld", "/Tarnwell/Quenfeld/Lumastra"})
        EXPECT_EQ(modeOf(dir.path() + level), 0700u) << level;
    EXPECT_EQ(modeOf(dir.path()), 0755u);

    // Existing: no error, mode untouched; a trailing or doubled slash is harmless.
    ASSERT_EQ(::chmod(deep.c_str(), 0750), 0);
    EXPECT_TRUE(createPrivateFolders(deep + "/", &error)) << error;
    EXPECT_TRUE(createPrivateFolders(dir.path() + "//Tarnwell/Quenfeld", &error)) << error;
    EXPECT_EQ(modeOf(deep), 0750u);
}

TEST(AppDataFolder, FileInTheWayIsReported) {
    TempDir dir;
    test::writeFile(dir.file("Tarnwell"), "a file, not a folder");
    // The file stands first as the last level of the path, then as a level in its middle. Both
    // errors must name the file itself, not the deeper path asked for.
    for (const auto& path : {dir.file("Tarnwell"), dir.file("Tarnwell/Quenfeld/Lumastra")}) {
        std::string error;
        EXPECT_FALSE(createPrivateFolders(path, &error)) << path;
        EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
        EXPECT_NE(error.find(dir.file("Tarnwell")), std::string::npos) << error;
    }
    // An empty path is refused, here without an error string to fill.
    EXPECT_FALSE(createPrivateFolders(""));
    EXPECT_TRUE(Poco::File(dir.file("Tarnwell")).isFile());
}

}  // namespace
}  // namespace lumastra
