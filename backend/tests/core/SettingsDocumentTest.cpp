#include "core/SettingsDocument.h"

#include "fakes/TestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace lumastra {
namespace {

using test::TempDir;
using test::writeFile;

// A JSON text in one canonical form (keys sorted, no blanks), so documents compare as JSON.
std::string canonical(const std::string& json) {
    Poco::JSON::Parser parser;
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(parser.parse(json), out);
    return out.str();
}

class SettingsDocumentTest : public ::testing::Test {
protected:
    SettingsDocumentTest() {
        writeFile(dir.file("machine-id"), "0123456789abcdef0123456789abcdef\n");
        writeFile(dir.file("other-machine-id"), "fedcba9876543210fedcba9876543210\n");
    }

    SettingsReading read(const std::string& text, SettingsReading::Mode mode,
                         const Settings& current = factorySettings()) const {
        return readSettingsDocument(text, current, mode, secrets);
    }

    TempDir dir;
    DataProtection secrets{dir.path(), dir.file("machine-id")};
};

TEST_F(SettingsDocumentTest, EmptyUpdateChangesOnlyWhatTheWideFixUpSets) {
    for (auto mode : {SettingsReading::Lenient, SettingsReading::Strict}) {
        auto r = read("{}", mode);
        ASSERT_TRUE(r.applied()) << r.refusal;
        EXPECT_TRUE(r.messages.empty());
        Settings expected = factorySettings();
        expected.director.wideCameraId = "wide";
        EXPECT_EQ(canonical(writeSettingsDocument(*r.settings, secrets).text),
                  canonical(writeSettingsDocument(expected, secrets).text));
    }
}

TEST_F(SettingsDocumentTest, WrittenDocumentReadsBackToTheSameRecords) {
    Settings s = factorySettings();
    s.director.wideCameraId = "wide";
    s.uiLocale = "de";
    s.osc.targets = {"127.0.0.1:9000"};
    s.remoteAllow = {"10.0.0.*"};
    s.switcher.obsPassword = "obs pw";
    s.dhd.token = "dhd token";
    auto first = writeSettingsDocument(s, secrets);
    EXPECT_TRUE(first.messages.empty());
    auto r = read(first.text, SettingsReading::Lenient, factorySettings());
    ASSERT_TRUE(r.applied()) << r.refusal;
    EXPECT_TRUE(r.messages.empty());
    EXPECT_EQ(r.settings->switcher.obsPassword, "obs pw");
    EXPECT_EQ(r.settings->dhd.token, "dhd token");
    // Apart from the protected members (sealed anew each time) the texts are equal.
    Settings noSecrets = *r.settings;
    noSecrets.switcher.obsPassword.clear();
    noSecrets.dhd.token.clear();
    Settings sNoSecrets = s;
    sNoSecrets.switcher.obsPassword.clear();
    sNoSecrets.dhd.token.clear();
    EXPECT_EQ(canonical(writeSettingsDocument(noSecrets, secrets).text),
              canonical(writeSettingsDocument(sNoSecrets, secrets).text));
}

}  // namespace
}  // namespace lumastra
