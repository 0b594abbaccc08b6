#pragma once

// A real OBS Studio for integration programs, headless under Xvfb: a throwaway home with three
// scenes ("Wide", "Host", "Guest"), its WebSocket server on kPort with kPassword, and a minimal
// obs-websocket client of the test's own. One instance serves a whole program. OBS listens on
// every interface and fetches URLs when it starts, so the program's main (in the harness source)
// first puts the program into a private network namespace where only loopback exists, then
// starts the studio as a global test environment.

#include "devices/WsMessageReader.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/WebSocket.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace lumastra::test {

inline constexpr std::uint16_t kObsPort = 4455;  // alone in the namespace
inline constexpr const char* kObsPassword = "studio-secret-7";
// How long a test waits for what OBS does on its own time (milliseconds): generous, since the
// machine may be busy; a run where all is well never reaches it.
inline constexpr int kObsWait = 60000;

// Starts a program with its output in a file; the environment gets the given additions.
pid_t spawnProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& logFile);
// Reaps `pid` once it ended within `limit`.
bool waitProgramExit(pid_t pid, std::chrono::milliseconds limit);
// SIGTERM, then SIGKILL when the program does not end in time.
void terminateProgram(pid_t pid);

// A minimal client of OBS, for what another studio computer would do and for watching OBS.
class RawObsClient {
public:
    // `eventSubscriptions` is the obs-websocket subscription mask (0: no events).
    explicit RawObsClient(const std::string& password, int eventSubscriptions = 0);
    // Sends a request and returns the response's "d". Events that arrive meanwhile are kept for
    // nextEvent.
    Poco::JSON::Object::Ptr request(const std::string& type,
                                    Poco::JSON::Object::Ptr data = new Poco::JSON::Object);
    bool ok(const std::string& type, Poco::JSON::Object::Ptr data = new Poco::JSON::Object);
    // The next event's "d", or null when none arrived within `limit`.
    Poco::JSON::Object::Ptr nextEvent(std::chrono::milliseconds limit);

private:
    void send(const Poco::JSON::Object& message);
    Poco::JSON::Object::Ptr read();
    std::unique_ptr<Poco::Net::WebSocket> ws_;
    WsMessageReader reader_{1024 * 1024, 8 * 1024 * 1024};
    std::deque<Poco::JSON::Object::Ptr> events_;
    int counter_ = 0;
};

// {"sceneName": name}
Poco::JSON::Object::Ptr sceneData(const std::string& name);

// {"inputName": name}
Poco::JSON::Object::Ptr inputData(const std::string& name);

// A looping stereo tone of peak amplitude 0.25 (-12.04 dBFS) in the folder, made with sox; its path.
std::string makeTone(const TempDir& dir);

// Xvfb and OBS Studio with a throwaway home: three scenes, recording into a temporary folder.
class ObsStudio {
public:
    ObsStudio();
    ~ObsStudio();
    ObsStudio(const ObsStudio&) = delete;
    ObsStudio& operator=(const ObsStudio&) = delete;

    std::string recordings() const { return dir_.file("recordings"); }
    std::string log() const { return dir_.file("obs.log"); }

    // Starts OBS and waits until its WebSocket server says Hello.
    void start();
    void kill();
    void stop();

private:
    void startXvfb();

    TempDir dir_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t obs_ = -1;
};

// The program's studio, started before the first test and stopped after the last.
extern ObsStudio* studio;

// The service program on a free port with the studio's OBS as its video mixer, the director in
// manual mode, every other device off and on loopback, and the perspectives "wide", "host" and
// "guest" on OBS's scenes "Wide", "Host" and "Guest".
class StudioService {
public:
    explicit StudioService(std::string program) : program_(std::move(program)) {}
    ~StudioService();
    StudioService(const StudioService&) = delete;
    StudioService& operator=(const StudioService&) = delete;

    // Starts the service and waits until its web UI is up and it has connected to OBS; the test
    // fails (fatally) otherwise.
    void start();
    // Stops it; the test fails unless it ends cleanly. Adds the end of OBS's log to a failed test.
    void stop();

    unsigned short port() const { return port_; }
    std::string output() const { return process_ ? process_->out() + process_->err() : std::string(); }

private:
    std::string program_;
    TempDir dir_;
    unsigned short port_ = 0;
    std::unique_ptr<ServiceProcess> process_;
};

}  // namespace lumastra::test
