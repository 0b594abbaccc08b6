#include "core/Logging.h"

#include "fakes/ChildProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using test::lines;
using test::readFile;
using test::runInChild;
using test::TempDir;

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        names.insert(it.name());
    return names;
}

std::size_t countContaining(const std::vector<std::string>& all, const std::string& part) {
    std::size_t n = 0;
    for (const auto& line : all)
        if (line.find(part) != std::string::npos) ++n;
    return n;
}

// A logger of the test's own, so that the process's loggers stay as they are.
Poco::Logger& privateLogger(const std::string& name, Poco::AutoPtr<Poco::Channel> channel) {
    Poco::Logger& logger = Poco::Logger::get(name);
    logger.setChannel(channel);
    logger.setLevel(Poco::Message::PRIO_INFORMATION);
    return logger;
}

TEST(SafeLogText, EscapesControlBytesAndKeepsTheRest) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"192.168.0.10", "192.168.0.10"},
        {"line\nnext", "line\\x0Anext"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\r\t\x1b[31m", "\\x0D\\x09\\x1B[31m"},
        {"del\x7f", "del\\x7F"},
        {"\x1f\x20", "\\x1F "},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac"},
        {"\xff\x80", "\xff\x80"},  // not UTF-8, but nothing a terminal acts on
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeLogText(c.in), c.out) << "input: " << c.in;
}

TEST(SafeLogText, CutsAt200BytesWithoutSplittingAnEscapeOrACharacter) {
    EXPECT_EQ(safeLogText(std::string(200, 'a')), std::string(200, 'a'));
    EXPECT_EQ(safeLogText(std::string(201, 'a')), std::string(200, 'a'));
    EXPECT_EQ(safeLogText(std::string(5000, 'z')).size(), 200u);

    // 198 plain bytes leave no room for a 4-byte escape.
    EXPECT_EQ(safeLogText(std::string(198, 'a') + "\n"), std::string(198, 'a'));
    EXPECT_EQ(safeLogText(std::string(196, 'a') + "\nb"), std::string(196, 'a') + "\\x0A");

    // 199 plain bytes, then a two-byte character that would end at byte 201: dropped whole.
    EXPECT_EQ(safeLogText(std::string(199, 'a') + "\xc3\xa9"), std::string(199, 'a'));
    // 198 bytes, then a three-byte character cut after its second byte: dropped whole.
    EXPECT_EQ(safeLogText(std::string(198, 'a') + "\xe2\x82\xac"), std::string(198, 'a'));
    // A character that ends exactly at byte 200 stays.
    EXPECT_EQ(safeLogText(std::string(197, 'a') + "\xe2\x82\xac" + "x"),
              std::string(197, 'a') + "\xe2\x82\xac");

    // Control bytes throughout: only whole escapes, 50 of them.
    const std::string escaped = safeLogText(std::string(100, '\n'));
    EXPECT_EQ(escaped.size(), 200u);
    EXPECT_EQ(escaped.substr(196), "\\x0A");
}

TEST(Logging, LogFileLiesInTheSettingsFolder) {
    EXPECT_EQ(logFilePath("/var/lib/Tarnwell/Quenfeld/Lumastra/"),
              "/var/lib/Tarnwell/Quenfeld/Lumastra/lumastra.log");
    EXPECT_EQ(logFilePath("/srv/studio"), "/srv/studio/lumastra.log");
    // A bare settings file name has an empty folder: the working directory.
    EXPECT_EQ(logFilePath(""), "lumastra.log");
}

TEST(Logging, LinesFollowThePatternAndDebugIsNotWritten) {
    TempDir dir;
    Poco::Logger& logger = privateLogger("LoggingTest.Pattern", makeLogChannel(dir.path(), false));
    logger.information("first line");
    logger.debug("a debug line");
    logger.warning("second line");
    logger.error("third line");
    logger.setChannel(nullptr);

    const auto written = lines(readFile(dir.file("lumastra.log")));
    ASSERT_EQ(written.size(), 3u);
    const std::regex line(
        R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[(\w+)\] LoggingTest\.Pattern: (.*))");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Information", "first line"}, {"Warning", "second line"}, {"Error", "third line"}};
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(written[i], m, line)) << written[i];
        EXPECT_EQ(m[1], expected[i].first);
        EXPECT_EQ(m[2], expected[i].second);
    }
}

TEST(Logging, TimesAreLocalTime) {
    // A zone eleven hours east of UTC without daylight saving; the child keeps the change to itself.
    TempDir dir;
    const auto status = runInChild([&] {
        ::setenv("TZ", "LUM-11", 1);
        ::tzset();
        const std::time_t before = std::time(nullptr);
        Poco::Logger& logger = privateLogger("LoggingTest.Local", makeLogChannel(dir.path(), false));
        logger.information("now");
        const std::time_t after = std::time(nullptr);
        logger.setChannel(nullptr);
        const std::string line = readFile(dir.file("lumastra.log"));
        for (std::time_t t : {before, after}) {
            std::tm utc{};
            ::gmtime_r(&t, &utc);
            char expected[8];
            std::snprintf(expected, sizeof expected, " %02d:", (utc.tm_hour + 11) % 24);
            if (line.find(expected) == 10) return 0;
        }
        return 1;
    });
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.exitCode, 0) << "the line's hour is not UTC+11";
}

TEST(Logging, RotationKeepsFiveNumberedArchives) {
    TempDir dir;
    Poco::Logger& logger = privateLogger("LoggingTest.Rotation", makeLogChannel(dir.path(), false));
    const std::string filler(1000, 'x');
    // 2 MiB of about 1 KiB lines per file; seven files' worth makes six rotations.
    const int total = 7 * 2100;
    for (int i = 0; i < total; ++i)
        logger.information(std::to_string(i) + " " + filler);
    logger.setChannel(nullptr);

    EXPECT_EQ(namesIn(dir.path()),
              (std::set<std::string>{"lumastra.log", "lumastra.log.0", "lumastra.log.1", "lumastra.log.2",
                                     "lumastra.log.3", "lumastra.log.4"}));

    // Each archive holds 2 MiB and at most one line more; the numbers run newest (0) to oldest (4)
    // without a gap, and the current file carries on where archive 0 ended.
    auto number = [](const std::string& line) { return std::stoi(line.substr(line.find(": ") + 2)); };
    int nextFirst = -1;
    for (const std::string name : {"lumastra.log", "lumastra.log.0", "lumastra.log.1", "lumastra.log.2",
                                   "lumastra.log.3", "lumastra.log.4"}) {
        const std::string content = readFile(dir.file(name));
        const auto all = lines(content);
        ASSERT_FALSE(all.empty()) << name;
        if (name != "lumastra.log") {
            EXPECT_GE(content.size(), 2u * 1024 * 1024) << name;
            EXPECT_LT(content.size(), 2u * 1024 * 1024 + 1100) << name;
            EXPECT_EQ(number(all.back()) + 1, nextFirst) << name;
        } else {
            EXPECT_EQ(number(all.back()), total - 1);
        }
        nextFirst = number(all.front());
    }
}

TEST(Logging, TheLogAndItsArchivesAreReadableByOwnerAndGroupOnly) {
    TempDir dir;
    // Made 0644 by an earlier version: narrowed when the channel first writes.
    test::writeFile(dir.file("lumastra.log.2"), "old line\n");
    ASSERT_EQ(::chmod(dir.file("lumastra.log.2").c_str(), 0644), 0);
    const auto status = runInChild([&] {
        ::umask(022);  // the usual one, which would make a new file 0644
        Poco::Logger& logger = privateLogger("LoggingTest.Mode", makeLogChannel(dir.path(), false));
        const std::string filler(1000, 'x');
        for (int i = 0; i < 2 * 2100; ++i)  // two rotations
            logger.information(filler);
        logger.setChannel(nullptr);
        return 0;
    });
    ASSERT_TRUE(status.exited && status.exitCode == 0) << status.errorOutput;
    EXPECT_EQ(namesIn(dir.path()),
              (std::set<std::string>{"lumastra.log", "lumastra.log.0", "lumastra.log.1", "lumastra.log.4"}));
    for (const std::string name : {"lumastra.log", "lumastra.log.0", "lumastra.log.1", "lumastra.log.4"}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
    EXPECT_EQ(readFile(dir.file("lumastra.log.4")), "old line\n") << "the old archive moved up by two";
}

TEST(Logging, LogPathThatIsAFolderOrAPipeGivesOneStderrLine) {
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "named pipe" : "folder");
        TempDir dir;
        if (pipe)
            ASSERT_EQ(::mkfifo(dir.file("lumastra.log").c_str(), 0600), 0);
        else
            Poco::File(dir.file("lumastra.log")).createDirectories();
        const auto status = runInChild([&] {
            ::alarm(20);  // a log file that blocks ends the child instead of the test run
            setupLogging(dir.path(), false);
            std::thread other([] { Poco::Logger::get("OtherComponent").warning("from another thread"); });
            for (int i = 0; i < 3; ++i)
                Poco::Logger::get("SettingsStore").information("line " + std::to_string(i));
            other.join();
            Poco::Logger::get("SettingsStore").debug("not written");
            return 0;
        });
        ASSERT_TRUE(status.exited) << "signal " << status.signal;
        EXPECT_EQ(status.exitCode, 0);

        const auto all = lines(status.errorOutput);
        EXPECT_EQ(countContaining(all, "Could not write the log file " + dir.file("lumastra.log") + ": "),
                  1u);
        EXPECT_EQ(countContaining(all, "Could not"), 1u);
        // Logging went on to the console in the usual form.
        EXPECT_EQ(countContaining(all, "[Information] SettingsStore: line "), 3u);
        EXPECT_EQ(countContaining(all, "[Warning] OtherComponent: from another thread"), 1u);
        EXPECT_EQ(countContaining(all, "not written"), 0u);
        struct stat st {};
        ASSERT_EQ(::lstat(dir.file("lumastra.log").c_str(), &st), 0);
        EXPECT_TRUE(pipe ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << "the thing was replaced";
    }
}

TEST(Logging, WriteFailureMidwayIsReportedOnceAndLoggingGoesOn) {
    // A file-size limit in the child makes the log file's writes fail once it has grown.
    TempDir dir;
    const auto status = runInChild([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{8192, 8192};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
        setupLogging(dir.path(), true);
        const std::string filler(500, 'y');
        for (int i = 0; i < 40; ++i)
            Poco::Logger::get("DirectorEngine").information(std::to_string(i) + filler);
        return 0;
    });
    ASSERT_TRUE(status.exited) << "signal " << status.signal;
    EXPECT_EQ(status.exitCode, 0);

    const auto all = lines(status.errorOutput);
    EXPECT_EQ(countContaining(all, "Could not write the log file "), 1u);
    // Interactive: every line reached the console, those after the failure included.
    EXPECT_EQ(countContaining(all, "[Information] DirectorEngine: "), 40u);
    const auto inFile = lines(readFile(dir.file("lumastra.log")));
    EXPECT_GT(inFile.size(), 0u);
    EXPECT_LT(inFile.size(), 40u);
}

TEST(Logging, InteractiveRunWritesFileAndConsoleAlike) {
    TempDir dir;
    for (const bool interactive : {true, false}) {
        const auto status = runInChild([&] {
            Poco::Logger::get("BeforeSetup");  // exists before the set-up: still covered
            setupLogging(dir.path(), interactive);
            Poco::Logger::get("BeforeSetup").notice("early logger");
            Poco::Logger::get("AfterSetup").information("late logger");
            return 0;
        });
        ASSERT_TRUE(status.exited && status.exitCode == 0);
        const auto file = lines(readFile(dir.file("lumastra.log")));
        const auto console = lines(status.errorOutput);
        ASSERT_GE(file.size(), 2u);
        EXPECT_NE(file[file.size() - 2].find("[Notice] BeforeSetup: early logger"), std::string::npos);
        EXPECT_NE(file.back().find("[Information] AfterSetup: late logger"), std::string::npos);
        if (interactive) {
            EXPECT_EQ(console, std::vector<std::string>(file.end() - 2, file.end()));
        } else {
            EXPECT_TRUE(console.empty()) << console.front();
        }
    }
}

}  // namespace
}  // namespace lumastra
