/*
 * Runs the loader against a temporary folder whose installation.json is in turn absent, complete,
 * partly mistyped, unusable and a symbolic link, checking which values are read and which keep
 * their defaults.
 */
#include "api/InstallationSettings.h"

#include "fakes/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace lumastra {
namespace {

TEST(InstallationSettings, ReadsWhatIsThereAndFallsBackForTheRest) {
    test::TempDir dir;
    const std::string folder = dir.path() + "/";

    InstallationSettings s = loadInstallationSettings(folder);  // no file: the defaults, silently
    EXPECT_EQ(s.updateServer, kDefaultUpdateServer);
    EXPECT_TRUE(s.feedback.mailHost.empty());

    test::writeFile(folder + "installation.json",
                    R"({"updateServer":"127.0.0.1:8443","mailHost":"mail.test","feedbackAddress":"fb@test",)"
                    R"("fallbackUser":"u","fallbackPassword":"p"})");
    s = loadInstallationSettings(folder);
    EXPECT_EQ(s.updateServer, "127.0.0.1:8443");
    EXPECT_EQ(s.feedback.mailHost, "mail.test");
    EXPECT_EQ(s.feedback.feedbackAddress, "fb@test");
    EXPECT_EQ(s.feedback.fallbackUser, "u");
    EXPECT_EQ(s.feedback.fallbackPassword, "p");

    // A member of the wrong type keeps its default; the others are read.
    test::writeFile(folder + "installation.json", R"({"updateServer":5,"mailHost":"mail.test"})");
    s = loadInstallationSettings(folder);
    EXPECT_EQ(s.updateServer, kDefaultUpdateServer);
    EXPECT_EQ(s.feedback.mailHost, "mail.test");

    // JSON that is valid but not an object counts the same as text that does not parse. The
    // previous load left mail.test in s, so an empty mail host shows that a load starts from the
    // defaults.
    for (const char* broken : {"[1]", "not json", "", "null"}) {
        test::writeFile(folder + "installation.json", broken);
        s = loadInstallationSettings(folder);
        EXPECT_EQ(s.updateServer, kDefaultUpdateServer) << broken;
        EXPECT_TRUE(s.feedback.mailHost.empty()) << broken;
    }

    // A link is not followed.
    ::unlink((folder + "installation.json").c_str());
    test::writeFile(folder + "elsewhere.json", R"({"mailHost":"mail.test"})");
    // An ASSERT, because without the link the folder would just lack the file and the check below
    // would pass untested. The target is valid, so an empty mail host means the link was refused.
    ASSERT_EQ(::symlink((folder + "elsewhere.json").c_str(), (folder + "installation.json").c_str()), 0);
    EXPECT_TRUE(loadInstallationSettings(folder).feedback.mailHost.empty());
}

}  // namespace
}  // namespace lumastra
