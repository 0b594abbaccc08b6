/*
 * Seals text, opens it again and checks what a sealed value is bound to: the key file in the
 * folder, the machine id and the member name. Many steps build a new DataProtection over the same
 * folder, so what they share is what lies on disk. Sealing may create secret.key, but opening must
 * not, and a failure comes back as an empty value, with the reason in error.
 */
#include "platform/DataProtection.h"

#include "fakes/ChildProcess.h"
#include "fakes/TestSupport.h"

#include <gtest/gtest.h>

#include <Poco/File.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

class DataProtectionTest : public ::testing::Test {
protected:
    // Each test starts with a usable machine id and no secret.key, so the first successful protect
    // has to create the key unless the test puts one there.
    void SetUp() override { writeFile(dir.file("machine-id"), "0123456789abcdef0123456789abcdef\n"); }

    // Another file name changes the machine id while the folder, and with it the key file, stays
    // the same.
    DataProtection make(const std::string& machineIdFile = "machine-id") const {
        return DataProtection(dir.path(), dir.file(machineIdFile));
    }

    TempDir dir;
};

TEST_F(DataProtectionTest, RoundTripCreatesAPrivateKeyFile) {
    auto dp = make();
    for (std::string plain : {std::string("s3cret"), std::string(), std::string(1000, 'x')}) {
        auto sealed = dp.protect(plain, "switcher.obsPassword");
        ASSERT_TRUE(sealed.value) << sealed.error;
        EXPECT_TRUE(DataProtection::isProtected(*sealed.value));
        // An empty string is found at position 0 of any text, so this search would fail for the
        // empty case.
        if (!plain.empty()) {
            EXPECT_EQ(sealed.value->find(plain), std::string::npos);
        }
        // Opened by a new object, so the key must come from the file and not from something dp
        // remembers.
        auto opened = make().unprotect(*sealed.value, "switcher.obsPassword");
        ASSERT_TRUE(opened.value) << opened.error;
        EXPECT_EQ(*opened.value, plain);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("secret.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the bare 32 bytes of the key, with no header or line end.
    EXPECT_EQ(st.st_size, 32);
}

TEST_F(DataProtectionTest, SameValueSealsDifferentlyEachTime) {
    auto dp = make();
    auto a = dp.protect("pw", "dhd.token");
    auto b = dp.protect("pw", "dhd.token");
    ASSERT_TRUE(a.value && b.value);
    // Equal secrets must not be recognisable by comparing their stored texts, even under the same
    // key and member name.
    EXPECT_NE(*a.value, *b.value);
}

TEST_F(DataProtectionTest, CannotBeOpenedElsewhereOrChanged) {
    auto sealed = make().protect("pw", "switcher.obsPassword");
    ASSERT_TRUE(sealed.value);
    const std::string good = *sealed.value;

    writeFile(dir.file("other-id"), "fedcba9876543210fedcba9876543210\n");
    std::string flipped = good;
    // Swaps one character behind the marker for another base64 letter: 'A' becomes 'B', anything
    // else becomes 'A'. The text thus always differs but can still be decoded, so the change
    // itself has to be noticed.
    flipped[DataProtection::kMarker.size() + 20] =
        flipped[DataProtection::kMarker.size() + 20] == 'A' ? 'B' : 'A';

    // Each row departs from the working combination in one respect, so a row that opens points to
    // the one binding or check that did not hold.
    struct Case {
        const char* what;
        DataProtection dp;
        std::string stored;
        std::string member;
    } cases[] = {
        {"another computer", make("other-id"), good, "switcher.obsPassword"},
        {"another member", make(), good, "dhd.token"},
        {"changed text", make(), flipped, "switcher.obsPassword"},
        {"cut short", make(), good.substr(0, DataProtection::kMarker.size() + 8), "switcher.obsPassword"},
        {"not base64", make(), std::string(DataProtection::kMarker) + "!!!!", "switcher.obsPassword"},
        {"no machine id", make("missing-id"), good, "switcher.obsPassword"},
    };
    for (auto& c : cases) {
        auto opened = c.dp.unprotect(c.stored, c.member);
        EXPECT_FALSE(opened.value) << c.what;
        EXPECT_FALSE(opened.error.empty()) << c.what;
        // The error may be shown or logged, so it must not contain the secret.
        EXPECT_EQ(opened.error.find("pw"), std::string::npos) << c.what;
    }
}

TEST_F(DataProtectionTest, LostKeyFileIsNotReplacedByReading) {
    auto sealed = make().protect("pw", "dhd.token");
    ASSERT_TRUE(sealed.value);
    // Without its key the sealed value is lost. A new key made while reading could not open it and
    // would hide the loss.
    ASSERT_EQ(::unlink(dir.file("secret.key").c_str()), 0);
    auto opened = make().unprotect(*sealed.value, "dhd.token");
    EXPECT_FALSE(opened.value);
    struct stat st {};
    EXPECT_NE(::stat(dir.file("secret.key").c_str(), &st), 0) << "reading must not create a key";
}

TEST_F(DataProtectionTest, DamagedKeyFileIsReportedAndKept) {
    // Five bytes instead of 32. Replacing the file would make values sealed under the former key
    // unreadable for good, so protect has to fail and leave it alone.
    writeFile(dir.file("secret.key"), "short");
    auto sealed = make().protect("pw", "dhd.token");
    EXPECT_FALSE(sealed.value);
    EXPECT_NE(sealed.error.find("damaged"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("secret.key")), "short");
}

TEST_F(DataProtectionTest, KeyNameHeldByAPipeOrFolderFailsAtOnce) {
    // Nothing may wait for a writer that never comes: sealing and opening are part of loading and
    // saving the settings.
    const auto sealed = make().protect("pw", "dhd.token");
    ASSERT_TRUE(sealed.value);
    ASSERT_EQ(::unlink(dir.file("secret.key").c_str()), 0);
    const auto makers = {
        +[](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
        +[](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; },
    };
    for (const auto makeThing : makers) {
        TempDir place;
        // The same machine id as in SetUp, so the stored text is not refused as coming from
        // another computer.
        writeFile(place.file("machine-id"), "0123456789abcdef0123456789abcdef\n");
        ASSERT_TRUE(makeThing(place.file("secret.key")));
        const DataProtection dp(place.path(), place.file("machine-id"));
        const std::string stored = *sealed.value;
        const auto status = test::runInChild([&] {
            ::alarm(20);  // a blocked open ends the child instead of the test run
            // The exit codes tell the parent which call wrongly gave a value; a call that hangs
            // shows up as a signal instead.
            if (dp.protect("pw", "dhd.token").value) return 2;
            if (dp.unprotect(stored, "dhd.token").value) return 3;
            return 0;
        });
        EXPECT_TRUE(status.exited) << "ended by signal " << status.signal;
        EXPECT_EQ(status.exitCode, 0);
        struct stat st {};
        // lstat examines the entry itself and does not open it, so the pipe cannot block the test
        // here.
        ASSERT_EQ(::lstat(place.file("secret.key").c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "the thing in the key's place was replaced";
    }
}

TEST_F(DataProtectionTest, MissingFolderOrMachineIdFails) {
    DataProtection noFolder(dir.file("missing/folder"), dir.file("machine-id"));
    EXPECT_FALSE(noFolder.protect("pw", "dhd.token").value);
    // A file of blanks and a line end counts as no machine id, just like a missing file.
    writeFile(dir.file("blank-id"), " \n");
    EXPECT_FALSE(make("blank-id").protect("pw", "dhd.token").value);
    EXPECT_FALSE(make("missing-id").protect("pw", "dhd.token").value);
}

TEST_F(DataProtectionTest, AnExistingKeyFileIsUsed) {
    // Another process created the key first: its key is read, not replaced.
    const std::string theirs(32, '\x5a');
    writeFile(dir.file("secret.key"), theirs);
    auto sealed = make().protect("pw", "dhd.token");
    ASSERT_TRUE(sealed.value);
    EXPECT_EQ(readFile(dir.file("secret.key")), theirs);
}

TEST_F(DataProtectionTest, RacingCreatorsAgreeOnOneKey) {
    constexpr int kThreads = 8;
    // Sized before the threads start and not resized later, so each thread can write its own
    // element without a lock.
    std::vector<std::string> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i] { sealed[i] = make().protect("pw" + std::to_string(i), "dhd.token").value.value_or(""); });
    // The results may be read only after the joins.
    for (auto& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        // A thread that sealed with a key of its own, instead of the one that ended up on disk,
        // would have produced a value that fails here.
        auto opened = make().unprotect(sealed[i], "dhd.token");
        ASSERT_TRUE(opened.value) << i << ": " << opened.error;
        EXPECT_EQ(*opened.value, "pw" + std::to_string(i));
    }
    // No temporary files are left behind.
    std::set<std::string> expected{"machine-id", "secret.key"};
    std::vector<std::string> names;
    Poco::File(dir.path()).list(names);
    // Compared as sets because the order of a folder listing is not defined.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
}

}  // namespace
}  // namespace lumastra
