/*
 * Exercises how UI logins are kept in a sessions file, restored at start-up and recognised in
 * requests. The login state belongs to the process and not to an object, so a test that needs a
 * password sets it first and clears it afterwards. Calling initUiAuth() a second time plays a
 * restart: the list is loaded from disk again while the test still holds its tokens. The cookie
 * and local-request tests need no stored session, and the last test joins both sides by asking
 * whether a request may pass.
 */
#include "web/UiAuth.h"

#include "fakes/FakeHttpRequest.h"
#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

#include <Poco/Environment.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using test::FakeHttpRequest;
using test::lines;
using test::LogCapture;

class LoginSessionsTest : public ::testing::Test {
protected:
    // The path has to be set before the password, since setPassword() is given only the text. A
    // failed assertion here skips the test body, but TearDown() still runs.
    void SetUp() override {
        initUiAuth(passwordFile());
        ASSERT_TRUE(setPassword("Studio-Pass1"));
    }
    void TearDown() override { setPassword(""); }
    std::string passwordFile() const { return dir_.file("ui_password.dat"); }
    std::string sessionsFile() const { return dir_.file("ui_sessions.dat"); }
    bool sessionsFileExists() const { return Poco::File(sessionsFile()).exists(); }
    // The generation is read right before use; one from before a password change would yield an
    // empty token.
    std::string newSession() { return createSession(passwordGeneration()); }
    // A sessions file with the right header and tag, written by the service itself.
    std::string validHeader() {
        // The tag line depends on the password in force, so a real session is made just to get the
        // file written. The lines must be read before dropSession(), because dropping the last
        // session deletes the file.
        const std::string token = newSession();
        const auto written = lines(test::readFile(sessionsFile()));
        dropSession(token);
        return written.at(0) + "\n" + written.at(1) + "\n";
    }
    // Each test has its own fixture object and so its own directory, which still exists while
    // TearDown() clears the password.
    test::TempDir dir_;
};

TEST_F(LoginSessionsTest, SessionsAreStoredAsDigestsAndSurviveARestartButNotAPasswordChange) {
    const std::string a = newSession();
    const std::string b = newSession();
    ASSERT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_TRUE(sessionValid(a));
    EXPECT_TRUE(sessionValid(b));
    EXPECT_FALSE(sessionValid(""));
    // Right length and alphabet, but never issued.
    EXPECT_FALSE(sessionValid(std::string(64, '0')));

    const std::string file = test::readFile(sessionsFile());
    const auto written = lines(file);
    // Four lines: the format name, the password's tag, then one digest per session, oldest first.
    ASSERT_EQ(written.size(), 4u) << file;
    EXPECT_EQ(written[0], "lumastra-sessions-v1");
    EXPECT_EQ(written[1].size(), 64u);
    EXPECT_EQ(written[2], sha256Hex(a));
    EXPECT_EQ(written[3], sha256Hex(b));
    EXPECT_EQ(file.find(a), std::string::npos) << "the token itself is never stored";
    EXPECT_EQ(file.find('\r'), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(sessionsFile().c_str(), &st), 0);
    // The mask strips the file type bits from st_mode, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LogCapture log("UiAuth");
    // Plays the restart; the capture has to exist already to catch the line written during it.
    initUiAuth(passwordFile());
    EXPECT_TRUE(log.contains("2 UI login(s) restored from ui_sessions.dat")) << log.dump();
    EXPECT_TRUE(sessionValid(a));
    EXPECT_TRUE(sessionValid(b));

    // A new password, even the same text, ends every session and removes the file.
    ASSERT_TRUE(setPassword("Studio-Pass1"));
    EXPECT_FALSE(sessionValid(a));
    EXPECT_FALSE(sessionValid(b));
    EXPECT_FALSE(sessionsFileExists());
}

TEST_F(LoginSessionsTest, TheOldestOfMoreThan256SessionsGoes) {
    std::vector<std::string> tokens;
    // One more than the limit: the 257th session pushes out tokens[0] and nothing else, leaving 2
    // header lines and 256 digests in the file.
    for (int i = 0; i < 257; ++i)
        tokens.push_back(newSession());
    EXPECT_FALSE(sessionValid(tokens[0]));
    EXPECT_TRUE(sessionValid(tokens[1]));
    EXPECT_TRUE(sessionValid(tokens[256]));
    EXPECT_EQ(lines(test::readFile(sessionsFile())).size(), 2u + 256u);
}

TEST_F(LoginSessionsTest, CreateAndDropChangeTheFileOnlyWhenTheListChanges) {
    // A session for a check that began before a password change is not made.
    const int32_t before = passwordGeneration();
    ASSERT_TRUE(setPassword("Studio-Pass2"));
    // The generation moved on with setPassword(), so the result is an empty token and no file is
    // written.
    EXPECT_EQ(createSession(before), "");
    EXPECT_FALSE(sessionsFileExists());

    const std::string a = newSession();
    const std::string b = newSession();
    test::writeFile(sessionsFile(), "marker");  // shows whether the next steps rewrite the file
    dropSession("");
    dropSession(std::string(64, 'f'));
    EXPECT_EQ(test::readFile(sessionsFile()), "marker");

    // The file is rewritten from the list in memory, so the marker does not matter: b's digest
    // moves up to the first place after the two header lines.
    dropSession(a);
    EXPECT_FALSE(sessionValid(a));
    EXPECT_TRUE(sessionValid(b));
    EXPECT_EQ(lines(test::readFile(sessionsFile())).at(2), sha256Hex(b));
    dropSession(b);
    EXPECT_FALSE(sessionsFileExists()) << "the last session gone removes the file";
}

TEST_F(LoginSessionsTest, AStoredFileThatDoesNotFitIsDroppedOrLeftAlone) {
    // Stays valid for all cases, as each restart loads the same password file.
    const std::string header = validHeader();
    const std::string digest = sha256Hex("some token");
    struct Case {
        std::string name;
        std::string content;
        std::string log;  // the one line expected
        bool removed;
        size_t restored;
    };
    const std::string notOurs = "ui_sessions.dat is not from this password -- every login is dropped";
    std::string many = header;
    // Later lines count as newer. Of 300 digests the first 300 - 256 = 44 are left out, those of
    // "0" to "43".
    for (int i = 0; i < 300; ++i)
        many += sha256Hex(std::to_string(i)) + "\n";
    // A file with a wrong or incomplete header is removed, while one that is too large (2 << 20 is
    // 2097152 bytes, here behind a valid header) stays on disk unread. Of the five odd lines one
    // has 63 characters, one 65 and one ends in a "g" that is not hex. That leaves the CRLF line
    // and the upper-case copy, which count as 2 although they are the same digest.
    const Case cases[] = {
        {"empty", "", notOurs, true, 0},
        {"header only", "lumastra-sessions-v1\n", notOurs, true, 0},
        {"other kind", "lumastra-sessions-v2\n" + lines(header)[1] + "\n" + digest + "\n", notOurs, true, 0},
        {"tag of another password", "lumastra-sessions-v1\n" + sha256Hex("x") + "\n" + digest + "\n", notOurs,
         true, 0},
        {"huge", header + std::string(2 << 20, 'a'),
         "reading ui_sessions.dat failed: it is larger than 1048576 bytes", false, 0},
        {"odd lines skipped, CRLF accepted",
         header + digest + "\r\n" + digest.substr(1) + "\n" + digest + "0\n" + std::string(63, 'a') + "g\n" +
             Poco::toUpper(digest) + "\n",
         "2 UI login(s) restored from ui_sessions.dat", false, 2},
        {"300 lines keep the newest 256", many, "256 UI login(s) restored from ui_sessions.dat", false, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeFile(sessionsFile(), c.content);
        // A new capture per case, so that a line logged for an earlier case cannot satisfy this
        // one.
        LogCapture log("UiAuth");
        initUiAuth(passwordFile());
        EXPECT_TRUE(log.contains(c.log)) << log.dump();
        EXPECT_EQ(sessionsFileExists(), !c.removed);
        if (!c.removed) {
            // Holds for the 300 lines too: the cut to 256 happens in memory only.
            EXPECT_EQ(test::readFile(sessionsFile()), c.content) << "never rewritten at start-up";
        }
        if (c.restored == 256) {
            EXPECT_FALSE(sessionValid("43"));  // digests of "0".."43" were the oldest
            EXPECT_TRUE(sessionValid("44"));
            EXPECT_TRUE(sessionValid("299"));
        }
        if (c.restored == 2) {
            EXPECT_TRUE(sessionValid("some token"));
        }
        if (c.restored == 0) {
            EXPECT_FALSE(sessionValid("some token"));
        }
    }
}

TEST_F(LoginSessionsTest, ALinkInPlaceOfTheSessionsFileIsNotFollowed) {
    const std::string token = newSession();
    const std::string target = dir_.file("elsewhere.dat");
    // The moved file keeps its valid content, so only the link can be the reason for refusing it.
    // The token was live in memory until the restart, which shows that a failed read leaves no old
    // logins behind.
    Poco::File(sessionsFile()).renameTo(target);
    ASSERT_EQ(::symlink(target.c_str(), sessionsFile().c_str()), 0);
    LogCapture log("UiAuth");
    initUiAuth(passwordFile());
    EXPECT_TRUE(log.contains("reading ui_sessions.dat failed: it is a symbolic link")) << log.dump();
    EXPECT_FALSE(sessionValid(token));
}

TEST(LoginCookie, ReadsTheFirstSessionCookieOfEitherName) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string token;
    };
    // The current name wins even where the former one stands earlier in the header; the former
    // counts only when the current is absent. With two Cookie headers the first one decides.
    const Case cases[] = {
        {"none", {}, ""},
        {"current name", {{"Cookie", "a=1; lumastra_session=tok; b=2"}}, "tok"},
        {"both names", {{"Cookie", "lmsa_session=old; lumastra_session=new"}}, "new"},
        {"former name alone", {{"Cookie", "lmsa_session=old"}}, "old"},
        {"letter case of the name", {{"Cookie", "Lumastra_Session=tok"}}, "tok"},
        {"first of two", {{"Cookie", "lumastra_session=one"}, {"Cookie", "lumastra_session=two"}}, "one"},
        {"other cookies only", {{"Cookie", "session=x"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpRequest request("10.1.2.3:5000", c.headers);
        EXPECT_EQ(readSessionCookie(request), c.token);
    }
    // The age is passed through as given, in seconds: 34560000 is 400 days. Zero or a negative
    // number makes the browser drop the cookie at once.
    EXPECT_EQ(buildSessionCookie("abc", 34560000),
              "lumastra_session=abc; Path=/; HttpOnly; SameSite=Lax; Max-Age=34560000");
    EXPECT_EQ(buildSessionCookie("", 0), "lumastra_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
    EXPECT_EQ(buildSessionCookie("", -1), "lumastra_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=-1");
}

TEST(LoginLocal, OnlyALoopbackPeerWithALocalHostIsLocal) {
    const std::string name = Poco::toLower(Poco::Environment::nodeName());
    struct Case {
        std::string peer;
        std::string host;  // "<none>": no Host header
        bool local;
    };
    // Both halves must hold. The peer must be loopback, with an IPv4-mapped address judged by the
    // IPv4 address inside it, and the Host must be an address, empty, this computer's name or a
    // localhost name. Ports and letter case do not matter, and "localhost" counts only as the last
    // label with something before the dot, or alone.
    const Case cases[] = {
        {"127.0.0.1:5000", "localhost", true},
        {"127.0.0.1:5000", "localhost:9161", true},
        {"127.0.0.1:5000", "LOCALHOST", true},
        {"127.0.0.1:5000", "studio.localhost", true},
        {"127.0.0.1:5000", "192.168.1.20:9161", true},
        {"127.0.0.1:5000", "[::1]:9161", true},
        {"127.0.0.1:5000", "", true},
        {"127.0.0.1:5000", name, true},
        {"127.0.0.1:5000", name + ".local", true},
        {"127.0.0.1:5000", "studio.example", false},
        {"127.0.0.1:5000", "localhost.example", false},
        {"127.0.0.1:5000", ".localhost", false},
        {"127.9.8.7:5000", "localhost", true},
        {"[::1]:5000", "localhost", true},
        {"[::ffff:127.0.0.1]:5000", "localhost", true},
        {"10.1.2.3:5000", "localhost", false},
        {"[::ffff:10.1.2.3]:5000", "127.0.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer + " Host " + c.host);
        FakeHttpRequest request(c.peer, {{"Host", c.host}});
        EXPECT_EQ(isLocalRequest(request), c.local);
    }
}

TEST(LoginLocal, RequestsWithoutHostAreNotLocalAndWarnOncePer10Seconds) {
    initUiAuth("");  // a fresh start: its warning window is open
    LogCapture log("UiAuth");
    FakeHttpRequest noHost("127.0.0.1:5000");
    // Uses up the open window with the one expected warning. A missing Host is refused, unlike an
    // empty one.
    EXPECT_FALSE(isLocalRequest(noHost));
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"clientAddress() failed: Not found: Host"});

    // What the login gate asks of each such request, 10,000 times over: the window holds them
    // all unless the run itself takes longer than a window.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) {
        EXPECT_FALSE(isAuthorised(noHost));
        EXPECT_TRUE(needsPassword(noHost));
    }
    // Whole windows only: a run of 3 s gives 0 and allows 1 warning in total, a run of 12 s gives
    // 1 and allows 2.
    const auto windows = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(10);
    const auto warnings = log.texts(Poco::Message::PRIO_WARNING).size();
    EXPECT_LE(warnings, 1u + static_cast<std::size_t>(windows)) << log.dump();
}

TEST_F(LoginSessionsTest, AuthorisedMeansLocalOrAValidSessionWhileAPasswordIsSet) {
    const std::string token = newSession();
    const std::string cookie = "lumastra_session=" + token;
    FakeHttpRequest local("127.0.0.1:5000", {{"Host", "localhost"}});
    FakeHttpRequest remote("10.1.2.3:5000", {{"Host", "studio.example"}});
    FakeHttpRequest withCookie("10.1.2.3:5000", {{"Host", "studio.example"}, {"Cookie", cookie}});
    EXPECT_TRUE(isAuthorised(local));
    EXPECT_FALSE(isAuthorised(remote));
    EXPECT_TRUE(isAuthorised(withCookie));
    // False although the request is refused: a password exists, so logging in is the way forward.
    EXPECT_FALSE(needsPassword(remote));

    // Clearing the password ends the sessions but does not open the UI to other computers: the
    // remote request now needs a password to be set first, and its old cookie no longer helps.
    ASSERT_TRUE(setPassword(""));
    EXPECT_TRUE(isAuthorised(local));
    EXPECT_FALSE(needsPassword(local));
    EXPECT_TRUE(needsPassword(remote));
    EXPECT_FALSE(isAuthorised(withCookie));
}

}  // namespace
}  // namespace lumastra
