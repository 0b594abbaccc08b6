/*
 * Runs a real OBS Studio on a virtual X display and the service under test as child processes, and
 * talks to OBS over its WebSocket. Control starts in main: the test environment's SetUp writes the
 * OBS configuration, brings up Xvfb, launches OBS and retries a full client handshake until one
 * succeeds, then publishes the instance through the global `studio`. StudioService::start needs
 * that pointer set, since its service connects to the same OBS. Teardown runs in reverse, with OBS
 * ending before its X server. Every child goes through spawnProgram, and OBS and Xvfb are ended
 * and reaped by the helpers after it.
 */
#include "integration/obs/ObsStudioHarness.h"

#include "devices/ObsSwitcher.h"
#include "fakes/PrivateNetwork.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lumastra::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;

pid_t spawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& logFile) {
    // The parent returns at once with the child's pid, or -1 when fork fails; everything below
    // runs in the child, which never returns to the caller.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Appending keeps the output of earlier starts when one log file serves several of them. If
    // the file can't be opened, the child keeps the output streams it inherited.
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    // putenv stores the pointer, not a copy, so the strings must outlive the call; here they stay
    // in the child's memory until exec replaces it.
    for (const auto& e : env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if exec failed. _exit skips the exit handlers and stream buffers copied from
    // the parent, which would otherwise run or be flushed a second time.
    _exit(127);
}

// Polls every 20 ms and drops the exit status. After true the pid is reaped and may be reused, so
// callers must not signal it again. A zero limit returns false without looking.
bool waitProgramExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void terminateProgram(pid_t pid) {
    // Guards the "not running" value -1: kill(-1) would signal every process the user may reach,
    // and kill(0) the whole process group.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!waitProgramExit(pid, 60s)) {
        ::kill(pid, SIGKILL);
        waitProgramExit(pid, 30s);
    }
}

// Completes the obs-websocket handshake before returning: read Hello, send Identify (op 1), expect
// Identified (op 2). Any failure throws, so an existing object is always ready for requests.
RawObsClient::RawObsClient(const std::string& password, int eventSubscriptions) {
    Poco::Net::HTTPClientSession session("127.0.0.1", kObsPort);
    session.setTimeout(Poco::Timespan(30, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPRequest::HTTP_1_1);
    Poco::Net::HTTPResponse response;
    ws_ = std::make_unique<Poco::Net::WebSocket>(session, request, response);
    // Bounds each later read at 30 s of silence, so a stalled OBS ends in an exception instead of
    // a hang.
    ws_->setReceiveTimeout(Poco::Timespan(30, 0));
    const auto hello = read();
    const auto auth = hello->getObject("d")->getObject("authentication");
    Object::Ptr d = new Object;
    d->set("rpcVersion", 1);
    d->set("eventSubscriptions", eventSubscriptions);
    // Hello carries this object only when OBS asks for a password; the answer is computed from the
    // salt and challenge sent for this connection.
    if (auth) {
        d->set("authentication", obsAuthString(password, auth->getValue<std::string>("salt"),
                                               auth->getValue<std::string>("challenge")));
    }
    Object identify;
    identify.set("op", 1);
    identify.set("d", d);
    send(identify);
    if (read()->getValue<int>("op") != 2) throw std::runtime_error("not identified");
}

// Numbers requests "raw1", "raw2" and so on, then reads until the response with that id comes.
// Events go to the queue and other messages are dropped. The loop has no limit of its own: it ends
// on the match or when read() throws.
Object::Ptr RawObsClient::request(const std::string& type, Object::Ptr data) {
    const std::string id = "raw" + std::to_string(++counter_);
    Object::Ptr d = new Object;
    d->set("requestType", type);
    d->set("requestId", id);
    d->set("requestData", data);
    Object message;
    message.set("op", 6);
    message.set("d", d);
    send(message);
    for (;;) {
        const auto reply = read();
        const int op = reply->getValue<int>("op");
        if (op == 5) events_.push_back(reply->getObject("d"));
        if (op == 7 && reply->getObject("d")->getValue<std::string>("requestId") == id) {
            return reply->getObject("d");
        }
    }
}

bool RawObsClient::ok(const std::string& type, Object::Ptr data) {
    return request(type, std::move(data))->getObject("requestStatus")->getValue<bool>("result");
}

// Serves queued events first, so an event that came in during request() is returned even with a
// zero limit.
Object::Ptr RawObsClient::nextEvent(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (!events_.empty()) {
            Object::Ptr event = events_.front();
            events_.pop_front();
            return event;
        }
        // Recomputed on each pass, so messages that are not events can't stretch the wait.
        // Poco::Timespan takes microseconds: 1.5 s left becomes 1500000.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) return nullptr;
        // A whole message follows its first byte quickly; only the wait for that byte is bounded here.
        if (ws_->available() <= 0 &&
            !ws_->poll(Poco::Timespan(left.count()), Poco::Net::Socket::SELECT_READ)) {
            return nullptr;
        }
        const auto message = read();
        if (message->getValue<int>("op") == 5) events_.push_back(message->getObject("d"));
    }
}

void RawObsClient::send(const Object& message) {
    std::ostringstream out;
    message.stringify(out);
    const auto text = out.str();
    ws_->sendFrame(text.data(), static_cast<int>(text.size()), WsMessageReader::kTextFrame);
}

// Throws when the connection ended or the text is not a JSON object; ObsStudio::start relies on
// such exceptions to tell that OBS is not ready yet.
Object::Ptr RawObsClient::read() {
    std::string text;
    if (!reader_.receiveMessage(*ws_, text)) throw std::runtime_error("OBS closed the connection");
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Object::Ptr>();
}

Object::Ptr sceneData(const std::string& name) {
    Object::Ptr d = new Object;
    d->set("sceneName", name);
    return d;
}

Object::Ptr inputData(const std::string& name) {
    Object::Ptr d = new Object;
    d->set("inputName", name);
    return d;
}

std::string makeTone(const TempDir& dir) {
    const std::string path = dir.file("tone.wav");
    // Two seconds at 440 Hz are 880 whole cycles, so the end meets the start without a jump when
    // the file loops.
    const std::string command = "sox -n -r 48000 -c 2 -b 16 '" + path + "' synth 2 sine 440 vol 0.25";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed: " + command);
    return path;
}

// Writes everything OBS reads at startup beneath the folder that start() passes as HOME. The
// collection and profile, both "Test", and the scene "Wide" must match the command line there.
ObsStudio::ObsStudio() {
    const std::string config = dir_.file("home/.config/obs-studio");
    Poco::File(config + "/basic/scenes").createDirectories();
    Poco::File(config + "/basic/profiles/Test").createDirectories();
    Poco::File(recordings()).createDirectories();
    writeFile(config + "/global.ini",
              "[General]\nFirstRun=true\n\n[BasicWindow]\nPreviewEnabled=false\n\n[OBSWebSocket]\n"
              "FirstLoad=false\nServerEnabled=true\nServerPort=" +
                  std::to_string(kObsPort) +
                  "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + kObsPassword + "\n");
    std::string sources;
    int n = 0;
    for (const char* name : {"Wide", "Host", "Guest"}) {
        if (n) sources += ",";
        // The counter completes the last UUID group: eleven zeros plus one digit, so "Host" ends
        // in 2. This holds for up to nine scenes. The comma test above relies on the counter still
        // being 0 for the first one.
        sources += std::string(R"({"id":"scene","versioned_id":"scene","name":")") + name +
                   R"(","uuid":"00000000-0000-4000-8000-00000000000)" + std::to_string(++n) +
                   R"(","settings":{"items":[],"id_counter":0}})";
    }
    writeFile(config + "/basic/scenes/Test.json",
              R"({"name":"Test","current_scene":"Wide","current_program_scene":"Wide",)"
              R"("scene_order":[{"name":"Wide"},{"name":"Host"},{"name":"Guest"}],"sources":[)" +
                  sources + R"(],"transitions":[],"current_transition":"Cut","transition_duration":300})");
    writeFile(config + "/basic/profiles/Test/basic.ini",
              "[General]\nName=Test\n\n[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\n"
              "FPSCommon=30\n\n[Output]\nMode=Simple\n\n[SimpleOutput]\nFilePath=" +
                  recordings() + "\nRecFormat=mkv\nRecQuality=Stream\nRecEncoder=x264\nVBitrate=300\n");
    startXvfb();
}

ObsStudio::~ObsStudio() {
    stop();
    terminateProgram(xvfb_);
}

void ObsStudio::start() {
    // A loaded machine can leave OBS without its WebSocket server now and then; a fresh start
    // is what an operator would do too. The log of every failed start goes into the message.
    std::string failures;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // display_ holds only the number, so "99" becomes DISPLAY=:99. It is filled in by the
        // constructor, before any start.
        obs_ = spawnProgram({"obs", "--multi", "--disable-missing-files-check", "--collection", "Test",
                             "--profile", "Test", "--scene", "Wide"},
                            {"HOME=" + dir_.file("home"), "DISPLAY=:" + display_, "LIBGL_ALWAYS_SOFTWARE=1"},
                            log());
        const auto deadline = Clock::now() + 60s;
        while (Clock::now() < deadline) {
            try {
                // A full login rather than a bare connect, so success also proves that the
                // password from global.ini is in force. The probe disconnects on return.
                RawObsClient probe(kObsPassword);
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        // The failed instance must be gone before the next attempt, which needs the same port and
        // home.
        stop();
        std::string text = readFile(log());
        // The log grows across attempts, so only its last 4000 bytes go into the message.
        if (text.size() > 4000) text = text.substr(text.size() - 4000);
        failures += "start " + std::to_string(attempt) + " did not answer; end of the log:\n" + text + "\n";
    }
    throw std::runtime_error("OBS Studio did not answer:\n" + failures);
}

// Ends OBS without a chance to shut down, as a crash would. Resetting the pid makes a later stop()
// harmless and leaves the object ready for another start().
void ObsStudio::kill() {
    if (obs_ > 0) {
        ::kill(obs_, SIGKILL);
        waitProgramExit(obs_, 30s);
        obs_ = -1;
    }
}

void ObsStudio::stop() {
    terminateProgram(obs_);
    obs_ = -1;
}

void ObsStudio::startXvfb() {
    // Xvfb inherits the write end and reports its chosen display number there, followed by a
    // newline. The parent has to close its own copy of that end, or the read below would never see
    // end of file if Xvfb died early.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Xvfb in another network namespace picks the same display number and replaces the socket
    // file in the shared /tmp; a server reset when the last client goes (OBS killed) then leaves
    // the restarted OBS waiting forever for the server. Without the reset the server stays as it was.
    xvfb_ = spawnProgram({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24",
                          "-nolisten", "tcp", "-noreset"},
                         {}, dir_.file("xvfb.log"));
    ::close(fds[1]);
    // Blocks until the number arrives, so "99\n" yields "99". End of file before any digit leaves
    // display_ empty, which is treated as a failed start.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        display_ += c;
    ::close(fds[0]);
    if (display_.empty()) throw std::runtime_error("Xvfb did not start; see " + dir_.file("xvfb.log"));
}

ObsStudio* studio = nullptr;

// The ASSERT macros return only from this function, so a caller has to check for a fatal failure
// before going on.
void StudioService::start() {
    // Generous: a sanitizer build on a shared machine.
    constexpr std::chrono::milliseconds kStartWait(60000);
    ASSERT_NE(studio, nullptr);
    port_ = freePort();
    const std::string settingsDir = dir_.file("settings");
    Poco::File(settingsDir).createDirectories();
    Poco::File(dir_.file("programdata")).createDirectories();
    const std::string settingsFile = settingsDir + "/settings.json";
    // The target scenes must be spelled like those in the ObsStudio constructor, and the port and
    // password are the constants written to global.ini.
    writeFile(settingsFile, R"({"httpPort": )" + std::to_string(port_) + R"(,
  "director": {"mode": "manual", "widePerspectiveId": "wide", "wideScene": "Wide"},
  "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                                std::to_string(kObsPort) + R"(, "obsPassword": ")" + kObsPassword + R"("},
  "dhd": {"enabled": false, "host": "127.0.0.1"},
  "brightsign": {"enabled": false, "ip": "127.0.0.1"},
  "osc": {"enabled": false}, "ptzCameras": [], "obsbotCameras": [],
  "channels": [{"id": "wide", "name": "Wide", "targetScene": "Wide"},
               {"id": "host", "name": "Host", "targetScene": "Host"},
               {"id": "guest", "name": "Guest", "targetScene": "Guest"}]})");
    process_ = std::make_unique<ServiceProcess>(
        program_, std::vector<std::string>{"-c", settingsFile}, dir_.path(),
        std::map<std::string, std::string>{{"PROGRAMDATA", dir_.file("programdata")}});
    ASSERT_TRUE(process_->waitForOutput("Web UI available at", kStartWait)) << output();
    ASSERT_TRUE(process_->waitForOutput("Connected to OBS Studio at 127.0.0.1:" + std::to_string(kObsPort),
                                        kStartWait))
        << output();
}

void StudioService::stop() {
    if (::testing::Test::HasFailure() && studio) {
        std::string log = readFile(studio->log());
        if (log.size() > 6000) log = log.substr(log.size() - 6000);
        ADD_FAILURE() << "end of OBS's log:\n" << log;
    }
    // Makes the call harmless when nothing was started or the service was already stopped.
    if (!process_) return;
    process_->signal(SIGTERM);
    const auto end = process_->waitExit(std::chrono::milliseconds(60000));
    // Leaves early if the service is still running after 60 s; process_ then stays set, and its
    // destructor ends the process.
    ASSERT_TRUE(end) << output();
    // Dying from the SIGTERM itself counts as a failure: the service has to handle the signal and
    // exit with code 0.
    EXPECT_TRUE(end->exited && end->exitCode == 0) << output();
    process_.reset();
}

StudioService::~StudioService() = default;  // a process left running is killed by its own destructor

namespace {

class ObsStudioEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        owned_ = std::make_unique<ObsStudio>();
        owned_->start();
        // Set only after OBS answered. If start() throws, the pointer stays null and
        // StudioService::start fails its first assertion.
        studio = owned_.get();
    }
    void TearDown() override {
        // Cleared before the instance is destroyed, so the global never points to a dead object.
        studio = nullptr;
        owned_.reset();
    }

private:
    std::unique_ptr<ObsStudio> owned_;
};

}  // namespace
}  // namespace lumastra::test

int main(int argc, char** argv) {
    // OBS listens on every interface and fetches URLs when it starts.
    lumastra::test::enterPrivateNetwork(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new lumastra::test::ObsStudioEnvironment);
    // The environment's SetUp runs inside this call, so OBS, Xvfb and the services all start after
    // the switch to the private network and inherit it. GoogleTest owns the environment object and
    // deletes it.
    return RUN_ALL_TESTS();
}
