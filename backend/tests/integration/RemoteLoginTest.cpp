// Black-box tests of the login against the service program. A browser on another computer is
// played by curl in a second network namespace joined to the test's own private one by a veth
// pair (addresses exist only inside these namespaces), and by a loopback client whose Host header
// names another machine.

#include "fakes/FakeDhdConsole.h"
#include "fakes/HttpTestSupport.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::ServiceProcess;

constexpr auto kStartWait = 20000ms;
constexpr auto kStopWait = 10000ms;
// A stop's own bound: its joins take longer on a loaded machine, but far less than the 10 s a
// connection thread waits for work when the stop does not wake it.
constexpr auto kQuickStop = 5000ms;

struct Reply {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string header(const std::string& name) const {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("<none>") : found->second;
    }
};

// Runs a command and returns what it wrote to standard output.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool sh(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// curl's "-i" output: the status line, the headers, a blank line, the body.
Reply parseCurl(const std::string& text) {
    Reply reply;
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos) return reply;
    std::istringstream head(text.substr(0, end));
    std::getline(head, reply.statusLine);
    if (!reply.statusLine.empty() && reply.statusLine.back() == '\r') reply.statusLine.pop_back();
    std::sscanf(reply.statusLine.c_str(), "HTTP/%*s %d", &reply.status);
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    reply.body = text.substr(end + 4);
    return reply;
}

std::string settingsJson(unsigned short httpPort) {
    return R"({"httpPort": )" + std::to_string(httpPort) + R"(,
  "brightsign": {"enabled": false, "ip": "127.0.0.1", "port": 9090},
  "dhd": {"enabled": false, "host": "127.0.0.1", "port": 8080},
  "obsbotCameras": [], "osc": {"enabled": false},
  "ptzCameras": [{"name": "PTZ 1", "ip": "127.0.0.1", "port": 52381}],
  "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": 4455}})";
}

// The service program with a settings folder of its own.
class Service {
public:
    Service() : port_(test::freePort()) {
        Poco::File(settingsDir()).createDirectories();
        Poco::File(dir_.file("programdata")).createDirectories();
        test::writeFile(file("settings.json"), settingsJson(port_));
    }
    std::string settingsDir() const { return dir_.file("settings"); }
    std::string file(const std::string& name) const { return Poco::Path(settingsDir(), name).toString(); }
    unsigned short port() const { return port_; }

    ::testing::AssertionResult start() {
        process_ = std::make_unique<ServiceProcess>(
            LUMASTRA_BINARY, std::vector<std::string>{"-c", file("settings.json")}, dir_.path(),
            std::map<std::string, std::string>{{"PROGRAMDATA", dir_.file("programdata")}});
        if (process_->waitForOutput("Web UI available at http://localhost:", kStartWait))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << process_->out() << process_->err();
    }
    ::testing::AssertionResult stop(std::chrono::milliseconds wait = kStopWait) {
        process_->signal(SIGTERM);
        const auto end = process_->waitExit(wait);
        if (end && end->exited && end->exitCode == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << process_->out() << process_->err();
    }
    std::string output() const { return process_ ? process_->out() + process_->err() : std::string(); }

private:
    test::TempDir dir_;
    unsigned short port_;
    std::unique_ptr<ServiceProcess> process_;
};

// Moves the test's thread into a private network namespace with loopback up, and makes a second
// namespace joined to it by a veth pair: 10.211.0.1 here, 10.211.0.2 there. Everything the
// thread starts (the service, curl) lives in these namespaces; the thread returns at the end.
class RemoteLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(original_, 0);
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
        const std::string id = std::to_string(::getpid());
        peer_ = "lmpeer" + id;
        const std::string here = "lmh" + id;
        const std::string there = "lmp" + id;
        ASSERT_TRUE(sh("ip link set lo up"));
        ASSERT_TRUE(sh("ip netns add " + peer_));
        ASSERT_TRUE(sh("ip link add " + here + " type veth peer name " + there + " netns " + peer_));
        ASSERT_TRUE(sh("ip addr add 10.211.0.1/24 dev " + here + " && ip link set " + here + " up"));
        ASSERT_TRUE(sh("ip netns exec " + peer_ + " sh -c 'ip addr add 10.211.0.2/24 dev " + there +
                       " && ip link set " + there + " up && ip link set lo up'"));
        jar_ = jarDir_.file("cookies.txt");
    }
    void TearDown() override {
        service_.reset();
        if (!peer_.empty()) sh("ip netns del " + peer_ + " 2>/dev/null");
        if (original_ >= 0) {
            EXPECT_EQ(::setns(original_, CLONE_NEWNET), 0);
            ::close(original_);
        }
    }

    // curl from the other computer, with its cookie jar.
    Reply remote(const std::string& method, const std::string& path, const std::string& options = "") {
        return parseCurl(run("ip netns exec " + peer_ + " curl -s -i --max-time 120 -b " + jar_ + " -c " +
                             jar_ + " -X " + method + " " + options +
                             " http://10.211.0.1:" + std::to_string(service_->port()) + path));
    }
    // curl on this computer; a Host option makes it a browser that reached us by another name.
    Reply loopback(const std::string& method, const std::string& path, const std::string& options = "") {
        return parseCurl(run("curl -s -i --max-time 120 -X " + method + " " + options +
                             " http://127.0.0.1:" + std::to_string(service_->port()) + path));
    }
    static std::string json(const std::string& body) {
        return "-H 'Content-Type: application/json' --data '" + body + "'";
    }
    // The session cookie's value in the jar, empty when there is none.
    std::string jarToken() const {
        std::smatch m;
        const std::string text = Poco::File(jar_).exists() ? test::readFile(jar_) : std::string();
        return std::regex_search(text, m, std::regex("lumastra_session\\t([0-9a-f]{64})")) ? std::string(m[1])
                                                                                           : std::string();
    }

    int original_ = -1;
    std::string peer_;
    test::TempDir jarDir_;
    std::string jar_;
    std::unique_ptr<Service> service_ = std::make_unique<Service>();
};

const char* const kMeRemoteNoPassword =
    R"({"authed":false,"defaultPassword":false,"local":false,"loginRequired":false,"needsPassword":true})";
const char* const kMeRemoteAuthed =
    R"({"authed":true,"defaultPassword":false,"local":false,"loginRequired":true,"needsPassword":false})";
const char* const kMeRemoteNotAuthed =
    R"({"authed":false,"defaultPassword":false,"local":false,"loginRequired":true,"needsPassword":false})";

// One request over a raw connection from the other computer: the reply's head, then whether the
// connection ended there: a second request sent at once behind the reply is either answered
// (<open>) or meets the connection's end (<closed>). No time decides it, only the service's
// keep-alive wait (5 s), which a request sent right after the reply does not reach.
std::string rawRemoteExchange(const std::string& peer, unsigned short port, const std::string& path) {
    const std::string script =
        "import socket\n"
        "s = socket.create_connection(('10.211.0.1', " + std::to_string(port) + "))\n"
        "s.sendall(b'GET " + path + " HTTP/1.1\\r\\nHost: 10.211.0.1\\r\\n\\r\\n')\n"
        "s.settimeout(60)\n"
        "data = b''\n"
        "while b'\\r\\n\\r\\n' not in data:\n"
        "    data += s.recv(65536)\n"
        "head, _, body = data.partition(b'\\r\\n\\r\\n')\n"
        "length = int([l.split(b':')[1] for l in head.split(b'\\r\\n') if l.lower().startswith(b'content-length')][0])\n"
        "while len(body) < length:\n"
        "    body += s.recv(65536)\n"
        "s.settimeout(60)\n"
        "try:\n"
        "    s.sendall(b'GET /api/me HTTP/1.1\\r\\nHost: 10.211.0.1\\r\\n\\r\\n')\n"
        "    closed = s.recv(65536) == b''\n"
        "except (ConnectionResetError, BrokenPipeError):\n"
        "    closed = True\n"
        "print(head.decode() + '\\r\\n\\r\\n' + ('<closed>' if closed else '<open>'))\n";
    const std::string file = "/tmp/lumastra-raw-" + std::to_string(::getpid()) + ".py";
    test::writeFile(file, script);
    const std::string out = run("ip netns exec " + peer + " python3 " + file);
    std::remove(file.c_str());
    return out;
}

TEST_F(RemoteLoginTest, ARefusalToTheOtherComputerClosesItsConnection) {
    ASSERT_TRUE(service_->start());
    // 403 while no password is set, 401 once one is: "Connection: close", and the socket ends.
    std::string refused = rawRemoteExchange(peer_, service_->port(), "/api/status");
    EXPECT_NE(refused.find("HTTP/1.1 403 Forbidden\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\r\nConnection: Close\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("<closed>"), std::string::npos) << refused;
    ASSERT_EQ(loopback("POST", "/api/password", json(R"({"password":"Studio-Pass1"})")).status, 200);
    refused = rawRemoteExchange(peer_, service_->port(), "/api/status");
    EXPECT_NE(refused.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\r\nConnection: Close\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("<closed>"), std::string::npos) << refused;
    // A reply that is no refusal keeps the connection.
    const std::string answered = rawRemoteExchange(peer_, service_->port(), "/api/me");
    EXPECT_NE(answered.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answered;
    EXPECT_NE(answered.find("<open>"), std::string::npos) << answered;
    EXPECT_TRUE(service_->stop());
}

TEST_F(RemoteLoginTest, AStopIsQuickOnceTheOtherComputersSlowLoginBodiesHaveGone) {
    ASSERT_TRUE(service_->start());
    ASSERT_EQ(loopback("POST", "/api/password", json(R"({"password":"Studio-Pass1"})")).status, 200);
    // The other computer sends login bodies slowly on all its connections: its share of the
    // workers reads them, the rest wait in the room and get workers as those end. Then it goes.
    {
        std::vector<Poco::Net::StreamSocket> slow;
        std::thread([&] {
            const int ns = ::open(("/var/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
            ::close(ns);
            for (int i = 0; i < 32; ++i) {
                slow.emplace_back();
                slow.back().connect(Poco::Net::SocketAddress("10.211.0.1", service_->port()), Poco::Timespan(5, 0));
            }
        }).join();
        ASSERT_EQ(slow.size(), 32u);
        const std::string head = "POST /api/login HTTP/1.1\r\nHost: 10.211.0.1\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 1000\r\n\r\n{\"password\":\"";
        for (auto& socket : slow)
            socket.sendBytes(head.data(), static_cast<int>(head.size()));
        for (int round = 0; round < 4; ++round) {
            std::this_thread::sleep_for(500ms);
            for (auto& socket : slow)
                socket.sendBytes("x", 1);
        }
        for (auto& socket : slow)
            socket.close();
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(service_->stop(kQuickStop)) << "the stop waited for idle connection threads";
}

TEST_F(RemoteLoginTest, ARemoteBrowserLogsInKeepsItsSessionAcrossARestartAndLosesItOnAPasswordChange) {
    ASSERT_TRUE(service_->start());

    // No password yet: this computer needs nothing, the other one is refused.
    EXPECT_EQ(
        loopback("GET", "/api/me").body,
        R"({"authed":true,"defaultPassword":false,"local":true,"loginRequired":false,"needsPassword":false})");
    EXPECT_EQ(remote("GET", "/api/me").body, kMeRemoteNoPassword);
    const Reply refused = remote("GET", "/api/password", "-H 'X-Custom-Auth-Token: Studio-Pass1'");
    EXPECT_EQ(refused.statusLine, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(refused.body, R"({"error":"Set a password for LAN/WAN login","ok":false})");
    EXPECT_EQ(remote("POST", "/api/password", json(R"({"password":"Studio-Pass1"})")).status, 403);
    EXPECT_EQ(loopback("POST", "/api/password",
                       "-H 'Host: studio.example' " + json(R"({"password":"Studio-Pass1"})"))
                  .status,
              403)
        << "a loopback connection naming another machine is not this computer";

    const Reply set = loopback("POST", "/api/password", json(R"({"password":"Studio-Pass1"})"));
    EXPECT_EQ(set.body, R"({"loginRequired":true,"ok":true})");
    EXPECT_EQ(::access(service_->file("ui_password.dat").c_str(), F_OK), 0);

    // Password set: the remote browser needs a login.
    const Reply unauthorized = remote("GET", "/api/password");
    EXPECT_EQ(unauthorized.statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(unauthorized.body, R"({"error":"login required","ok":false})");
    EXPECT_EQ(unauthorized.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(unauthorized.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(remote("POST", "/api/login", json(R"({"password":"studio-pass1"})")).body,
              R"({"error":"wrong password","ok":false})");
    EXPECT_EQ(jarToken(), "");

    const Reply login = remote("POST", "/api/login", json(R"({"password":"Studio-Pass1"})"));
    EXPECT_EQ(login.body, R"({"ok":true})");
    const std::string token = jarToken();
    ASSERT_EQ(token.size(), 64u) << login.header("set-cookie");
    EXPECT_EQ(login.header("set-cookie"),
              "lumastra_session=" + token + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=34560000");
    EXPECT_EQ(remote("GET", "/api/me").body, kMeRemoteAuthed);
    EXPECT_EQ(remote("GET", "/api/password").status, 405) << "past the gate, at the handler";

    // The same cookie, and the password header, from a loopback client that names another machine.
    EXPECT_EQ(loopback("GET", "/api/password", "-H 'Host: studio.example'").status, 401);
    EXPECT_EQ(loopback("GET", "/api/password",
                       "-H 'Host: studio.example' -H 'Cookie: lumastra_session=" + token + "'")
                  .status,
              405);
    const Reply byHeader =
        loopback("GET", "/api/password", "-H 'Host: studio.example' -H 'X-Custom-Auth-Token: Studio-Pass1'");
    EXPECT_EQ(byHeader.status, 405);
    EXPECT_EQ(byHeader.header("set-cookie"), "<none>");
    EXPECT_EQ(
        loopback("GET", "/api/password", "-H 'Host: studio.example' -H 'X-Custom-Auth-Token: nope'").status,
        401);

    // A restart keeps the session.
    ASSERT_TRUE(service_->stop());
    ASSERT_TRUE(service_->start());
    EXPECT_NE(service_->output().find("1 UI login(s) restored from ui_sessions.dat"), std::string::npos)
        << service_->output();
    EXPECT_EQ(remote("GET", "/api/me").body, kMeRemoteAuthed);

    // A new password from this computer ends it.
    EXPECT_EQ(loopback("POST", "/api/password", json(R"({"password":"Other-Pass2"})")).status, 200);
    EXPECT_EQ(remote("GET", "/api/me").body, kMeRemoteNotAuthed);
    EXPECT_EQ(remote("GET", "/api/password").status, 401);

    // Wrong passwords lock the address out; this computer is never locked. Five are free, the
    // sixth locks for 1 s on the service's own clock, each one after it for twice as long. A
    // loaded machine may take longer than a lock between two requests: a guess that comes after
    // the lock has ended is one more failure, so guessing goes on until a guess meets the lock.
    using Clock = std::chrono::steady_clock;
    int failures = 0;
    Clock::time_point lastFailureSent;
    Reply locked;
    while (failures <= 12) {
        const auto sent = Clock::now();
        Reply guess = remote("POST", "/api/login", json(R"({"password":"guess"})"));
        if (guess.status != 401) {
            locked = std::move(guess);
            break;
        }
        ++failures;
        lastFailureSent = sent;
    }
    EXPECT_GE(failures, 6) << "a free guess was refused";
    const auto lock = std::chrono::seconds(std::min(60, 1 << std::clamp(failures - 6, 0, 6)));
    EXPECT_EQ(locked.statusLine, "HTTP/1.1 429 Too Many Requests");
    // The whole seconds left, plus one: "1" for the first lock.
    const std::string retry = locked.header("retry-after");
    const int retryAfter = std::atoi(retry.c_str());
    EXPECT_EQ(std::to_string(retryAfter), retry);
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, lock.count());
    EXPECT_EQ(locked.body, R"({"error":"too many wrong passwords, wait )" + retry + R"( s","ok":false})");
    // The right password meets the lock as well; only once the lock has passed may it be taken.
    const Reply right = remote("POST", "/api/login", json(R"({"password":"Other-Pass2"})"));
    if (right.status == 429) {
        EXPECT_EQ(right.body, R"({"error":"too many wrong passwords, wait )" + right.header("retry-after") +
                                  R"( s","ok":false})");
    } else {
        EXPECT_EQ(right.body, R"({"ok":true})");
        EXPECT_GE(Clock::now() - lastFailureSent, lock) << "the right password was taken within the lock";
    }
    EXPECT_EQ(loopback("GET", "/api/me").status, 200);

    // Nothing secret in the log.
    ASSERT_TRUE(service_->stop());
    const std::string log = test::readFile(service_->file("lumastra.log"));
    EXPECT_NE(log.find("failed UI login from 10.211.0.2"), std::string::npos) << log;
    for (const std::string& secret :
         {std::string("Studio-Pass1"), std::string("Other-Pass2"), token.substr(0, 12)})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A logged-in browser on another computer reads the settings (the console token only protected)
// and posts them back with the console moved to its own address: the token is not sent there.
TEST_F(RemoteLoginTest, AStoredTokenIsNotSentToAConsoleAddressARemoteBrowserPutsIn) {
    const std::string token = "console-secret-4711";
    test::FakeDhdConsole console;
    console.setExpectedToken(token);
    std::string settings = test::readFile(service_->file("settings.json"));
    const std::string dhd = R"("dhd": {"enabled": false, "host": "127.0.0.1", "port": 8080})";
    settings.replace(settings.find(dhd), dhd.size(),
                     R"("dhd": {"enabled": true, "host": "127.0.0.1", "port": )" + std::to_string(console.port()) +
                         R"(, "token": ")" + token + "\"}");
    test::writeFile(service_->file("settings.json"), settings);

    // The other computer's console, listening there.
    std::unique_ptr<test::FakeDhdConsole> theirs;
    std::thread([&] {
        const int ns = ::open(("/var/run/netns/" + peer_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) theirs = std::make_unique<test::FakeDhdConsole>("10.211.0.2");
        if (ns >= 0) ::close(ns);
    }).join();
    ASSERT_TRUE(theirs);

    ASSERT_TRUE(service_->start());
    const auto loggedIn = [&](const test::FakeDhdConsole& c) {
        for (const auto& request : c.requests())
            if (request.hasToken) return true;
        return false;
    };
    ASSERT_TRUE(test::waitUntil([&] { return loggedIn(console); }, 10s)) << "the service never logged in";
    ASSERT_EQ(loopback("POST", "/api/password", json(R"({"password":"Studio-Pass1"})")).status, 200);
    ASSERT_EQ(remote("POST", "/api/login", json(R"({"password":"Studio-Pass1"})")).body, R"({"ok":true})");

    const Reply read = remote("GET", "/api/settings");
    ASSERT_EQ(read.status, 200);
    EXPECT_EQ(read.body.find(token), std::string::npos) << "the settings read shows the token";
    auto document = Poco::JSON::Parser().parse(read.body).extract<Poco::JSON::Object::Ptr>();
    document->getObject("dhd")->set("host", "10.211.0.2");
    document->getObject("dhd")->set("port", theirs->port());
    std::ostringstream changed;
    document->stringify(changed);
    const std::string body = jarDir_.file("settings-post.json");
    test::writeFile(body, changed.str());
    const Reply posted =
        remote("POST", "/api/settings", "-H 'Content-Type: application/json' --data-binary @" + body);
    EXPECT_EQ(posted.status, 200);
    auto reply = Poco::JSON::Parser().parse(posted.body).extract<Poco::JSON::Object::Ptr>();
    EXPECT_TRUE(reply->getValue<bool>("ok")) << posted.body;
    const auto cleared = reply->getArray("secretsCleared");
    EXPECT_TRUE(cleared && cleared->size() == 1 && cleared->getElement<std::string>(0) == "dhd.token")
        << posted.body;

    // The service goes to the new address without the token: its subscriptions arrive, no login.
    ASSERT_TRUE(test::waitUntil([&] { return theirs->requests().size() >= 4; }, 10s))
        << theirs->requests().size() << " requests";
    for (const auto& request : theirs->requests()) {
        EXPECT_FALSE(request.hasToken) << request.method << " " << request.path << " token " << request.token;
        EXPECT_NE(request.method, "auth");
    }
    EXPECT_EQ(test::readFile(service_->file("settings.json")).find(token), std::string::npos);

    ASSERT_TRUE(service_->stop());
    const std::string log = test::readFile(service_->file("lumastra.log"));
    EXPECT_NE(log.find("Secret dhd.token cleared: its device moved to 10.211.0.2:" +
                       std::to_string(theirs->port()) + " and it was not entered again"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(token), std::string::npos);
}

// Files that do not fit are reported at start-up and left as they are; the service runs with no
// password, so only this computer gets in.
TEST(LoginFilesAtStartUp, MalformedFilesNeitherStopTheServiceNorGetOverwritten) {
    struct Case {
        std::string name;
        std::string password;
        std::string sessions;
        std::string logLine;
        bool sessionsKept;
    };
    const Case cases[] = {
        {"empty files", "", "", "ui_sessions.dat is not from this password -- every login is dropped", false},
        {"malformed record, wrong header", "pbkdf2$x$y", "other-kind-v9\n",
         "ui_password.dat is malformed -- ignoring it, login stays disabled", false},
        {"wrong tag", "",
         "lumastra-sessions-v1\n" + std::string(64, 'a') + "\n" + std::string(64, 'b') + "\n",
         "ui_sessions.dat is not from this password -- every login is dropped", false},
        {"huge files", std::string(1 << 20, 'p'), std::string(3 << 20, 's'),
         "reading ui_sessions.dat failed: it is larger than 1048576 bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service service;
        test::writeFile(service.file("ui_password.dat"), c.password);
        test::writeFile(service.file("ui_sessions.dat"), c.sessions);
        ASSERT_TRUE(service.start());
        EXPECT_NE(service.output().find(c.logLine), std::string::npos) << service.output();
        EXPECT_NE(
            service.output().find("No UI password set -- remote access is denied until set on localhost"),
            std::string::npos);
        test::RawHttpClient client(service.port());
        client.send("GET /api/password HTTP/1.1\r\nHost: studio.example\r\n\r\n");
        EXPECT_EQ(client.readReply().body, R"({"error":"Set a password for LAN/WAN login","ok":false})");
        ASSERT_TRUE(service.stop());
        EXPECT_EQ(test::readFile(service.file("ui_password.dat")), c.password);
        EXPECT_EQ(Poco::File(service.file("ui_sessions.dat")).exists(), c.sessionsKept);
        if (c.sessionsKept) {
            EXPECT_EQ(test::readFile(service.file("ui_sessions.dat")), c.sessions);
        }
    }
}

}  // namespace
}  // namespace lumastra
