/*
 * Checks writeFileAtomically and removeQuietly against real files in a temporary folder. The new
 * content goes through a file named like the target plus ".tmp"; success leaves the target with
 * mode 0600 and no temporary file, while a reported failure leaves the earlier contents and the
 * folder's names as they were. The tests prove this by comparing folder listings and file contents
 * around the calls. Two of them run the writer in a child process, because the file-size limit and
 * SIGKILL they use must not hit the test program itself.
 */
#include "core/AtomicFile.h"

#include "fakes/ChildProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <set>
#include <thread>

namespace lumastra {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

// Lists direct entries only. As a set, the result does not depend on the order the directory is
// read in, and a leftover temporary file shows up as one name too many.
std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        names.insert(it.name());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
    // regular file compares equal to plain 0600.
    return st.st_mode & 07777;
}

TEST(AtomicFile, WritesNewAndExistingTargetsByteForByte) {
    // The length is passed because construction from a bare C string would stop at the zero byte
    // and leave just "a".
    const std::string binary("a\0b\r\n\xff", 6);
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the target's content before, if it exists
        std::string content;
    };
    const std::vector<Case> cases = {
        {"new target", std::nullopt, "{\"httpPort\": 9161}\n"},
        {"replaced target", "old content that is longer", "new"},
        {"empty content", "old", ""},
        {"binary content", std::nullopt, binary},
        {"large content", "x", std::string(3 * 1024 * 1024 + 7, 'q')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string target = dir.file("settings.json");
        if (c.before) writeFile(target, *c.before);
        // Starts non-empty to show that a successful call does not even clear the caller's error
        // text.
        std::string error = "untouched";
        ASSERT_TRUE(writeFileAtomically(target, c.content, &error));
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(readFile(target), c.content);
        EXPECT_EQ(modeOf(target), 0600u);
        EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"settings.json"});
    }
}

TEST(AtomicFile, StaleTemporaryFileIsReused) {
    TempDir dir;
    const std::string target = dir.file("settings.json");
    writeFile(target, "old");
    // Longer than the new content and with a wider mode: without truncation the target would read
    // "new" followed by 9997 times "j", and a mode kept from the old file would show as 0644.
    writeFile(target + ".tmp", std::string(10000, 'j'));
    ASSERT_EQ(::chmod((target + ".tmp").c_str(), 0644), 0);
    ASSERT_TRUE(writeFileAtomically(target, "new"));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_FALSE(Poco::File(target + ".tmp").exists());
}

TEST(AtomicFile, FailuresLeaveTargetAndFolderAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(const TempDir&)> prepare;
        std::string target;      // relative to the folder
        std::string errorStart;  // the expected error text's start, relative paths made absolute
    };
    const std::vector<Case> cases = {
        {"missing folder", [](const TempDir&) {}, "missing/settings.json",
         "cannot open @missing/settings.json.tmp: No such file or directory"},
        {"folder under a file", [](const TempDir& d) { writeFile(d.file("plain"), "file"); },
         "plain/settings.json", "cannot open @plain/settings.json.tmp: Not a directory"},
        {"temporary name held by a folder",
         [](const TempDir& d) {
             writeFile(d.file("settings.json"), "old");
             Poco::File(d.file("settings.json.tmp")).createDirectories();
         },
         "settings.json", "cannot open @settings.json.tmp: Is a directory"},
        {"temporary name is a symbolic link",
         [](const TempDir& d) {
             writeFile(d.file("settings.json"), "old");
             writeFile(d.file("elsewhere"), "not to be touched");
             // The link's target lies in the same folder, so the content snapshot below also
             // notices a write that went through the link.
             ASSERT_EQ(::symlink(d.file("elsewhere").c_str(), d.file("settings.json.tmp").c_str()), 0);
         },
         "settings.json", "cannot open @settings.json.tmp: Too many levels of symbolic links"},
        {"temporary name held by a named pipe",
         [](const TempDir& d) {
             writeFile(d.file("settings.json"), "old");
             // Nobody reads from this pipe, so an ordinary blocking open for writing would hang
             // here; the error expected below is what a non-blocking one gives.
             ASSERT_EQ(::mkfifo(d.file("settings.json.tmp").c_str(), 0600), 0);
         },
         "settings.json", "cannot open @settings.json.tmp: No such device or address"},
        {"target is a folder",
         [](const TempDir& d) { Poco::File(d.file("settings.json/inner")).createDirectories(); },
         "settings.json", "cannot replace @settings.json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        c.prepare(dir);
        // Snapshot of every file's content before the write.
        std::map<std::string, std::string> before;
        // Folders and the pipe are left out because they have no content to compare, and reading a
        // pipe without a writer would block. Their names are still covered by namesBefore.
        for (const auto& name : namesIn(dir.path()))
            if (Poco::File(dir.file(name)).isFile()) before[name] = readFile(dir.file(name));
        const auto namesBefore = namesIn(dir.path());

        std::string expected = c.errorStart;
        // With the folder /tmp/x, "@settings.json.tmp" becomes "/tmp/x/settings.json.tmp". Every
        // errorStart needs its "@": without one, find gives npos and replace throws.
        expected.replace(expected.find('@'), 1, dir.path() + "/");
        std::string error;
        EXPECT_FALSE(writeFileAtomically(dir.file(c.target), "new content", &error));
        // Only the start is compared, as the last case leaves the system's reason open.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_FALSE(writeFileAtomically(dir.file(c.target), "new content")) << "without an error text";

        EXPECT_EQ(namesIn(dir.path()), namesBefore);
        for (const auto& [name, content] : before)
            EXPECT_EQ(readFile(dir.file(name)), content) << name;
    }
}

TEST(AtomicFile, WriteFailureRemovesTheTemporaryFile) {
    // A file-size limit in a child process makes the write itself fail (root ignores modes).
    TempDir dir;
    const std::string target = dir.file("settings.json");
    writeFile(target, "old");
    // The callback's return value arrives as the exit code, so 2, 3 or 4 tells which step went
    // wrong.
    const auto status = test::runInChild([&] {
        // By default SIGXFSZ would end the child at the limit; ignored, it lets the write return
        // "File too large" so that the cleanup can run.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        std::string error;
        if (writeFileAtomically(target, std::string(100000, 'n'), &error)) return 3;
        return error == "cannot write " + target + ".tmp: File too large" ? 0 : 4;
    });
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"settings.json"});
}

TEST(AtomicFile, KilledWriterLeavesOldOrNewContent) {
    // A child rewrites the target without pause, alternating between two contents; it is killed
    // at random moments, and the target must always hold one of them whole.
    TempDir dir;
    const std::string target = dir.file("settings.json");
    // The two contents differ in letter and in length, so a cut, a mixture or a short text laid
    // over a longer one equals neither.
    const std::string first(300 * 1024, 'A');
    const std::string second(200 * 1024, 'B');
    ASSERT_TRUE(writeFileAtomically(target, first));
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 20000);
    for (int round = 0; round < 25; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = test::startChild([&] {
            ::close(ready[0]);
            for (unsigned n = 0;; ++n) {
                if (!writeFileAtomically(target, n % 2 ? first : second)) return 1;
                // Reported only after the first complete write, so the kill cannot come before the
                // child has begun rewriting.
                if (n == 0 && ::write(ready[1], "r", 1) != 1) return 2;
            }
        });
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its own write end, so a child that dies early makes this read
        // return 0 instead of blocking for good.
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // the child is in its loop
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ::kill(pid, SIGKILL);
        const auto status = test::waitChild(pid);
        // The loop has no normal end: exit code 1 means a write failed, 2 that the ready byte
        // could not be sent.
        ASSERT_EQ(status.signal, SIGKILL) << "the writer ended by itself with " << status.exitCode;
        const std::string content = readFile(target);
        // Compared inside ASSERT_TRUE so that a failure prints the size and not hundreds of
        // kilobytes of text.
        ASSERT_TRUE(content == first || content == second)
            << "round " << round << ": " << content.size() << " bytes";
    }
    // A temporary file the killed writer left behind does not stop the next write.
    ASSERT_TRUE(writeFileAtomically(target, "after"));
    EXPECT_EQ(readFile(target), "after");
    EXPECT_FALSE(Poco::File(target + ".tmp").exists());
}

TEST(AtomicFile, RemoveQuietlyRemovesOnlyPlainFiles) {
    TempDir dir;
    writeFile(dir.file("a"), "x");
    Poco::File(dir.file("folder/inner")).createDirectories();
    // Of these four calls only the first removes something; a missing name and a folder must pass
    // without an exception, which would fail the test.
    removeQuietly(dir.file("a"));
    removeQuietly(dir.file("missing"));
    removeQuietly(dir.file("folder"));
    removeQuietly(dir.file("folder/inner/below"));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"folder"});
    EXPECT_TRUE(Poco::File(dir.file("folder/inner")).isDirectory());
}

}  // namespace
}  // namespace lumastra
