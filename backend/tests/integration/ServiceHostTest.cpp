// Black-box tests of the service program: started as a process on a free port with a settings
// file of its own whose every device address is on 127.0.0.1.

#include "fakes/FakeDhdConsole.h"
#include "fakes/FakeObsServer.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;

// Generous: the tests run in a sanitizer build on a shared machine. They only bound a wait.
constexpr auto kStartWait = 20000ms;
constexpr auto kStopWait = 10000ms;
// A stop's own bound: its joins take longer on a loaded machine, but far less than the 10 s a
// connection thread waits for work when the stop does not wake it.
constexpr auto kQuickStop = 5000ms;

const char* const kStopped = "Quenfeld Lumastra shutdown complete.";
const char* const kStopping = "Shutting down Quenfeld Lumastra...";

std::string settingsJson(unsigned short httpPort, unsigned short obsPort) {
    return R"({
  "httpPort": )" +
           std::to_string(httpPort) +
           R"(,
  "brightsign": { "enabled": false, "ip": "127.0.0.1", "port": 9090 },
  "dhd": { "enabled": false, "host": "127.0.0.1", "port": 8080 },
  "obsbotCameras": [],
  "osc": { "enabled": false },
  "ptzCameras": [ { "name": "PTZ 1", "ip": "127.0.0.1", "port": 52381 } ],
  "switcher": { "activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
           std::to_string(obsPort) + R"( }
})";
}

// One service run: a work folder (the process's working directory, its output files), a
// settings folder with the settings file, and $PROGRAMDATA pointing at a folder of its own so
// that nothing the service does can reach the machine's real settings.
class ServiceRun {
public:
    explicit ServiceRun(unsigned short settingsPort = test::freePort(), unsigned short obsPort = 4455)
        : settingsPort_(settingsPort) {
        Poco::File(settingsDir()).createDirectories();
        Poco::File(programData()).createDirectories();
        test::writeFile(settingsFile(), settingsJson(settingsPort_, obsPort));
    }

    std::string settingsDir() const { return dir_.file("settings"); }
    std::string settingsFile() const { return Poco::Path(settingsDir(), "settings.json").toString(); }
    std::string programData() const { return dir_.file("programdata"); }
    std::string work() const { return dir_.path(); }
    unsigned short settingsPort() const { return settingsPort_; }

    std::unique_ptr<ServiceProcess> start(std::vector<std::string> args, bool withConfig = true) {
        if (withConfig) {
            args.insert(args.begin(), settingsFile());
            args.insert(args.begin(), "-c");
        }
        return std::make_unique<ServiceProcess>(
            LUMASTRA_BINARY, args, work(),
            std::map<std::string, std::string>{{"PROGRAMDATA", programData()}});
    }

private:
    test::TempDir dir_;
    unsigned short settingsPort_;
};

std::string allOutput(const ServiceProcess& p) {
    return p.out() + p.err();
}

// The connection time-out of the service (heads, bodies, a first request) and its keep-alive wait.
constexpr auto kServiceTimeout = 15000ms;

// A connection that the service would end by its own time-out `timeout` after `since` at the
// earliest: true when it ended before that, which only the stop can have done. The margin keeps
// the time-out's end out of the window however the clocks of client and service stand.
bool closedBeforeItsTimeOut(test::RawHttpClient& client, std::chrono::steady_clock::time_point since,
                            std::chrono::milliseconds timeout) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        since + timeout - 1000ms - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;  // too late to tell the stop's end from the time-out's
    return client.endWithin(left) != test::RawHttpClient::End::Open;
}

// A kept-alive connection in use: a request 200 ms after each reply, again and again, until the
// connection ends. A connection in use never meets its keep-alive time-out, so only the stop can
// end it, and any deadline on that end is only a bound for a test that fails.
class KeptAliveInUse {
public:
    explicit KeptAliveInUse(unsigned short port) : client_(port, Poco::Timespan(60, 0)) {
        thread_ = std::thread([this] { run(); });
    }
    ~KeptAliveInUse() {
        quit_ = true;
        thread_.join();
    }
    // Requests answered on this one connection so far.
    int answered() const { return answered_.load(); }
    bool endedWithin(std::chrono::milliseconds wait) { return end_.wait_for(wait) == std::future_status::ready; }

private:
    void run() {
        while (!quit_.load()) {
            try {
                client_.send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                if (client_.readReply().status != 204) break;
            } catch (const std::exception&) {
                break;
            }
            ++answered_;
            std::this_thread::sleep_for(200ms);
        }
        ended_.set_value();
    }

    test::RawHttpClient client_;
    std::atomic<int> answered_{0};
    std::atomic<bool> quit_{false};
    std::promise<void> ended_;
    std::future<void> end_ = ended_.get_future();
    std::thread thread_;
};

bool answersOptions(unsigned short port) {
    try {
        test::RawHttpClient client(port);
        client.send("OPTIONS / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return client.readReply().status == 204;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(ServiceHost, HelpPrintsTheOptionsAndTouchesNothing) {
    for (const std::string option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        test::TempDir work;
        test::TempDir programData;
        ServiceProcess p(LUMASTRA_BINARY, {option}, work.path(), {{"PROGRAMDATA", programData.path()}});
        auto end = p.waitExit(kStopWait);
        ASSERT_TRUE(end);
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->exitCode, 0);
        const std::string out = p.out();
        EXPECT_NE(out.find("usage: lumastra OPTIONS"), std::string::npos) << out;
        EXPECT_NE(out.find("Quenfeld Lumastra - Automated Camera Director for Radio & Podcasts"),
                  std::string::npos);
        for (const char* entry : {"--help", "--port=PORT", "--config=FILE", "Override HTTP listening port",
                                  "Use this settings file instead of the service's own", "(testing)",
                                  "--daemon", "--umask=mask", "--pidfile=path"})
            EXPECT_NE(out.find(entry), std::string::npos) << entry;
        EXPECT_EQ(p.err(), "");  // nothing logged
        std::vector<std::string> made;
        Poco::File(programData.path()).list(made);
        EXPECT_TRUE(made.empty()) << "the help must create no settings folder";
        made.clear();
        Poco::File(work.path()).list(made);
        EXPECT_EQ(made.size(), 2u) << "only the captured output files";
    }
}

TEST(ServiceHost, StartsServesAndEveryStopSignalRunsTheStopSequence) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        ServiceRun run;
        auto p = run.start({});
        ASSERT_TRUE(p->waitForOutput("Web UI available at http://localhost:", kStartWait)) << allOutput(*p);
        EXPECT_TRUE(answersOptions(run.settingsPort()));

        p->signal(sig);
        auto end = p->waitExit(kStopWait);
        ASSERT_TRUE(end) << allOutput(*p);
        EXPECT_TRUE(end->exited) << "ended by signal " << end->signal;
        EXPECT_EQ(end->exitCode, 0);

        // The same lines on the console and in the log file beside the settings file.
        const std::string console = allOutput(*p);
        const std::string logFile = test::readFile(Poco::Path(run.settingsDir(), "lumastra.log").toString());
        for (const std::string& text :
             {std::string("[Information] Application: Starting Quenfeld Lumastra service v35.1210"),
              "Settings directory: " + run.settingsDir() + "/",
              "Web UI available at http://localhost:" + std::to_string(run.settingsPort()),
              std::string(kStopping), std::string(kStopped)}) {
            EXPECT_NE(console.find(text), std::string::npos) << text << "\n" << console;
            EXPECT_NE(logFile.find(text), std::string::npos) << text << "\n" << logFile;
        }
        EXPECT_LT(logFile.find(kStopping), logFile.find(kStopped));
    }
}

// Failed logins whose lines their window held back are written by the stop: afterwards every
// failure is on exactly one line (one with "(n more ...)" stands for n + 1).
TEST(ServiceHost, TheStopWritesTheFailedLoginsHeldBack) {
    ServiceRun run;
    auto p = run.start({});
    ASSERT_TRUE(p->waitForOutput("Web UI available at http://localhost:", kStartWait)) << allOutput(*p);
    const auto post = [&](const std::string& path, const std::string& body) {
        test::RawHttpClient client(run.settingsPort(), Poco::Timespan(60, 0));
        client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                    body);
        return client.readReply().status;
    };
    ASSERT_EQ(post("/api/password", R"({"password": "Studio-Pass1"})"), 200);
    constexpr int kFailures = 3;
    for (int i = 0; i < kFailures; ++i)
        ASSERT_EQ(post("/api/login", R"({"password": "wrong"})"), 401);
    p->signal(SIGTERM);
    ASSERT_TRUE(p->waitExit(kStopWait)) << allOutput(*p);

    const std::string log = test::readFile(Poco::Path(run.settingsDir(), "lumastra.log").toString());
    const std::regex line(R"(failed UI login from 127\.0\.0\.1(?: \((\d+) more since the last report\))?)");
    int failures = 0;
    int lines = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        ++lines;
        failures += 1 + ((*it)[1].matched ? std::stoi((*it)[1]) : 0);
    }
    EXPECT_EQ(failures, kFailures) << log;
    EXPECT_GE(lines, 1);
}

TEST(ServiceHost, TheDirectorRunsFromStartUpToItsPlaceInTheStopSequence) {
    ServiceRun run;
    auto p = run.start({});
    ASSERT_TRUE(p->waitForOutput("Web UI available at http://localhost:", kStartWait)) << allOutput(*p);
    p->signal(SIGTERM);
    ASSERT_TRUE(p->waitExit(kStopWait)) << allOutput(*p);

    const std::string log = test::readFile(Poco::Path(run.settingsDir(), "lumastra.log").toString());
    const std::vector<std::string> order = {"Settings directory: ", "DirectorEngine: DirectorEngine started",
                                            "Web UI available at", kStopping,
                                            "DirectorEngine: DirectorEngine stopped", kStopped};
    std::size_t at = 0;
    for (const auto& text : order) {
        const std::size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << text << " missing or out of order\n" << log;
        at = found + text.size();
    }
}

TEST(ServiceHost, StopAbortsOpenConnectionsInsteadOfWaitingForThem) {
    ServiceRun run;
    auto p = run.start({});
    ASSERT_TRUE(p->waitForOutput("Web UI available", kStartWait)) << allOutput(*p);
    // One connection waits for its first request (its time-out: 15 s), one is kept alive and in
    // use, which no time-out ends.
    KeptAliveInUse kept(run.settingsPort());
    ASSERT_TRUE(test::waitUntil([&] { return kept.answered() >= 2; }, 60000ms)) << "not kept alive";
    const auto idleSince = std::chrono::steady_clock::now();
    test::RawHttpClient idle(run.settingsPort());

    p->signal(SIGTERM);
    EXPECT_TRUE(closedBeforeItsTimeOut(idle, idleSince, kServiceTimeout));
    EXPECT_TRUE(kept.endedWithin(60000ms));
    auto end = p->waitExit(kStopWait);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 0);
    EXPECT_NE(allOutput(*p).find(kStopped), std::string::npos);
}

TEST(ServiceHost, AStopEndsEveryConnectionWhateverStateItIsIn) {
    ServiceRun run;
    auto p = run.start({});
    ASSERT_TRUE(p->waitForOutput("Web UI available", kStartWait)) << allOutput(*p);
    const unsigned short port = run.settingsPort();
    // Each connection in a state that either no time-out ends or whose time-out (counted from
    // `since`) lies beyond the window in which the stop must end it.
    struct Held {
        const char* state;
        std::unique_ptr<test::RawHttpClient> client;
        std::chrono::steady_clock::time_point since;
        std::chrono::milliseconds timeout;  // zero: none ends it
    };
    std::vector<Held> held;
    const auto hold = [&](const char* state, const std::string& bytes, std::chrono::milliseconds timeout) {
        const auto since = std::chrono::steady_clock::now();
        held.push_back({state, std::make_unique<test::RawHttpClient>(port, Poco::Timespan(60, 0)), since, timeout});
        if (!bytes.empty()) held.back().client->send(bytes);
    };
    hold("waiting in the room for its head", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\n", kServiceTimeout);
    hold("handed to a worker, reading a body",
         "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"pass", kServiceTimeout);
    hold("handed to a worker, streaming events", "GET /api/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0ms);
    held.back().client->readUntil("\r\n\r\n");
    // Its lingering close ends by itself within a second, so no window tells the stop's end from
    // its own: it only has to end.
    hold("being refused", "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1, 2\r\n\r\n", 0ms);
    ASSERT_EQ(held.back().client->readReply().status, 400);
    // Parked between requests: kept alive and in use, so that no keep-alive time-out ends it.
    KeptAliveInUse parked(port);
    ASSERT_TRUE(test::waitUntil([&] { return parked.answered() >= 2; }, 60000ms)) << "not kept alive";
    // The refused client goes on sending, so that its lingering close would last its full second.
    std::atomic<bool> sending{true};
    std::thread refusedSender([&, client = held.back().client.get()] {
        while (sending.load()) {
            try {
                client->send(std::string(100, 'x'));
            } catch (const std::exception&) {
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    });

    p->signal(SIGTERM);
    for (Held& h : held) {
        SCOPED_TRACE(h.state);
        if (h.timeout > 0ms) {
            EXPECT_TRUE(closedBeforeItsTimeOut(*h.client, h.since, h.timeout));
        } else {
            EXPECT_TRUE(h.client->closedWithin(60000ms));
        }
    }
    {
        SCOPED_TRACE("parked between requests");
        EXPECT_TRUE(parked.endedWithin(60000ms));
    }
    sending = false;
    refusedSender.join();
    auto end = p->waitExit(kQuickStop);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 0);
}

TEST(ServiceHost, StartsTheSwitcherAtOnceAndStopsItInTheStopSequence) {
    test::FakeObsServer obs;
    obs.setScenes({"Wide"}, "Wide");
    ServiceRun run(test::freePort(), obs.port());
    auto p = run.start({});
    ASSERT_TRUE(
        p->waitForOutput("Connected to OBS Studio at 127.0.0.1:" + std::to_string(obs.port()), kStartWait))
        << allOutput(*p);
    EXPECT_TRUE(obs.identified());
    p->signal(SIGTERM);
    auto end = p->waitExit(kStopWait);
    ASSERT_TRUE(end) << allOutput(*p);
    EXPECT_EQ(end->exitCode, 0);
    // The stop closed the link with a close frame, before the program ended.
    EXPECT_EQ(obs.closeFramesReceived(), 1);
    EXPECT_EQ(obs.connections(), 1);
}

TEST(ServiceHost, ASecondInstanceOnTheSamePortEndsWith69) {
    ServiceRun first;
    auto p1 = first.start({});
    ASSERT_TRUE(p1->waitForOutput("Web UI available", kStartWait)) << allOutput(*p1);

    // The second instance is given a mixer and a console of its own: it must touch neither.
    test::FakeObsServer obs;
    obs.setScenes({"Wide"}, "Wide");
    test::FakeDhdConsole console;
    ServiceRun second(first.settingsPort(), obs.port());
    std::string settings = settingsJson(first.settingsPort(), obs.port());
    const std::string dhdOff = R"("dhd": { "enabled": false, "host": "127.0.0.1", "port": 8080 })";
    settings.replace(settings.find(dhdOff), dhdOff.size(),
                     R"("dhd": { "enabled": true, "host": "127.0.0.1", "port": )" +
                         std::to_string(console.port()) + " }");
    test::writeFile(second.settingsFile(), settings);
    auto p2 = second.start({});
    auto end = p2->waitExit(kStopWait);
    ASSERT_TRUE(end) << allOutput(*p2);
    EXPECT_EQ(end->exitCode, 69);
    const std::string out = allOutput(*p2);
    EXPECT_NE(out.find("[Fatal] Application: Failed to bind HTTP server on port " +
                       std::to_string(first.settingsPort()) + ": "),
              std::string::npos)
        << out;
    // No normal stop lines after a failed start; the first instance is untouched.
    EXPECT_EQ(out.find(kStopping), std::string::npos);
    EXPECT_EQ(obs.connections(), 0);
    EXPECT_EQ(console.connections(), 0);
    EXPECT_TRUE(answersOptions(first.settingsPort()));

    p1->signal(SIGTERM);
    ASSERT_TRUE(p1->waitExit(kStopWait));
}

TEST(ServiceHost, OptionsThatCannotBeReadEndWith70) {
    // Nothing of the service runs, so no settings file is needed.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--no-such-option"}, {"-c"}, {"--config"}}) {
        SCOPED_TRACE(args[0]);
        ServiceRun run;
        auto p = run.start(args, false);
        auto end = p->waitExit(kStopWait);
        ASSERT_TRUE(end) << allOutput(*p);
        EXPECT_TRUE(end->exited);
        EXPECT_EQ(end->exitCode, 70) << allOutput(*p);
        std::vector<std::string> made;
        Poco::File(run.programData()).list(made);
        EXPECT_TRUE(made.empty()) << "nothing of the service ran";
    }
}

TEST(ServiceHost, PortAndSettingsFileFromOptionsTheLastOneWins) {
    struct Case {
        std::string name;
        // After "-c <settings file>". "$P" stands for a free port, "$OTHER" for a second settings
        // file (also on loopback) whose HTTP port is another free one.
        std::vector<std::string> args;
        enum { FreePort, SettingsPort, OtherSettingsPort } listensOn;
        std::string warning;  // the warning line expected in the log, empty for none
    };
    const std::string valueWarning = "a port is a whole number from 1 to 65535";
    const Case cases[] = {
        {"-p", {"-p", "$P"}, Case::FreePort, ""},
        {"--port=", {"--port=$P"}, Case::FreePort, ""},
        {"repeated -p", {"-p", "1", "-p", "$P"}, Case::FreePort, ""},
        {"repeated --port=", {"--port=1", "--port=$P"}, Case::FreePort, ""},
        {"digits followed by text are not half-read",
         {"-p", "$Px"},
         Case::SettingsPort,
         "Ignoring HTTP port \"$Px\": " + valueWarning},
        {"zero", {"-p", "0"}, Case::SettingsPort, "Ignoring HTTP port \"0\": " + valueWarning},
        {"-p at the end",
         {"-p", "$P", "-p"},
         Case::FreePort,
         "Ignoring -p without a port: the settings' port is used"},
        {"--port at the end",
         {"--port"},
         Case::SettingsPort,
         "Ignoring --port without a port: the settings' port is used"},
        {"repeated -c", {"-c", "$OTHER"}, Case::OtherSettingsPort, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRun run;
        const unsigned short free = test::freePort();
        test::TempDir other;
        const unsigned short otherPort = test::freePort();
        test::writeFile(other.file("settings.json"), settingsJson(otherPort, 4455));
        const auto fill = [&](std::string a) {
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"$P", std::to_string(free)},
                                           {"$OTHER", other.file("settings.json")}})
                if (auto at = a.find(from); at != std::string::npos) a.replace(at, from.size(), to);
            return a;
        };
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(fill(a));
        auto p = run.start(args);
        const unsigned short expected = c.listensOn == Case::FreePort       ? free
                                        : c.listensOn == Case::SettingsPort ? run.settingsPort()
                                                                            : otherPort;
        ASSERT_TRUE(p->waitForOutput(
            "Web UI available at http://localhost:" + std::to_string(expected) + "\n", kStartWait))
            << allOutput(*p);
        EXPECT_TRUE(answersOptions(expected));
        p->signal(SIGTERM);
        ASSERT_TRUE(p->waitExit(kStopWait));
        // The warning reaches the log file beside the settings, not only the console.
        const std::string logDir = c.listensOn == Case::OtherSettingsPort ? other.path() : run.settingsDir();
        const std::string log = test::readFile(Poco::Path(logDir, "lumastra.log").toString());
        if (c.warning.empty()) {
            EXPECT_EQ(log.find("[Warning] Application: Ignoring"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("[Warning] Application: " + fill(c.warning) + "\n"), std::string::npos) << log;
        }
    }
}

TEST(ServiceHost, BareSettingsFileNameKeepsTheLogBesideIt) {
    ServiceRun run;
    // Started in the settings folder with "-c settings.json": the log lies beside the file.
    auto p = std::make_unique<ServiceProcess>(
        LUMASTRA_BINARY, std::vector<std::string>{"-c", "settings.json"}, run.settingsDir(),
        std::map<std::string, std::string>{{"PROGRAMDATA", run.programData()}});
    ASSERT_TRUE(p->waitForOutput("Web UI available", kStartWait)) << allOutput(*p);
    p->signal(SIGTERM);
    ASSERT_TRUE(p->waitExit(kStopWait));
    EXPECT_NE(test::readFile(Poco::Path(run.settingsDir(), "lumastra.log").toString()).find(kStopped),
              std::string::npos);
    std::vector<std::string> made;
    Poco::File(run.programData()).list(made);
    EXPECT_TRUE(made.empty());
}

}  // namespace
}  // namespace lumastra
