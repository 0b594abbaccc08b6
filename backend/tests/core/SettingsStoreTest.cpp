/*
 * Runs a settings store against real files in temporary folders and checks three things after each
 * step: the values in memory, the lines logged and the bytes and names on disk. The fixture
 * supplies the folders, a log capture and a clock moved by hand. Several stores opened on one path
 * meet only through the file, so a second store plays the part of a restart. Where log lines are
 * compared as a whole list, the log has to be cleared after any earlier step that wrote to it.
 * Steps that would spoil the test process itself, such as changing user or working directory or
 * being killed, run in a child process that reports by its exit code.
 */
#include "core/SettingsStore.h"

#include "fakes/ChildProcess.h"
#include "fakes/FileSaves.h"
#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace lumastra {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// The lookup result is dereferenced unchecked, so the switch must stay in the table under this
// name. It is on by default, and the tests count on that: setting it to false on a fresh store is
// a change, setting it to true is not.
const UiSwitchDef& showConfiguration() {
    return *findUiSwitch("show_configuration");
}

// Names alone, without the folder and without descending into subfolders. Comparing the whole set
// is what exposes a leftover temporary file, an unwanted copy or a key file, since any extra name
// breaks the equality.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        names.insert(it.name());
    return names;
}

// The document with its protected secrets blanked out: their sealed form differs on every writing.
std::string withoutSealedSecrets(const std::string& document) {
    // The marker goes into the pattern unescaped, so regular expression characters in it would act
    // as such. The match runs from the opening quote to the next quote, which means that a value
    // not starting with the marker stays visible and still takes part in the comparison.
    static const std::regex sealed("\"" + std::string(DataProtection::kMarker) + "[^\"]*\"");
    return std::regex_replace(document, sealed, "\"<sealed>\"");
}

// Sets an environment variable for one scope and puts the old value back afterwards.
class EnvGuard {
public:
    // A null value unsets the variable for the scope. The old value is copied into a string before
    // the change, because the pointer from getenv may no longer be valid after setenv. tzset makes
    // the C library take up a changed TZ at once.
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
        ::tzset();
    }
    // Restoring follows the same two ways: a variable that did not exist before is removed again,
    // not left behind as an empty one. The second tzset brings back the old time zone for the
    // tests that follow.
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
        ::tzset();
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; the callers pass string
    // literals.
    const char* name_;
    // No value means that the variable was not set, which is different from being set to an empty
    // string.
    std::optional<std::string> old_;
};

// An update that touches most groups, with a secret and a UI flag left alone.
const std::string kUpdate = R"({
  "httpPort": 9300,
  "uiLocale": "de",
  "director": {"pacing": "fast", "minShotDurationMs": 4000, "maxShotDurationMs": 30000},
  "switcher": {"obsHost": "127.0.0.1", "obsPort": 4456, "obsPassword": "obs secret"},
  "dhd": {"enabled": false, "host": "127.0.0.1", "token": "dhd token"},
  "channels": [
    {"id": "wide", "name": "Studio Wide", "targetScene": "Wide"},
    {"id": "host", "name": "Host", "dhdFaderId": 1, "targetScene": "Host"},
    {"id": "guest", "name": "Guest", "dhdSourceId": 7, "targetScene": "Guest"}
  ],
  "osc": {"enabled": true, "port": 9400, "targets": ["127.0.0.1:9500"]},
  "remote": {"allow": ["127.0.0.1"]}
})";

// GoogleTest builds a new fixture for every test, so each one starts with an empty settings
// folder, an empty log and the clock at its starting value.
class SettingsStoreTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the folder for the machine id exists by then.
    // Stores made by makeStore read this file and not the id of the machine the tests run on.
    SettingsStoreTest() { writeFile(machineId(), "0123456789abcdef0123456789abcdef\n"); }

    std::string machineId() const { return ids.file("machine-id"); }
    std::string path() const { return dir.file("settings.json"); }
    // An empty argument means the fixture's own settings path. The store gets a callback that
    // captures the fixture, so it must not outlive the test.
    std::unique_ptr<SettingsStore> makeStore(const std::string& at = {}) {
        // The clock is read anew at each call, so moving it also affects stores that already
        // exist.
        return std::make_unique<SettingsStore>(at.empty() ? path() : at, machineId(), [this] { return now; });
    }
    // The clock of the stores' throttled lines: it moves only when a test moves it.
    SettingsStore::Clock::time_point now{std::chrono::hours(1)};
    // The lines of the given priority, in order.
    std::vector<std::string> logged(int priority) const {
        std::vector<std::string> texts;
        for (const auto& line : log.lines())
            if (line.priority == priority) texts.push_back(line.text);
        return texts;
    }

    TempDir dir;
    TempDir ids;  // the machine id lives apart, so that the settings folder holds only what the store makes
    test::LogCapture log{"SettingsStore"};
};

// A file that does not exist is not treated like an unusable one: load returns false in both
// cases, but here the fallback flag stays off and the director stays in auto instead of going to
// manual.
TEST_F(SettingsStoreTest, MissingFileKeepsFactorySettingsAndWritesNothing) {
    auto store = makeStore();
    EXPECT_FALSE(store->load());
    EXPECT_FALSE(store->factoryFallback());
    EXPECT_EQ(store->director().mode, "auto");
    EXPECT_EQ(store->httpPort(), 9161);
    EXPECT_TRUE(store->keptCopyPath().empty());
    EXPECT_EQ(logged(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Settings file does not exist yet: " + path() + " (using defaults)"});
    // A path given on purpose that is not there is named in full: most likely a typo.
    EXPECT_EQ(
        logged(Poco::Message::PRIO_WARNING),
        std::vector<std::string>{"Settings file " + path() +
                                 " does not exist -- running on the factory settings and their devices"});
    // Loading alone creates neither the settings file nor a key file beside it.
    EXPECT_TRUE(namesIn(dir.path()).empty());
}

// The values are chosen to differ from the factory ones, such as port 9300 against 9161 and mode
// manual against auto, so a load that silently kept the defaults would fail here.
TEST_F(SettingsStoreTest, SavedSettingsLoadBackTheSame) {
    auto first = makeStore();
    ASSERT_TRUE(first->applyUpdate(kUpdate)) << log.dump();
    first->setMode("manual");
    ASSERT_TRUE(first->save()) << log.dump();
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    // The mask covers the set-id and sticky bits too, so the mode must be exactly read and write
    // for the owner and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string saved = readFile(path());
    EXPECT_EQ(withoutSealedSecrets(saved), withoutSealedSecrets(first->toJsonText()));
    // The comparison above blanks out sealed values only, and both sides come from the same store,
    // so a secret written in the clear on both sides would pass it. Hence the direct search for
    // the two secrets.
    EXPECT_EQ(saved.find("obs secret"), std::string::npos) << "a secret was written in the clear";
    EXPECT_EQ(saved.find("dhd token"), std::string::npos) << "a secret was written in the clear";

    // The same bytes with a byte-order mark load alike.
    for (const std::string prefix : {"", "\xEF\xBB\xBF"}) {
        SCOPED_TRACE(prefix.empty() ? "plain" : "with BOM");
        // The second round overwrites the file with the same text behind the three bytes of the
        // mark, so both rounds share one set of expected values.
        writeFile(path(), prefix + saved);
        auto second = makeStore();
        ASSERT_TRUE(second->load()) << log.dump();
        EXPECT_FALSE(second->factoryFallback());
        EXPECT_EQ(withoutSealedSecrets(second->toJsonText()), withoutSealedSecrets(first->toJsonText()));
        EXPECT_EQ(second->httpPort(), 9300);
        EXPECT_EQ(second->director().mode, "manual");
        EXPECT_EQ(second->director().pacing, "fast");
        EXPECT_EQ(second->director().minShotDurationMs, 4000);
        // The secrets come back in plain form, which takes the key file that the first store's
        // save left in the same folder.
        EXPECT_EQ(second->switcher().obsPassword, "obs secret");
        EXPECT_EQ(second->dhd().token, "dhd token");
        ASSERT_EQ(second->perspectives().size(), 3u);
        // The third channel of the update is the guest with source 7, so this checks the order of
        // the list as well as the field.
        EXPECT_EQ(second->perspectives()[2].dhdSourceId, 7);
        EXPECT_EQ(second->osc().targets, std::vector<std::string>{"127.0.0.1:9500"});
        EXPECT_EQ(second->remoteAllow(), std::vector<std::string>{"127.0.0.1"});
    }
}

// An update is taken as a whole or not at all, and taking it does not write the file; that needs a
// separate save.
TEST_F(SettingsStoreTest, ApplyUpdateChangesMemoryOnlyAndRefusalChangesNothing) {
    auto store = makeStore();
    const std::string before = withoutSealedSecrets(store->toJsonText());
    // The port is valid and stands before the bad pacing word. If values were put in force one by
    // one as they are read, port 9999 would remain after the refusal and the comparison below
    // would show it.
    EXPECT_FALSE(store->applyUpdate(R"({"httpPort": 9999, "director": {"pacing": "slow"}})"));
    EXPECT_EQ(withoutSealedSecrets(store->toJsonText()), before);
    EXPECT_TRUE(log.contains("Settings refused: pacing \"slow\"", Poco::Message::PRIO_WARNING)) << log.dump();
    // Text that is not JSON is logged as an error, while well-formed JSON with an unacceptable
    // value gives a warning.
    EXPECT_FALSE(store->applyUpdate("not json"));
    EXPECT_TRUE(log.contains("JSON parse error in settings: ", Poco::Message::PRIO_ERROR)) << log.dump();
    EXPECT_EQ(withoutSealedSecrets(store->toJsonText()), before);

    EXPECT_TRUE(store->applyUpdate(R"({"httpPort": 9999})"));
    EXPECT_EQ(store->httpPort(), 9999);
    EXPECT_FALSE(Poco::File(path()).exists()) << "an update alone wrote the file";
}

// A browser that reads the settings sees the secrets only protected; posting them back with the
// device moved elsewhere must not hand them to the new address.
TEST_F(SettingsStoreTest, AStoredSecretStaysWithTheAddressItWasEnteredFor) {
    // Each case edits one group of the document and names the secrets that must be gone
    // afterwards. Both host and port count as the address, while a secret typed in the same update
    // belongs to the new address and stays.
    const struct {
        const char* what;
        const char* group;
        std::vector<std::pair<std::string, Poco::Dynamic::Var>> changes;  // empty var: member removed
        // Secrets in the form group.member, as the store reports them to its caller and in the
        // log.
        std::vector<std::string> cleared;
        // True where the whole update is turned down: port 70000 lies above 65535, the highest
        // port number. The host in the same update has moved, yet the token must survive because
        // nothing of the update takes effect.
        bool refused = false;
    } cases[] = {
        {"console host", "dhd", {{"host", "10.211.0.2"}}, {"dhd.token"}},
        {"console port", "dhd", {{"port", 8081}}, {"dhd.token"}},
        {"console moved, token left out", "dhd", {{"host", "10.211.0.2"}, {"token", {}}}, {"dhd.token"}},
        {"console moved with a token typed anew", "dhd", {{"host", "10.211.0.2"}, {"token", "new token"}}, {}},
        {"mixer host", "switcher", {{"obsHost", "10.211.0.2"}}, {"switcher.obsPassword"}},
        {"mixer port", "switcher", {{"obsPort", 4457}}, {"switcher.obsPassword"}},
        {"mixer moved with a password typed anew", "switcher", {{"obsPort", 4457}, {"obsPassword", "pw2"}}, {}},
        {"nothing moved", "dhd", {{"enabled", true}}, {}},
        {"moved, but the update is refused", "dhd", {{"host", "10.211.0.2"}, {"port", 70000}}, {}, true},
    };
    // A folder of its own gives each case a new settings file, so a secret cleared by one case
    // cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir folder;
        auto store = makeStore(folder.file("settings.json"));
        ASSERT_TRUE(store->applyUpdate(kUpdate)) << log.dump();
        const std::string beforeToken = store->dhd().token;
        const std::string beforePassword = store->switcher().obsPassword;
        // The document as the settings read hands it out, changed as the case says.
        auto document = Poco::JSON::Parser().parse(store->toJsonText()).extract<Poco::JSON::Object::Ptr>();
        // The returned pointer shares the nested object with the document, so edits made through
        // it appear when the document is turned back into text.
        auto group = document->getObject(c.group);
        for (const auto& [key, value] : c.changes) {
            // An empty Var stands for a member left out of the post, which is a different case
            // from a member sent as an empty string.
            if (value.isEmpty())
                group->remove(key);
            else
                group->set(key, value);
        }
        std::ostringstream text;
        document->stringify(text);
        // The checks for the word cleared below must see only the lines of the update under test.
        log.clear();

        // The list starts with a placeholder so that two outcomes can be told apart: a refused
        // update leaves it as it was, and an accepted one replaces it even when no secret was
        // cleared.
        std::vector<std::string> cleared{"untouched"};
        EXPECT_EQ(store->applyUpdate(text.str(), &cleared), !c.refused) << log.dump();
        if (c.refused) {
            EXPECT_EQ(cleared, std::vector<std::string>{"untouched"});
            EXPECT_EQ(store->dhd().token, beforeToken);
            EXPECT_FALSE(log.contains("cleared")) << log.dump();
            continue;
        }
        EXPECT_EQ(cleared, c.cleared);
        // No case clears more than one secret, so looking at the first entry is enough.
        const bool tokenCleared = !c.cleared.empty() && c.cleared[0] == "dhd.token";
        const bool passwordCleared = !c.cleared.empty() && c.cleared[0] == "switcher.obsPassword";
        // Works out the secrets to expect: the old ones unless the case typed a new one. For the
        // mixer moved to port 4457 with pw2, the password becomes pw2 and the token stays as it
        // was. A token that was left out counts as not typed.
        std::string typedToken = beforeToken, typedPassword = beforePassword;
        for (const auto& [key, value] : c.changes) {
            if (key == "token" && !value.isEmpty()) typedToken = value.toString();
            if (key == "obsPassword") typedPassword = value.toString();
        }
        // Both secrets are checked in every accepted case, so moving one device must not touch the
        // secret of the other.
        EXPECT_EQ(store->dhd().token, tokenCleared ? "" : typedToken);
        EXPECT_EQ(store->switcher().obsPassword, passwordCleared ? "" : typedPassword);
        for (const std::string& member : c.cleared)
            EXPECT_TRUE(log.contains("Secret " + member + " cleared: its device moved to ",
                                     Poco::Message::PRIO_WARNING))
                << log.dump();
        if (c.cleared.empty()) {
            EXPECT_FALSE(log.contains("cleared")) << log.dump();
        }
    }
}

// The protected text read before a move must not bring the cleared secret back afterwards: a
// protected form sets nothing, it only hands back the secret in force.
TEST_F(SettingsStoreTest, AProtectedSecretKeptFromBeforeAMoveDoesNotComeBack) {
    TempDir folder;
    auto store = makeStore(folder.file("settings.json"));
    ASSERT_TRUE(store->applyUpdate(kUpdate)) << log.dump();
    ASSERT_FALSE(store->dhd().token.empty());
    // Each call parses the store's current state into a new document, so editing one copy leaves
    // the others alone.
    auto read = [&] { return Poco::JSON::Parser().parse(store->toJsonText()).extract<Poco::JSON::Object::Ptr>(); };
    auto post = [&](const Poco::JSON::Object::Ptr& document) {
        std::ostringstream text;
        document->stringify(text);
        return store->applyUpdate(text.str());
    };
    const auto before = read();
    // The sealed text of the token as it stood while the console was still at its first address.
    // It is played back after the move.
    const std::string oldProtected = before->getObject("dhd")->getValue<std::string>("token");

    // The post carries the protected token together with a new host, as a browser would send it,
    // and this costs the token.
    auto moved = read();
    moved->getObject("dhd")->set("host", "10.211.0.2");
    ASSERT_TRUE(post(moved)) << log.dump();
    ASSERT_EQ(store->dhd().token, "");

    log.clear();
    // Read after the move, so the document already holds the new host. The post therefore changes
    // no address, and the old protected token is the only thing in question.
    auto replay = read();
    replay->getObject("dhd")->set("token", oldProtected);
    // An outdated protected form does not get the update refused; the token stays empty and a
    // warning says why.
    ASSERT_TRUE(post(replay)) << log.dump();
    EXPECT_EQ(store->dhd().token, "");
    EXPECT_TRUE(log.contains("Secret dhd.token in protected form is not the one in force", Poco::Message::PRIO_WARNING))
        << log.dump();

    // The protected form of the secret in force still round-trips, and a typed one is taken.
    auto typed = read();
    typed->getObject("dhd")->set("token", "typed anew");
    ASSERT_TRUE(post(typed));
    ASSERT_EQ(store->dhd().token, "typed anew");
    // Posting back an unedited read must be harmless, even though the token in it is sealed: the
    // store recognises the form of the secret in force.
    ASSERT_TRUE(post(read()));
    EXPECT_EQ(store->dhd().token, "typed anew");
}

// A file without content counts as unusable, so the store falls back to factory settings in manual
// mode. It holds nothing worth keeping, though, so no copy is made. White space and a byte-order
// mark, alone or together, count as no content.
TEST_F(SettingsStoreTest, EmptyFileRunsFactorySettingsInManualWithoutCopy) {
    for (const std::string content : {"", "  \r\n\t \n", "\xEF\xBB\xBF", "\xEF\xBB\xBF \n"}) {
        // Prints line breaks and other control characters in readable form, since the contents
        // would be invisible in a failure message.
        SCOPED_TRACE(testing::PrintToString(content));
        log.clear();
        writeFile(path(), content);
        auto store = makeStore();
        EXPECT_FALSE(store->load());
        EXPECT_TRUE(store->factoryFallback());
        EXPECT_EQ(store->director().mode, "manual");
        EXPECT_EQ(store->httpPort(), 9161);
        EXPECT_TRUE(store->keptCopyPath().empty());
        const auto errors = logged(Poco::Message::PRIO_ERROR);
        ASSERT_FALSE(errors.empty());
        // Only the last error line is compared, because the summary has to close the report.
        EXPECT_EQ(errors.back(),
                  "Settings file " + path() + " is empty -- running on factory settings, director in MANUAL");
        // The set allows no copy, no temporary file and no key file.
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"settings.json"});
        EXPECT_EQ(readFile(path()), content);
    }
}

// In a POSIX TZ value the offset counts westwards, so LUM-11 means eleven hours east of UTC.
TEST_F(SettingsStoreTest, UnusableFileIsKeptUnderItsUtcModificationTime) {
    // The file's time is 2021-03-04 05:06:07 UTC; the test runs eleven hours east of UTC, where
    // local time would give 16:06:07.
    EnvGuard zone("TZ", "LUM-11");
    const std::string copyName = "settings.json.broken-20210304-050607";
    // utimes takes the access time first and the modification time second; the copy's name must
    // come from the second.
    const timeval times[2] = {{1614834367, 0}, {1614834367, 0}};
    // The first half of a valid document serves as a file that was cut off. The other contents
    // include valid JSON that is not an object, such as a list, null or a number, which is just as
    // unusable for settings.
    const std::string valid = makeStore()->toJsonText();
    for (const std::string& content : std::vector<std::string>{
             std::string("[]"), std::string("plain words"), std::string("null"), std::string("42"),
             valid.substr(0, valid.size() / 2), std::string("\xEF\xBB\xBF[1]")}) {
        SCOPED_TRACE(content.substr(0, 40));
        log.clear();
        writeFile(path(), content);
        // The name depends only on the file's time, so a file with the same time meets an existing
        // copy. The new copy must take its place and not fail or pick another name.
        writeFile(dir.file(copyName), "an older copy, to be replaced");
        // Has to come after the writing, which sets the modification time to the present.
        ASSERT_EQ(::utimes(path().c_str(), times), 0);

        auto store = makeStore();
        EXPECT_FALSE(store->load());
        EXPECT_TRUE(store->factoryFallback());
        EXPECT_EQ(store->director().mode, "manual");
        EXPECT_EQ(store->keptCopyPath(), dir.file(copyName));
        EXPECT_EQ(readFile(dir.file(copyName)), content);
        EXPECT_EQ(readFile(path()), content) << "the unusable file itself must stay";

        // The reading's own message comes first, then the store's.
        const auto errors = logged(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 2u) << log.dump();
        // rfind with position 0 looks only at the beginning, so this is a test for a prefix; the
        // parser's own wording after it is left open.
        EXPECT_EQ(errors[0].rfind("JSON parse error in settings: ", 0), 0u) << errors[0];
        EXPECT_EQ(errors[1], "Settings file " + path() +
                                 " is unusable -- running on factory settings, director in MANUAL"
                                 "; the file is kept as " +
                                 dir.file(copyName));
    }
}

// Failing to keep a copy must not soften the outcome: the store still refuses the file and runs in
// manual mode, and it names no copy that does not exist.
TEST_F(SettingsStoreTest, UnusableFileWhoseCopyFailsIsStillRefused) {
    writeFile(path(), "[]");
    // A modification time of zero is the start of 1970 in UTC, which gives the copy a name known
    // in advance: 19700101-000000.
    const timeval times[2] = {{0, 0}, {0, 0}};
    ASSERT_EQ(::utimes(path().c_str(), times), 0);
    // A folder holds the copy's name.
    Poco::File(dir.file("settings.json.broken-19700101-000000/inside")).createDirectories();
    auto store = makeStore();
    EXPECT_FALSE(store->load());
    EXPECT_TRUE(store->factoryFallback());
    EXPECT_EQ(store->director().mode, "manual");
    EXPECT_TRUE(store->keptCopyPath().empty());
    const auto errors = logged(Poco::Message::PRIO_ERROR);
    // Three lines in order: the parse error, the failed copy with its reason, and the summary,
    // this time without the part that names the kept file.
    ASSERT_EQ(errors.size(), 3u) << log.dump();
    EXPECT_EQ(errors[1].rfind("Could not keep a copy of the unusable settings file: cannot replace " +
                                  dir.file("settings.json.broken-19700101-000000") + ": ",
                              0),
              0u)
        << errors[1];
    EXPECT_EQ(errors[2],
              "Settings file " + path() + " is unusable -- running on factory settings, director in MANUAL");
}

// Something is at the path but cannot be read as a file. That must not pass for a file that does
// not exist, which would leave the director in auto.
TEST_F(SettingsStoreTest, SettingsPathThatCannotBeReadRunsManual) {
    struct Case {
        const char* name;
        // Receives the path where the settings file is expected and puts the obstacle there.
        std::function<void(const std::string&)> make;
        std::string error;  // the expected error, with @ for the path
    };
    // Opening a named pipe for reading normally waits until a writer opens it, so the store has to
    // turn it down without hanging. The link in the last case points to itself, so already the
    // check for existence fails.
    const std::vector<Case> cases = {
        {"folder", [](const std::string& p) { Poco::File(p + "/inner").createDirectories(); },
         "Failed to open settings file: @: Is a directory"},
        {"named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Failed to open settings file: @: not a plain file"},
        {"link loop", [](const std::string& p) { ASSERT_EQ(::symlink(p.c_str(), p.c_str()), 0); },
         "File existence check failed: Too many levels of symbolic links: @"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        TempDir place;
        const std::string at = place.file("settings.json");
        c.make(at);
        // Taken after the obstacle is in place, so the comparison at the end shows only what the
        // load added.
        const auto namesBefore = namesIn(place.path());
        auto store = makeStore(at);
        EXPECT_FALSE(store->load());
        EXPECT_TRUE(store->factoryFallback());
        EXPECT_EQ(store->director().mode, "manual");
        EXPECT_TRUE(store->keptCopyPath().empty());
        std::string expected = c.error;
        expected.replace(expected.find('@'), 1, at);
        // Exactly one error line is expected. Nothing could be read, so there is neither a parse
        // error nor a summary about an unusable file.
        EXPECT_EQ(logged(Poco::Message::PRIO_ERROR), std::vector<std::string>{expected});
        EXPECT_EQ(namesIn(place.path()), namesBefore);
    }
}

// A failed save returns false and logs one error, and the unsaved change stays in force in memory.
TEST_F(SettingsStoreTest, SaveFailureIsReportedAndMemoryKept) {
    struct Case {
        const char* name;
        std::string path;
        std::string errorStart;
    };
    Poco::File(dir.file("folder/inner")).createDirectories();
    writeFile(dir.file("plain"), "x");
    // The store writes to the path with .tmp added and then moves that file into place. The first
    // two cases fail at opening the temporary file, the third at the move, because a file cannot
    // replace a folder.
    const std::vector<Case> cases = {
        {"missing folder", dir.file("missing/settings.json"),
         "Failed to save the settings file: cannot open " + dir.file("missing/settings.json.tmp")},
        {"path under a file", dir.file("plain/settings.json"),
         "Failed to save the settings file: cannot open " + dir.file("plain/settings.json.tmp")},
        {"target is a folder", dir.file("folder"),
         "Failed to save the settings file: cannot replace " + dir.file("folder") + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto store = makeStore(c.path);
        store->setMode("manual");
        EXPECT_FALSE(store->save());
        EXPECT_EQ(store->director().mode, "manual");
        const auto errors = logged(Poco::Message::PRIO_ERROR);
        ASSERT_EQ(errors.size(), 1u) << log.dump();
        EXPECT_EQ(errors[0].rfind(c.errorStart, 0), 0u) << errors[0];
    }
    // The folder that stood in the way of the third case must still have its content.
    EXPECT_TRUE(Poco::File(dir.file("folder/inner")).isDirectory());
}

// A settings path may be a link into a folder managed elsewhere. Saving has to replace the file at
// the end of the link; moving a new file onto the link itself would cut the connection and leave
// the managed file out of date.
TEST_F(SettingsStoreTest, SettingsFileKeptElsewhereThroughALinkStaysALink) {
    struct Case {
        const char* name;
        std::string linkText;  // @ stands for the managed folder
    };
    for (const Case& c :
         {Case{"absolute link", "@/settings.json"}, Case{"relative link", "managed/settings.json"},
          Case{"link to a link", "@/current"}}) {
        SCOPED_TRACE(c.name);
        TempDir place;
        const std::string managed = place.file("managed");
        Poco::File(managed).createDirectories();
        writeFile(managed + "/settings.json", R"({"httpPort": 9400})");
        // Relative link text is resolved from the folder that holds the link, so current leads to
        // the settings file beside it. The third case thus passes through two links.
        ASSERT_EQ(::symlink("settings.json", (managed + "/current").c_str()), 0);
        std::string linkText = c.linkText;
        // Only text that begins with @ becomes an absolute path; managed/settings.json stays
        // relative to the folder of the link.
        if (linkText[0] == '@') linkText.replace(0, 1, managed);
        const std::string link = place.file("settings.json");
        ASSERT_EQ(::symlink(linkText.c_str(), link.c_str()), 0);

        auto store = makeStore(link);
        ASSERT_TRUE(store->load()) << log.dump();
        EXPECT_EQ(store->httpPort(), 9400);
        ASSERT_TRUE(store->applyUpdate(R"({"httpPort": 9500})"));
        ASSERT_TRUE(store->save()) << log.dump();
        // Setting the switch writes the file as well, so the link has to survive two kinds of
        // saving.
        EXPECT_EQ(store->setUiSwitch(showConfiguration(), false, "test"), UiSwitchResult::Saved);

        struct stat st {};
        // lstat describes the link itself; stat would follow it and could not tell a link from a
        // file.
        ASSERT_EQ(::lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the save replaced the link by a file";
        // Opened by its real path, which proves that both changes reached the managed file.
        auto reloaded = makeStore(managed + "/settings.json");
        ASSERT_TRUE(reloaded->load());
        EXPECT_EQ(reloaded->httpPort(), 9500);
        EXPECT_FALSE(reloaded->uiSwitches().show_configuration);
        // Temporary files must be gone from both folders, and no key file appears because no
        // secret was set.
        EXPECT_EQ(namesIn(managed), (std::set<std::string>{"current", "settings.json"}));
        EXPECT_EQ(namesIn(place.path()), (std::set<std::string>{"managed", "settings.json"}));
    }
}

// The stored file's secret members, as text.
std::pair<std::string, std::string> storedSecrets(const std::string& document) {
    // Returns the members as they stand in the file, sealed or plain, without opening them. This
    // lets a test see whether the stored text was carried over character by character.
    Poco::JSON::Parser parser;
    auto root = parser.parse(document).extract<Poco::JSON::Object::Ptr>();
    return {root->getObject("switcher")->getValue<std::string>("obsPassword"),
            root->getObject("dhd")->getValue<std::string>("token")};
}

// With an unusable key, a save succeeds as long as the stored secrets can be carried over as they
// are. Once a new secret would have to be sealed, the save is refused and the file stays
// untouched, so a secret is neither lost nor written in the clear.
TEST_F(SettingsStoreTest, SaveWithAnUnusableKeyNeverLosesAStoredSecret) {
    struct Case {
        const char* name;
        std::string storedPassword;  // empty: the password as the store protects it
        // Makes the key unusable; true when the case runs (another user needs root).
        std::function<bool(const TempDir&, const TempDir&)> spoil;
        bool asOtherUser = false;
        // The reason expected in brackets in the error line; the default suits the two cases where
        // the key file is a folder.
        std::string keyProblem = "key file secret.key is not a plain file";
    };
    // The number commonly given to the unprivileged user nobody. It needs no entry in the user
    // list, since chown and setuid work on numbers.
    constexpr uid_t kNobody = 65534;
    const std::vector<Case> cases = {
        {"key file made a folder", "",
         [](const TempDir& d, const TempDir&) {
             Poco::File(d.file("secret.key")).remove();
             Poco::File(d.file("secret.key")).createDirectories();
             return true;
         }},
        {"key file of another owner", "",
         [&](const TempDir& d, const TempDir& ids) {
             // An earlier run as root left the key behind; the service now runs as its own user.
             if (::geteuid() != 0) return false;
             // Everything the service needs is handed over except secret.key, which stays with
             // root, so the key is the one thing the other user cannot read.
             for (const std::string& p :
                  {d.path(), d.file("settings.json"), ids.path(), ids.file("machine-id")})
                 if (::chown(p.c_str(), kNobody, kNobody) != 0) return false;
             return true;
         },
         true, "secret.key: Permission denied"},
        {"password stored as plain text", "plain-pw",
         [](const TempDir& d, const TempDir&) {
             Poco::File(d.file("secret.key")).remove();
             Poco::File(d.file("secret.key")).createDirectories();
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        TempDir place;
        const std::string file = place.file("settings.json");
        {
            auto store = makeStore(file);
            // Saving a token first makes the store create its key file, which the cases then
            // spoil.
            ASSERT_TRUE(store->applyUpdate(R"({"dhd": {"token": "dhd-token"}})"));
            ASSERT_TRUE(store->save());
            if (c.storedPassword.empty()) {
                ASSERT_TRUE(store->applyUpdate(R"({"switcher": {"obsPassword": "obs-pw"}})"));
                ASSERT_TRUE(store->save());
            } else {
                // Puts a plain password into the saved file, as if it had been edited by hand. The
                // search text includes the space after the colon and so depends on how the store
                // lays out its JSON.
                std::string text = readFile(file);
                const std::string empty = R"("obsPassword": "")";
                ASSERT_NE(text.find(empty), std::string::npos) << text;
                text.replace(text.find(empty), empty.size(), R"("obsPassword": ")" + c.storedPassword + "\"");
                writeFile(file, text);
            }
        }
        const std::string before = readFile(file);
        if (!c.spoil(place, ids)) {
            std::cout << "skipped: " << c.name << " needs root\n";
            continue;
        }

        // The console's channel assignment is followed by a save; later the operator sets a new password.
        const auto status = test::runInChild([&] {
            // The group goes first: after setuid the process no longer has the right to change its
            // group.
            if (c.asOtherUser && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) return 2;
            auto store = makeStore(file);
            if (!store->load()) return 3;
            store->migrateFaderToSource({{1, 11}});
            const std::string pathOfKey = place.file("secret.key");
            const std::string& keyProblem = c.keyProblem;
            if (!store->save() || readFile(file) == before) return 4;  // the rest of the document is saved
            // Sealing anew would give different text and losing a secret would give an empty one,
            // so equality shows that the stored text was carried over unchanged.
            if (storedSecrets(readFile(file)) != storedSecrets(before)) return 5;
            // When both secrets were sealed, the log must mention that there is trouble with one.
            // The case with the plain password is left out of this check.
            if (log.count("Secret ") == 0 && c.storedPassword.empty()) return 6;

            const std::string saved = readFile(file);
            // The new password is accepted in memory although it cannot be sealed; the trouble
            // shows only at the save.
            if (!store->applyUpdate(R"({"switcher": {"obsPassword": "new-pw"}})")) return 7;
            log.clear();
            if (store->save()) return 8;
            if (readFile(file) != saved) return 9;
            if (store->switcher().obsPassword != "new-pw") return 10;  // in force in memory
            const auto errors = logged(Poco::Message::PRIO_ERROR);
            // Requires one error with the reason and the key's path and one warning that says how
            // to repair the key. The last condition makes sure that the new password does not
            // appear in the log.
            if (errors.size() != 1 ||
                errors[0] !=
                    "Failed to save the settings file: Secret switcher.obsPassword cannot be protected (" +
                        keyProblem + ") -- the file is left as it was; key file " + pathOfKey ||
                !log.contains("Repair the key file " + pathOfKey +
                                  ": it must be a plain file of 32 bytes owned by "
                                  "the service's user ",
                              Poco::Message::PRIO_WARNING) ||
                log.contains("new-pw")) {
                std::cerr << log.dump();
                return 11;
            }
            return 0;
        });
        ASSERT_TRUE(status.exited) << status.errorOutput;
        EXPECT_EQ(status.exitCode, 0) << status.errorOutput;
        if (!c.storedPassword.empty()) {
            // A password that was stored plainly stays readable in the file: it could not be
            // sealed, and dropping it would lose it.
            EXPECT_EQ(storedSecrets(readFile(file)).first, c.storedPassword);
        }
        EXPECT_FALSE(Poco::File(file + ".tmp").exists());
    }
}

// Two ways of treating unknown words: setMode takes any word but exactly auto as manual, while
// setPacing refuses the word and keeps the pacing in force. Case and trailing spaces matter in
// both.
TEST_F(SettingsStoreTest, ModeAndPacingWords) {
    auto store = makeStore();
    // The mode is set back to auto before each wrong word, so that the word has to cause a visible
    // change to manual.
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"manual", "manual"}, {"auto", "auto"}, {"AUTO", "manual"}, {"auto", "auto"},
        {"", "manual"},       {"auto", "auto"}, {"auto ", "manual"}};
    for (const auto& [word, mode] : modes) {
        store->setMode(word);
        EXPECT_EQ(store->director().mode, mode) << "'" << word << "'";
    }

    // A pacing sets three of the times but not the longest shot, so the odd value 41000 must
    // survive all three words.
    ASSERT_TRUE(store->applyUpdate(R"({"director": {"maxShotDurationMs": 41000}})"));
    for (const std::string word : {"fast", "relaxed", "normal"}) {
        ASSERT_TRUE(store->setPacing(word));
        const auto d = store->director();
        const auto times = *PacingProfile::times(word);
        EXPECT_EQ(d.pacing, word);
        EXPECT_EQ(d.minShotDurationMs, times.minShotDurationMs);
        EXPECT_EQ(d.silenceHoldMs, times.silenceHoldMs);
        EXPECT_EQ(d.discussionHoldMs, times.discussionHoldMs);
        EXPECT_EQ(d.maxShotDurationMs, 41000);
    }
    ASSERT_TRUE(store->setPacing("relaxed"));
    for (const std::string word : {"Fast", "", "slow", "relaxed "}) {
        EXPECT_FALSE(store->setPacing(word)) << "'" << word << "'";
        EXPECT_EQ(store->director().pacing, "relaxed");
        // 5000 ms is the shortest shot of the relaxed pacing, which shows that a refused word
        // leaves the times alone as well as the name.
        EXPECT_EQ(store->director().minShotDurationMs, 5000);
    }
}

// Setting a switch to the value it already has neither writes the file nor logs a line.
TEST_F(SettingsStoreTest, UiSwitchIsWrittenBeforeItTakesEffect) {
    auto store = makeStore();
    const auto& def = showConfiguration();
    EXPECT_EQ(store->setUiSwitch(def, true, "OSC 127.0.0.1:9000"), UiSwitchResult::Unchanged);
    EXPECT_FALSE(Poco::File(path()).exists());
    EXPECT_TRUE(log.lines().empty()) << log.dump();

    EXPECT_EQ(store->setUiSwitch(def, false, "OSC 127.0.0.1:9000"), UiSwitchResult::Saved);
    EXPECT_FALSE(store->uiSwitches().show_configuration);
    EXPECT_EQ(logged(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{
                  "ui switches: show_configuration=0 (show_configuration set to 0 by OSC 127.0.0.1:9000)"});

    // The file holds the switch: a new store reads it and says so.
    log.clear();
    auto reader = makeStore();
    ASSERT_TRUE(reader->load());
    EXPECT_FALSE(reader->uiSwitches().show_configuration);
    EXPECT_EQ(logged(Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"ui switches: show_configuration=0 (settings.json)"});

    log.clear();
    now += std::chrono::seconds(10);  // a window of its own: the line is not held back
    // The source text ends in a line break, which the log shows as \x0A, so text from outside
    // cannot start a log line of its own.
    EXPECT_EQ(store->setUiSwitch(def, true, "OSC 127.0.0.1:9000\n"), UiSwitchResult::Saved);
    EXPECT_EQ(
        logged(Poco::Message::PRIO_INFORMATION),
        std::vector<std::string>{
            "ui switches: all at their defaults (show_configuration set to 1 by OSC 127.0.0.1:9000\\x0A)"});
    log.clear();
    ASSERT_TRUE(makeStore()->load());
    // A loaded file with all switches at their defaults is not worth a line, unlike the load above
    // with one switch off.
    EXPECT_TRUE(logged(Poco::Message::PRIO_INFORMATION).empty()) << log.dump();
}

// Here a failed write also undoes the change in memory, whereas a plain save that fails keeps its
// unsaved changes.
TEST_F(SettingsStoreTest, UiSwitchThatCannotBeSavedKeepsTheOldValue) {
    Poco::File(dir.file("settings.json/inner")).createDirectories();  // a folder where the file belongs
    auto store = makeStore();
    EXPECT_EQ(store->setUiSwitch(showConfiguration(), false, "OSC 127.0.0.1:9000"), UiSwitchResult::NotSaved);
    EXPECT_TRUE(store->uiSwitches().show_configuration);
    const auto warnings = logged(Poco::Message::PRIO_WARNING);
    ASSERT_EQ(warnings.size(), 1u) << log.dump();
    const std::string start =
        "ui switches: show_configuration set to 0 by OSC 127.0.0.1:9000 -- not made, the settings file could "
        "not be saved: cannot replace " +
        path() + ": ";
    EXPECT_EQ(warnings[0].rfind(start, 0), 0u) << warnings[0];
    EXPECT_FALSE(Poco::File(path() + ".tmp").exists());
}

// saveChanges writes only what the file does not hold yet: a change that changes nothing writes
// nothing, and a change whose write failed is written by the next call.
TEST_F(SettingsStoreTest, OnlyAChangeIsWrittenBySaveChanges) {
    auto store = makeStore();
    // Set up before the first save, so the count starts at zero and covers each write to this
    // path.
    test::FileSaves saves(path());
    ASSERT_TRUE(store->applyUpdate(R"({"httpPort": 9400})"));
    store->setMode("manual");
    ASSERT_TRUE(store->setPacing("normal"));
    EXPECT_TRUE(store->hasUnsavedChanges());
    ASSERT_TRUE(store->saveChanges());
    // Three changes in memory are covered by a single write.
    EXPECT_EQ(saves.count(), 1);

    struct Step {
        const char* what;
        std::function<void(SettingsStore&)> change;
        bool writes;
    };
    const auto& def = showConfiguration();
    // The steps build on one another. They begin with mode manual, pacing normal and the switch
    // on, and what one step leaves is in force for the next, so their order matters.
    const Step steps[] = {
        {"the mode in force", [](SettingsStore& s) { s.setMode("manual"); }, false},
        {"another mode", [](SettingsStore& s) { s.setMode("auto"); }, true},
        {"the pacing in force", [](SettingsStore& s) { s.setPacing("normal"); }, false},
        {"another pacing", [](SettingsStore& s) { s.setPacing("fast"); }, true},
        {"the switch as it is", [&](SettingsStore& s) { EXPECT_FALSE(s.changeUiSwitch(def, true, "t")); },
         false},
        {"the switch changed", [&](SettingsStore& s) { EXPECT_TRUE(s.changeUiSwitch(def, false, "t")); },
         true},
        {"the switch back and forth",
         [&](SettingsStore& s) {
             s.changeUiSwitch(def, true, "t");
             s.changeUiSwitch(def, false, "t");
         },
         true},  // memory cannot tell that it came back
        {"no change", [](SettingsStore&) {}, false},
    };
    // Starts at one for the write above. Four steps write, which brings it to five, and the
    // unconditional save after the loop makes it six.
    int expected = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(*store);
        EXPECT_EQ(store->hasUnsavedChanges(), step.writes);
        EXPECT_TRUE(store->saveChanges());
        expected += step.writes ? 1 : 0;
        EXPECT_EQ(saves.count(), expected);
        EXPECT_FALSE(store->hasUnsavedChanges());
    }
    EXPECT_TRUE(store->save()) << "save writes whatever it holds";
    EXPECT_EQ(saves.count(), expected + 1);

    // A store that has just read the file has nothing to write.
    auto reader = makeStore();
    ASSERT_TRUE(reader->load());
    EXPECT_FALSE(reader->hasUnsavedChanges());
    EXPECT_EQ(reader->director().pacing, "fast");
    EXPECT_FALSE(reader->uiSwitches().show_configuration);

    // A change whose write failed is still to be written.
    auto blocked = makeStore(dir.file("folder"));
    // The folder takes the place of the file after the store is made, so the write fails when the
    // finished file is to replace it.
    Poco::File(dir.file("folder/inner")).createDirectories();
    ASSERT_TRUE(blocked->applyUpdate(R"({"httpPort": 9401})"));
    EXPECT_FALSE(blocked->saveChanges());
    EXPECT_TRUE(blocked->hasUnsavedChanges());
}

// A controller can switch as fast as it sends: one "ui switches" line per 10 s, with the count of
// those held back; every change takes effect.
TEST_F(SettingsStoreTest, UiSwitchLinesAreThrottled) {
    auto store = makeStore();
    const auto& def = showConfiguration();
    for (int i = 0; i < 100; ++i) {
        // Begins with false, the opposite of the default, and alternates, so each round is a real
        // change.
        ASSERT_TRUE(store->changeUiSwitch(def, i % 2 == 1, "OSC 127.0.0.1:9000"));
        ASSERT_EQ(store->uiSwitches().show_configuration, i % 2 == 1);
    }
    now += std::chrono::milliseconds(9999);
    EXPECT_EQ(store->setUiSwitch(def, false, "OSC 127.0.0.1:9000"), UiSwitchResult::Saved);
    now += std::chrono::milliseconds(1);
    EXPECT_TRUE(store->changeUiSwitch(def, true, "OSC 127.0.0.1:9001"));
    EXPECT_EQ(
        logged(Poco::Message::PRIO_INFORMATION),
        (std::vector<std::string>{
            "ui switches: show_configuration=0 (show_configuration set to 0 by OSC 127.0.0.1:9000)",
            "ui switches: all at their defaults (show_configuration set to 1 by OSC 127.0.0.1:9001) (100 "
            "more since the last report)"}));
}

TEST_F(SettingsStoreTest, UiDescription) {
    UiSwitches ui;
    EXPECT_EQ(describeUiSwitches(ui), "all at their defaults");
    ui.showKebabRemote = true;  // not a run-time switch: never described
    EXPECT_EQ(describeUiSwitches(ui), "all at their defaults");
    ui.show_configuration = false;
    EXPECT_EQ(describeUiSwitches(ui), "show_configuration=0");
}

// The map leads from fader number to source number. A channel without a source takes the source of
// its fader and gives up the fader.
TEST_F(SettingsStoreTest, FadersMoveToTheirSources) {
    auto store = makeStore();
    ASSERT_TRUE(store->applyUpdate(R"({"channels": [
        {"id": "wide", "dhdSourceId": 0},
        {"id": "a", "name": "Anna", "dhdFaderId": 1},
        {"id": "b", "name": "Ben", "dhdSourceId": 5, "dhdFaderId": 2},
        {"id": "c", "name": "Cleo", "dhdFaderId": 3},
        {"id": "d", "name": "Dan", "dhdFaderId": 1},
        {"id": "e", "name": "Eve", "dhdFaderId": 4}
    ]})"))
        << log.dump();
    // Anna and Dan share fader 1 and both get source 11. Ben already has source 5, so he keeps it
    // and only loses his fader. Cleo's fader 3 is not in the map and Eve's leads to 0, meaning no
    // source, so both stay as they are. No channel uses fader 5.
    const auto changes = store->migrateFaderToSource({{1, 11}, {2, 22}, {4, 0}, {5, 55}});
    // Only channels that received a source are reported, as name, old fader and new source; Ben's
    // dropped fader is not.
    EXPECT_EQ(changes, (std::vector<FaderMigration>{{"Anna", 1, 11}, {"Dan", 1, 11}}));
    struct Expected {
        int32_t source;
        int32_t fader;
    };
    const std::vector<Expected> expected = {{0, 0}, {11, 0}, {5, 0}, {0, 3}, {11, 0}, {0, 4}};
    const auto list = store->perspectives();
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].dhdSourceId, expected[i].source) << list[i].id;
        EXPECT_EQ(list[i].dhdFaderId, expected[i].fader) << list[i].id;
    }
    // Running it again finds no channel left on fader 1, so repeating the move is harmless.
    EXPECT_TRUE(store->migrateFaderToSource({{1, 11}}).empty());
    EXPECT_FALSE(Poco::File(path()).exists());
}

TEST_F(SettingsStoreTest, DefaultPathLiesInThePrivateSettingsFolder) {
    TempDir data;
    {
        // The guard must come before the store, which takes its default path from this variable
        // when it is built.
        EnvGuard programData("PROGRAMDATA", data.path().c_str());
        SettingsStore store;
        const std::string folder = data.path() + "/Tarnwell/Quenfeld/Lumastra";
        EXPECT_EQ(store.settingsPath(), folder + "/settings.json");
        EXPECT_EQ(store.configDirectory(), folder + "/");
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // Only the owner may enter or list the folder.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
    {
        // With a plain file as the base no folder can be created below it. The constructor still
        // goes through, reports the path it would have used and leaves a single warning.
        writeFile(data.file("file"), "x");
        EnvGuard programData("PROGRAMDATA", data.file("file").c_str());
        SettingsStore store;
        EXPECT_EQ(store.settingsPath(), data.file("file") + "/Tarnwell/Quenfeld/Lumastra/settings.json");
        const auto warnings = logged(Poco::Message::PRIO_WARNING);
        ASSERT_EQ(warnings.size(), 1u) << log.dump();
        EXPECT_EQ(warnings[0].rfind("Could not create config directory " + data.file("file") +
                                        "/Tarnwell/Quenfeld/Lumastra: Not a directory",
                                    0),
                  0u)
            << warnings[0];
    }
}

// The result keeps its closing slash, so a file name can be appended directly. For a bare file
// name it is empty, so that the appended name stays relative to the working directory.
TEST_F(SettingsStoreTest, ConfigDirectoryOfGivenPaths) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/srv/studio/settings.json", "/srv/studio/"},
        {"conf/settings.json", "conf/"},
        {"settings.json", ""},
        {"/settings.json", "/"},
    };
    for (const auto& [given, folder] : cases)
        EXPECT_EQ(SettingsStore(given, machineId()).configDirectory(), folder);
}

TEST_F(SettingsStoreTest, BareFileNameKeepsItsFilesInTheWorkingDirectory) {
    const std::string id = machineId();
    // The working directory belongs to the whole process, so it is changed in a child.
    const auto status = test::runInChild([&] {
        if (::chdir(dir.path().c_str()) != 0) return 2;
        SettingsStore store("settings.json", id);
        if (!store.applyUpdate(R"({"switcher": {"obsPassword": "pw"}})")) return 3;
        return store.save() ? 0 : 4;
    });
    ASSERT_TRUE(status.exited && status.exitCode == 0) << status.exitCode << " " << status.errorOutput;
    // The key file goes beside the settings file even when the path names no folder.
    EXPECT_EQ(namesIn(dir.path()), (std::set<std::string>{"settings.json", "secret.key"}));
    // Opens the same files by their full path and gets the password back, so sealing does not
    // depend on how the path was spelled.
    auto store = makeStore();
    ASSERT_TRUE(store->load());
    EXPECT_EQ(store->switcher().obsPassword, "pw");
}

// Two threads change different settings and both write the whole document. A write made from an
// outdated state would bring back an old value of the other thread's setting.
TEST_F(SettingsStoreTest, ConcurrentUiSwitchAndUpdateSaveEndWithBothInTheFile) {
    auto store = makeStore();
    const auto& def = showConfiguration();
    constexpr int kRounds = 150;
    std::atomic<bool> failed{false};
    std::thread switcher([&] {
        for (int i = 0; i < kRounds; ++i)
            if (store->setUiSwitch(def, i % 2 == 1, "OSC 127.0.0.1:9000") != UiSwitchResult::Saved)
                failed = true;
    });
    std::thread updater([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string update =
                R"({"director": {"maxShotDurationMs": )" + std::to_string(20000 + i) + "}}";
            if (!store->applyUpdate(update) || !store->save()) failed = true;
        }
    });
    // Reads while the others write and drops the results; it is there to bring out clashes between
    // reading and changing.
    std::thread reader([&] {
        for (int i = 0; i < kRounds * 4; ++i) {
            (void)store->director();
            (void)store->toJsonText();
        }
    });
    switcher.join();
    updater.join();
    reader.join();
    EXPECT_FALSE(failed.load()) << log.dump();

    // The last write of the file carried both writers' last changes.
    auto loaded = makeStore();
    ASSERT_TRUE(loaded->load());
    // With 150 rounds the last values are 20149 ms and, as 149 is odd, the switch on. Either
    // thread may finish last, so the final file must hold both.
    EXPECT_EQ(loaded->director().maxShotDurationMs, 20000 + kRounds - 1);
    EXPECT_EQ(loaded->uiSwitches().show_configuration, (kRounds - 1) % 2 == 1);
    EXPECT_EQ(store->uiSwitches().show_configuration, loaded->uiSwitches().show_configuration);
}

TEST_F(SettingsStoreTest, KilledWhileSavingLeavesAFileThatLoads) {
    // A child saves changing settings without pause and is killed at random moments; every time,
    // the file left behind must load as a whole.
    {
        auto store = makeStore();
        ASSERT_TRUE(store->applyUpdate(kUpdate));
        ASSERT_TRUE(store->save());
    }
    // Seeded differently on each run, so the kills fall at other moments of the saving over time.
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 30000);
    const std::string id = machineId();
    for (int round = 0; round < 20; ++round) {
        // The child uses this pipe to report that it has saved once; without it the kill could
        // come before any saving began.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = test::startChild([&] {
            ::close(ready[0]);
            SettingsStore store(path(), id);
            if (!store.load()) return 1;
            // Has no end by design: the child stops only when it is killed or when a step fails.
            for (int n = 0;; ++n) {
                const std::string update =
                    R"({"director": {"maxShotDurationMs": )" + std::to_string(20000 + n) +
                    R"(}, "channels": [{"id": "wide"}, {"id": "n)" + std::to_string(n) + R"(", "name": ")" +
                    std::string(static_cast<std::size_t>(n % 500), 'x') + R"("}]})";
                if (!store.applyUpdate(update) || !store.save()) return 2;
                store.setUiSwitch(showConfiguration(), n % 2 == 0, "test");
                if (n == 0 && ::write(ready[1], "r", 1) != 1) return 3;
            }
        });
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own writing end, so a child that dies early makes the read
        // return 0 instead of waiting for ever.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child did not start saving";
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(pid, SIGKILL);
        const auto status = test::waitChild(pid);
        // Any other ending means that the child left its loop through a failed step; its exit code
        // tells which one.
        ASSERT_EQ(status.signal, SIGKILL) << "the saving child ended by itself with " << status.exitCode;

        log.clear();
        auto store = makeStore();
        ASSERT_TRUE(store->load()) << "round " << round << ": " << log.dump();
        EXPECT_FALSE(store->factoryFallback());
        // The password was set once before the rounds and no later update mentions it. Finding it
        // here shows that each save carried it along and that the key file also survived the
        // kills.
        EXPECT_EQ(store->switcher().obsPassword, "obs secret");
    }
}

}  // namespace
}  // namespace lumastra
