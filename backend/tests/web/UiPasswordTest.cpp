/*
 * Checks UI password handling from the outside: digest functions against fixed outputs, parsing
 * and policy as pure functions, then the stateful part through a temporary file. The password, its
 * generation counter and the last accepted password are process-wide, so a test first points the
 * module at its own path with initUiAuth and then calls setPassword, checkPassword or
 * recheckRememberedPassword. Log output is part of the contract: LogCapture collects what the
 * "UiAuth" logger writes, both to find expected messages and to prove secrets absent. The last
 * test watches thread priorities in /proc, so it needs Linux.
 */
#include "web/UiAuth.h"

#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"
#include "platform/LowPriorityThread.h"

#include <Poco/File.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>

namespace lumastra {
namespace {

using test::LogCapture;

// A record for "Studio-Pass1" at 1000 rounds; the hash was computed with Python's hashlib
// (pbkdf2_hmac("sha256", b"Studio-Pass1", b"0123456789abcdef0123456789abcdef", 1000, 32)).
const std::string kRecord1000 =
    "pbkdf2$1000$0123456789abcdef0123456789abcdef$"
    "30132a7bfd170aa549aa539b7f21e7367808a958877c9d53086f08c804bf9fd3";

// Every test starts from its own settings folder; a password change at the end makes whatever
// the process remembered of an accepted password unusable for the next test.
class UiPasswordTest : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed, so the folder still exists when clearing the password removes
    // the file in it.
    void TearDown() override { setPassword(""); }
    // Only names the path. Nothing exists there until a test or setPassword writes it, which the
    // cases without a file rely on.
    std::string passwordFile() const { return dir_.file("ui_password.dat"); }
    test::TempDir dir_;
};

// The expected values come from outside the code, so an error in it cannot hide in both sides of a
// comparison. One round covers a derivation with no chaining, the larger counts cover the loop.
// Each result is 64 hex digits, 32 bytes, which is a single SHA-256 output block.
TEST(UiAuthDigests, MatchPublishedVectors) {
    // PBKDF2-HMAC-SHA256 (RFC 7914 section 11 and the widely used "password"/"salt" set, first 32
    // bytes), HMAC-SHA256 (RFC 4231 cases 1, 2 and 6), SHA-256 (FIPS 180-2 "abc" and the empty text).
    EXPECT_EQ(pbkdf2Hex("passwd", "salt", 1),
              "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    EXPECT_EQ(pbkdf2Hex("Password", "NaCl", 80000),
              "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    EXPECT_EQ(pbkdf2Hex("password", "salt", 4096),
              "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
    EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // A key of 131 bytes exceeds SHA-256's 64-byte block, so HMAC must hash it first; the 20-byte
    // and 4-byte keys above are padded instead.
    EXPECT_EQ(
        hmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(UiAuthDigests, RandomHexIsAVersion4UuidWithoutDashes) {
    // The groups add up to 12 + 1 + 3 + 1 + 15 = 32 digits. The 13th is the version, fixed at 4,
    // and the 17th holds the variant bits, so it can only be 8, 9, a or b.
    const std::regex form("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
    const std::string a = randomHex();
    const std::string b = randomHex();
    EXPECT_TRUE(std::regex_match(a, form)) << a;
    EXPECT_TRUE(std::regex_match(b, form)) << b;
    EXPECT_NE(a, b);
}

TEST(UiAuthDigests, ConstantTimeEqualsNeedsSameLengthAndBytes) {
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    // The explicit length 3 keeps the NUL and the byte after it. Built from the bare literals,
    // both strings would end at "a" and compare equal, and a comparison that stops at a NUL would
    // go unnoticed.
    EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(UiAuthRecord, ParsesTheFourFields) {
    struct Case {
        std::string line;
        bool ok;
        int iterations;
    };
    // The count must be a positive int: 2147483648 is one above the largest 32-bit value and has
    // to be refused, not wrapped. The 0 in refused rows is a filler, since iterations is compared
    // only when ok is true.
    const Case cases[] = {
        {kRecord1000, true, 1000},
        {"pbkdf2$200000$salt$hash", true, 200000},
        {"pbkdf2$12abc$salt$hash", true, 12},  // characters after the digits are ignored
        {"pbkdf2$ 7$salt$hash", true, 7},
        {"pbkdf2$200000$salt$ha$sh", true, 200000},  // the hash is the rest of the line
        {"pbkdf2$0$salt$hash", false, 0},
        {"pbkdf2$-5$salt$hash", false, 0},
        {"pbkdf2$abc$salt$hash", false, 0},
        {"pbkdf2$2147483648$salt$hash", false, 0},
        {"pbkdf2$$salt$hash", false, 0},
        {"pbkdf2$1000$$hash", false, 0},
        {"pbkdf2$1000$salt$", false, 0},
        {"pbkdf2$1000$salt", false, 0},
        {"scrypt$1000$salt$hash", false, 0},
        {"pbkdf2", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto record = parsePasswordRecord(c.line);
        // ASSERT rather than EXPECT, because the next lines dereference the optional whenever ok
        // is true.
        ASSERT_EQ(record.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(record->iterations, c.iterations);
        }
    }
    // A line break ends the record: the hash is "h1", without the text of the second line.
    const auto record = parsePasswordRecord("pbkdf2$5$s$h1\nrest");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->salt, "s");
    EXPECT_EQ(record->hash, "h1");
}

TEST(UiAuthRecord, PolicyCountsBytesAndAsciiCapitals) {
    // Exactly eight bytes, the shortest length accepted; the next line is one byte below it.
    EXPECT_TRUE(meetsPasswordPolicy("abcdefgH"));
    EXPECT_FALSE(meetsPasswordPolicy("ABCDEFG"));   // 7 bytes
    EXPECT_FALSE(meetsPasswordPolicy("abcdefgh"));  // no capital
    EXPECT_FALSE(meetsPasswordPolicy("äöüäöüäö"));  // 16 bytes, no ASCII capital
    EXPECT_TRUE(meetsPasswordPolicy("äöüÄÖÜäZ"));   // Z is the capital
    EXPECT_FALSE(meetsPasswordPolicy("ÄÖÜ"));       // capitals outside ASCII do not count
}

TEST_F(UiPasswordTest, StartUpReadsTheFileAndNeverRewritesIt) {
    struct Case {
        std::string name;
        std::string content;  // absent file when "<none>"
        bool set;
        std::string warning;  // expected warning, empty: none
    };
    const std::string malformed = "ui_password.dat is malformed -- ignoring it, login stays disabled";
    const Case cases[] = {
        {"no file", "<none>", false, ""},
        {"record with CRLF", kRecord1000 + "\r\n", true, ""},
        {"record with blanks", kRecord1000 + " \t\n\n", true, ""},
        {"empty", "", false, ""},
        {"only line breaks and blanks", "\r\n \n\t", false, ""},
        {"other scheme", "sha1$1000$salt$hash", false, malformed},
        {"zero rounds", "pbkdf2$0$salt$hash", false, malformed},
        {"truncated", "pbkdf2$200000$0123456789abcdef", false, malformed},
        {"binary", std::string("\x00\x01\xff", 3), false, malformed},
        {"huge", std::string(5 << 20, 'x'), false,
         "reading password file failed: it is larger than 4096 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content != "<none>") test::writeFile(passwordFile(), c.content);
        // Created anew for each row, so the count of warnings below covers this start-up alone.
        LogCapture log("UiAuth");
        initUiAuth(passwordFile());
        EXPECT_EQ(passwordSet(), c.set);
        EXPECT_TRUE(
            log.contains(c.set ? "UI password is set -- remote access requires login (loopback stays exempt)"
                               : "No UI password set -- remote access is denied until set on localhost"))
            << log.dump();
        const auto warnings = log.texts(Poco::Message::PRIO_WARNING);
        if (c.warning.empty()) {
            EXPECT_TRUE(warnings.empty()) << log.dump();
        } else {
            // Must stop the test on a mismatch, since warnings[0] on an empty list would be
            // undefined behaviour.
            ASSERT_EQ(warnings.size(), 1u) << log.dump();
            EXPECT_EQ(warnings[0], c.warning);
        }
        if (c.content != "<none>") {
            // Compares byte for byte, so even trimming the trailing CRLF or blanks on disk would
            // show up.
            EXPECT_EQ(test::readFile(passwordFile()), c.content) << "the file must stay as it was";
            Poco::File(passwordFile()).remove();
        }
    }
}

TEST_F(UiPasswordTest, ALinkOrAFolderInPlaceOfTheFileIsRefused) {
    const std::string target = dir_.file("elsewhere.dat");
    // The target holds a valid record, so a refusal can only be due to the link and not to the
    // content.
    test::writeFile(target, kRecord1000);
    ASSERT_EQ(::symlink(target.c_str(), passwordFile().c_str()), 0);
    {
        // The inner block ends this capture before the folder case starts its own.
        LogCapture log("UiAuth");
        initUiAuth(passwordFile());
        EXPECT_FALSE(passwordSet());
        EXPECT_TRUE(log.contains("reading password file failed: it is a symbolic link")) << log.dump();
    }
    Poco::File(passwordFile()).remove();
    Poco::File(passwordFile()).createDirectory();
    LogCapture log("UiAuth");
    initUiAuth(passwordFile());
    EXPECT_FALSE(passwordSet());
    EXPECT_TRUE(log.contains("reading password file failed: it is not a plain file")) << log.dump();
}

TEST_F(UiPasswordTest, ARecordOfOtherRoundsIsCheckedWithThemAndReplacedAt200000) {
    test::writeFile(passwordFile(), kRecord1000);
    initUiAuth(passwordFile());
    // The check has to use the 1000 rounds stored in the record; deriving with 200000 would give a
    // different hash and reject the right password.
    EXPECT_TRUE(checkPassword("Studio-Pass1"));
    EXPECT_FALSE(checkPassword("studio-pass1"));
    EXPECT_FALSE(checkPassword(""));

    ASSERT_TRUE(setPassword("Studio-Pass1"));
    const std::string written = test::readFile(passwordFile());
    // regex_match covers the whole content, so a trailing line break or any other extra byte in
    // the written file would fail here.
    EXPECT_TRUE(std::regex_match(written, std::regex("pbkdf2\\$200000\\$[0-9a-f]{32}\\$[0-9a-f]{64}")))
        << written;
    struct stat st {};
    ASSERT_EQ(::stat(passwordFile().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The hash is PBKDF2 of the password with the salt text's bytes.
    const auto record = parsePasswordRecord(written);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->hash, pbkdf2Hex("Studio-Pass1", record->salt, 200000));
}

TEST_F(UiPasswordTest, SetCheckRecheckAndAChangeForgetsTheRememberedPassword) {
    initUiAuth(passwordFile());
    EXPECT_FALSE(passwordSet());
    EXPECT_FALSE(checkPassword("")) << "no password set: nothing matches";

    LogCapture log("UiAuth");
    // The counter belongs to the process and keeps its value across tests, so only the difference
    // is compared.
    const int32_t before = passwordGeneration();
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    EXPECT_EQ(passwordGeneration(), before + 1);
    EXPECT_TRUE(passwordSet());
    EXPECT_TRUE(log.contains("UI password set -- remote access now requires login"));

    // The recheck only compares with a password that a full check has accepted. Setting a password
    // does not count as accepting it, so checkPassword has to succeed first.
    EXPECT_FALSE(recheckRememberedPassword("Studio-Pass1")) << "not accepted by a full check yet";
    EXPECT_TRUE(checkPassword("Studio-Pass1"));
    EXPECT_TRUE(checkPassword("Studio-Pass1"));
    EXPECT_TRUE(recheckRememberedPassword("Studio-Pass1"));
    EXPECT_FALSE(recheckRememberedPassword("Studio-Pass2"));
    EXPECT_FALSE(recheckRememberedPassword(""));

    // The same text again is still a change.
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    // Forgetting depends on the change itself and not on whether the text differs, so a full check
    // is needed again.
    EXPECT_FALSE(recheckRememberedPassword("Studio-Pass1"));

    // After a restart the file's password holds.
    initUiAuth(passwordFile());
    EXPECT_TRUE(passwordSet());
    EXPECT_TRUE(checkPassword("Studio-Pass1"));

    // Clearing removes the file; clearing again without a file is still a change that succeeds.
    ASSERT_TRUE(setPassword(""));
    EXPECT_FALSE(Poco::File(passwordFile()).exists());
    const int32_t cleared = passwordGeneration();
    // Emptied so that the "cleared" message found below must come from the second clearing and not
    // from the first.
    log.clear();
    EXPECT_TRUE(setPassword(""));
    EXPECT_EQ(passwordGeneration(), cleared + 1);
    EXPECT_TRUE(log.contains("UI password cleared -- login disabled"));
}

TEST_F(UiPasswordTest, AFailedWriteKeepsTheNewPasswordInMemoryOnly) {
    test::writeFile(passwordFile(), kRecord1000);
    // A password file in a folder that does not exist cannot be written, not even by root.
    const std::string unwritable = dir_.file("missing/ui_password.dat");
    initUiAuth(unwritable);
    LogCapture log("UiAuth");
    // False reports the failed write only; the new password is in force all the same, as the
    // checks below show.
    EXPECT_FALSE(setPassword("Other-Pass9"));
    // The path in the message ends in .tmp because the record is first written to a temporary file
    // next to the target.
    EXPECT_TRUE(log.contains("persisting password failed: cannot open " + unwritable + ".tmp")) << log.dump();
    EXPECT_TRUE(passwordSet());
    EXPECT_TRUE(checkPassword("Other-Pass9"));
}

TEST_F(UiPasswordTest, NoSecretReachesTheLog) {
    LogCapture log("UiAuth");
    initUiAuth(passwordFile());
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    EXPECT_TRUE(checkPassword("Studio-Pass1"));
    EXPECT_FALSE(checkPassword("Guess-Word7"));
    const std::string token = createSession(passwordGeneration());
    ASSERT_FALSE(token.empty());
    // A second start-up inside the same capture, so that messages written while reading an
    // existing record are searched too.
    initUiAuth(passwordFile());
    const std::string record = test::readFile(passwordFile());
    const auto parsed = parsePasswordRecord(record);
    ASSERT_TRUE(parsed);
    const std::string all = log.dump();
    // Without this, an empty capture would pass the search below without proving anything.
    EXPECT_FALSE(all.empty());
    // Long values are searched by their first 16 characters, so a log line that shows only a
    // shortened hash or token is caught as well.
    for (const std::string& secret :
         {std::string("Studio-Pass1"), std::string("Guess-Word7"), parsed->salt, parsed->hash.substr(0, 16),
          token.substr(0, 16), sha256Hex(token).substr(0, 16)})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
}

// The highest nice value among this process's threads (field 19 of each thread's stat line, which
// counts from after the name's closing parenthesis).
int highestThreadNice() {
    // The lowest nice value there is, so any thread that can be read replaces it.
    int highest = -20;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        // A thread can end between the listing and the read, which leaves no line; it is skipped.
        // The last parenthesis is searched because a thread name may itself contain one.
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string field;
        // Counting starts at 3 because the text after the name begins with the state, field 3: "12
        // (a b) S 1 ..." is cut to "S 1 ...". Field 19 is therefore the 17th word read.
        for (int i = 3; i <= 19 && fields >> field; ++i) {
            if (i == 19) highest = std::max(highest, std::stoi(field));
        }
    }
    return highest;
}

// The derivation is what four clients can keep running at once: it must not run at the priority
// of the threads that answer requests, which must keep theirs.
TEST_F(UiPasswordTest, TheSlowCheckRunsBelowTheCallersPriority) {
    const int callerNice = ::getpriority(PRIO_PROCESS, 0);
    // Nice values stop at 19. From a higher start the lowered thread would be capped there, and
    // the exact value looked for below could not appear.
    if (callerNice > 19 - kLowPriorityNice) GTEST_SKIP() << "this process runs at nice " << callerNice;
    initUiAuth(passwordFile());
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    // The baseline: a thread already at the low priority, such as one left from setPassword, would
    // make the sighting below meaningless.
    ASSERT_LT(highestThreadNice(), callerNice + kLowPriorityNice) << "a thread runs at low priority already";

    // Looked at while checks run; a few checks in a row in case the looking thread is held up.
    bool seen = false;
    for (int attempt = 0; attempt < 5 && !seen; ++attempt) {
        // A wrong password cannot match a remembered one, so every attempt runs the full
        // derivation. It runs on its own thread so that this one is free to look.
        auto check = std::async(std::launch::async, [] { return checkPassword("Guess-Word7"); });
        // Looks about once per millisecond until the check is done; once a low-priority thread was
        // seen, /proc is no longer read.
        while (check.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            seen = seen || highestThreadNice() == callerNice + kLowPriorityNice;
        EXPECT_FALSE(check.get());
    }
    EXPECT_TRUE(seen) << "no thread ran at nice " << callerNice + kLowPriorityNice << " during the checks";
    EXPECT_TRUE(checkPassword("Studio-Pass1"));
    // The check one line up ran on this very thread, so a derivation that lowered its caller's
    // priority and left it there would show here.
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), callerNice);
}

}  // namespace
}  // namespace lumastra
