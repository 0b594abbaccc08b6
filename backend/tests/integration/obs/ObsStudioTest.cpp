// The OBS link against a real OBS Studio, headless under Xvfb. One OBS instance serves the whole
// program. OBS listens on every interface and fetches URLs when it starts, so the program first
// puts itself into a private network namespace where only loopback exists.

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "devices/ObsSwitcher.h"
#include "devices/WsMessageReader.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeWsServer.h"
#include "fakes/TestSupport.h"

#include <Poco/File.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/WebSocket.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;

constexpr std::uint16_t kPort = 4455;  // alone in the namespace
const char* const kPassword = "studio-secret-7";
const char* const kNamespaceFlag = "LUMASTRA_OBS_NETNS";

// Starts a program with its output in a file; the environment gets the given additions.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& logFile) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    for (const auto& e : env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

bool waitExit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

void terminate(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!waitExit(pid, 15s)) {
        ::kill(pid, SIGKILL);
        waitExit(pid, 5s);
    }
}

// A minimal second client of OBS, for what another studio computer would do.
class RawClient {
public:
    explicit RawClient(const std::string& password) {
        Poco::Net::HTTPClientSession session("127.0.0.1", kPort);
        session.setTimeout(Poco::Timespan(5, 0));
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/",
                                       Poco::Net::HTTPRequest::HTTP_1_1);
        Poco::Net::HTTPResponse response;
        ws_ = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        ws_->setReceiveTimeout(Poco::Timespan(5, 0));
        const auto hello = read();
        const auto auth = hello->getObject("d")->getObject("authentication");
        Object::Ptr d = new Object;
        d->set("rpcVersion", 1);
        d->set("eventSubscriptions", 0);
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
    // Sends a request and returns the response's "d".
    Object::Ptr request(const std::string& type, Object::Ptr data = new Object) {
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
            if (reply->getValue<int>("op") == 7 &&
                reply->getObject("d")->getValue<std::string>("requestId") == id) {
                return reply->getObject("d");
            }
        }
    }
    bool ok(const std::string& type, Object::Ptr data = new Object) {
        return request(type, std::move(data))->getObject("requestStatus")->getValue<bool>("result");
    }

private:
    void send(const Object& message) {
        std::ostringstream out;
        message.stringify(out);
        const auto text = out.str();
        ws_->sendFrame(text.data(), static_cast<int>(text.size()), WsMessageReader::kTextFrame);
    }
    Object::Ptr read() {
        std::string text;
        if (!reader_.receiveMessage(*ws_, text)) throw std::runtime_error("OBS closed the connection");
        Poco::JSON::Parser parser;
        return parser.parse(text).extract<Object::Ptr>();
    }
    std::unique_ptr<Poco::Net::WebSocket> ws_;
    WsMessageReader reader_{1024 * 1024, 8 * 1024 * 1024};
    int counter_ = 0;
};

Object::Ptr scene(const std::string& name) {
    Object::Ptr d = new Object;
    d->set("sceneName", name);
    return d;
}

// Xvfb and OBS Studio with a throwaway home: three scenes, recording into a temporary folder.
class ObsStudio {
public:
    ObsStudio() {
        const std::string config = dir_.file("home/.config/obs-studio");
        Poco::File(config + "/basic/scenes").createDirectories();
        Poco::File(config + "/basic/profiles/Test").createDirectories();
        Poco::File(recordings()).createDirectories();
        test::writeFile(config + "/global.ini",
                        "[General]\nFirstRun=true\n\n[BasicWindow]\nPreviewEnabled=false\n\n[OBSWebSocket]\n"
                        "FirstLoad=false\nServerEnabled=true\nServerPort=" +
                            std::to_string(kPort) +
                            "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + kPassword + "\n");
        std::string sources;
        int n = 0;
        for (const char* name : {"Wide", "Host", "Guest"}) {
            if (n) sources += ",";
            sources += std::string(R"({"id":"scene","versioned_id":"scene","name":")") + name +
                       R"(","uuid":"00000000-0000-4000-8000-00000000000)" + std::to_string(++n) +
                       R"(","settings":{"items":[],"id_counter":0}})";
        }
        test::writeFile(config + "/basic/scenes/Test.json",
                        R"({"name":"Test","current_scene":"Wide","current_program_scene":"Wide",)"
                        R"("scene_order":[{"name":"Wide"},{"name":"Host"},{"name":"Guest"}],"sources":[)" +
                            sources +
                            R"(],"transitions":[],"current_transition":"Cut","transition_duration":300})");
        test::writeFile(
            config + "/basic/profiles/Test/basic.ini",
            "[General]\nName=Test\n\n[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\n"
            "FPSCommon=30\n\n[Output]\nMode=Simple\n\n[SimpleOutput]\nFilePath=" +
                recordings() + "\nRecFormat=mkv\nRecQuality=Stream\nRecEncoder=x264\nVBitrate=300\n");
        startXvfb();
    }
    ~ObsStudio() {
        stop();
        terminate(xvfb_);
    }

    std::string recordings() const { return dir_.file("recordings"); }
    std::string log() const { return dir_.file("obs.log"); }

    // Starts OBS and waits until its WebSocket server says Hello.
    void start() {
        // A loaded machine can leave OBS without its WebSocket server now and then; a fresh start
        // is what an operator would do too. The log of every failed start goes into the message.
        std::string failures;
        for (int attempt = 1; attempt <= 3; ++attempt) {
            obs_ = spawn({"obs", "--multi", "--disable-missing-files-check", "--collection", "Test",
                          "--profile", "Test", "--scene", "Wide"},
                         {"HOME=" + dir_.file("home"), "DISPLAY=:" + display_, "LIBGL_ALWAYS_SOFTWARE=1"},
                         log());
            const auto deadline = Clock::now() + 30s;
            while (Clock::now() < deadline) {
                try {
                    RawClient probe(kPassword);
                    return;
                } catch (const std::exception&) {
                    std::this_thread::sleep_for(100ms);
                }
            }
            stop();
            std::string text = test::readFile(log());
            if (text.size() > 4000) text = text.substr(text.size() - 4000);
            failures +=
                "start " + std::to_string(attempt) + " did not answer; end of the log:\n" + text + "\n";
        }
        throw std::runtime_error("OBS Studio did not answer:\n" + failures);
    }
    void kill() {
        if (obs_ > 0) {
            ::kill(obs_, SIGKILL);
            waitExit(obs_, 10s);
            obs_ = -1;
        }
    }
    void stop() {
        terminate(obs_);
        obs_ = -1;
    }

private:
    void startXvfb() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        xvfb_ = spawn(
            {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24", "-nolisten", "tcp"},
            {}, dir_.file("xvfb.log"));
        ::close(fds[1]);
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            display_ += c;
        ::close(fds[0]);
        if (display_.empty()) throw std::runtime_error("Xvfb did not start; see " + dir_.file("xvfb.log"));
    }

    test::TempDir dir_;
    std::string display_;
    pid_t xvfb_ = -1;
    pid_t obs_ = -1;
};

ObsStudio* studio = nullptr;

class ObsStudioEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        owned_ = std::make_unique<ObsStudio>();
        owned_->start();
        studio = owned_.get();
    }
    void TearDown() override {
        studio = nullptr;
        owned_.reset();
    }

private:
    std::unique_ptr<ObsStudio> owned_;
};

// A switcher with the production timing, connected, with the studio in a known state.
class ObsStudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(studio, nullptr);
        RawClient raw(kPassword);
        Object::Ptr off = new Object;
        off->set("studioModeEnabled", false);
        raw.ok("SetStudioModeEnabled", off);
        raw.ok("SetCurrentProgramScene", scene("Wide"));
    }
    std::unique_ptr<ObsSwitcher> connect(const std::string& password = kPassword) {
        auto s = std::make_unique<ObsSwitcher>("127.0.0.1", kPort, password);
        s->start();
        EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->recordState().known; }, 10000))
            << s->lastConnectError();
        return s;
    }
};

TEST_F(ObsStudioTest, PasswordDecidesTheLogin) {
    auto right = connect();
    EXPECT_TRUE(right->isConnected());
    EXPECT_EQ(right->connectionGeneration(), 1u);

    ObsSwitcher wrong("127.0.0.1", kPort, "not-the-password");
    wrong.start();
    EXPECT_TRUE(test::waitFor([&] { return !wrong.lastConnectError().empty(); }, 10000));
    EXPECT_EQ(wrong.lastConnectError(), "Exception: OBS: Empty Identified frame");
    EXPECT_FALSE(wrong.isConnected());
    EXPECT_EQ(wrong.connectionGeneration(), 0u);
}

TEST_F(ObsStudioTest, ScenesAndAProgramChangedByAnotherClientAreMirrored) {
    auto s = connect();
    EXPECT_EQ(s->sceneList(), (std::vector<std::string>{"Guest", "Host", "Wide"}));  // OBS lists bottom-up
    EXPECT_EQ(s->currentProgramScene(), "Wide");
    EXPECT_EQ(s->currentPreviewScene(), "None");  // studio mode off
    RawClient other(kPassword);
    ASSERT_TRUE(other.ok("SetCurrentProgramScene", scene("Guest")));
    EXPECT_TRUE(test::waitFor([&] { return s->currentProgramScene() == "Guest"; }));
}

TEST_F(ObsStudioTest, CutWaitsForOBSAndIsConfirmedByItsEvent) {
    auto s = connect();
    EXPECT_TRUE(s->cutToScene("Host"));
    EXPECT_EQ(s->lastError(), "");
    EXPECT_EQ(s->currentProgramScene(), "Host");
    RawClient other(kPassword);
    EXPECT_EQ(other.request("GetCurrentProgramScene")
                  ->getObject("responseData")
                  ->getValue<std::string>("currentProgramSceneName"),
              "Host");
    EXPECT_FALSE(s->cutToScene("No Such Scene"));
    EXPECT_EQ(s->lastError().rfind("OBS refused SetCurrentProgramScene (code 600)", 0), 0u) << s->lastError();
    EXPECT_TRUE(s->refreshSceneList());
}

TEST_F(ObsStudioTest, StudioModePreviewAndTransition) {
    auto s = connect();
    RawClient other(kPassword);
    const auto obsPreview = [&] {
        const auto data = other.request("GetCurrentPreviewScene")->getObject("responseData");
        return data ? data->optValue<std::string>("currentPreviewSceneName", "") : std::string();
    };
    const auto studioModeOn = [&] {
        return other.request("GetStudioModeEnabled")
            ->getObject("responseData")
            ->getValue<bool>("studioModeEnabled");
    };
    EXPECT_FALSE(s->previewSceneIfStudioMode("Host"));  // studio mode is off
    // OBS handles requests concurrently: the preview request may overtake the switch to studio
    // mode and be refused. Whatever OBS did, the mirror must end up showing OBS's preview.
    EXPECT_TRUE(s->previewSceneWithStudioMode("Guest"));
    ASSERT_TRUE(test::waitFor(studioModeOn));
    EXPECT_TRUE(
        test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == obsPreview(); }));

    EXPECT_TRUE(s->previewSceneIfStudioMode("Host"));
    EXPECT_TRUE(test::waitFor([&] { return obsPreview() == "Host"; }));
    EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Host"; }));
    // A preview that OBS refuses is read again rather than kept.
    EXPECT_TRUE(s->previewSceneIfStudioMode("No Such Scene"));
    EXPECT_TRUE(test::waitFor([&] { return s->sceneState().known && s->currentPreviewScene() == "Host"; }));
    EXPECT_TRUE(s->triggerTransition());
    EXPECT_TRUE(test::waitFor([&] { return s->currentProgramScene() == "Host"; }));

    Object::Ptr off = new Object;
    off->set("studioModeEnabled", false);
    ASSERT_TRUE(other.ok("SetStudioModeEnabled", off));
    EXPECT_TRUE(test::waitFor([&] { return s->currentPreviewScene() == "None" && s->sceneState().known; }));
    EXPECT_FALSE(s->previewSceneIfStudioMode("Wide"));
}

TEST_F(ObsStudioTest, CreatedRenamedAndRemovedScenesReachTheList) {
    auto s = connect();
    const auto has = [&](const std::string& name) {
        const auto list = s->sceneList();
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    RawClient other(kPassword);
    ASSERT_TRUE(other.ok("CreateScene", scene("Interview")));
    EXPECT_TRUE(test::waitFor([&] { return has("Interview"); }));
    Object::Ptr rename = scene("Interview");
    rename->set("newSceneName", "Talk");
    ASSERT_TRUE(other.ok("SetSceneName", rename));
    EXPECT_TRUE(test::waitFor([&] { return has("Talk") && !has("Interview"); }));
    ASSERT_TRUE(other.ok("RemoveScene", scene("Talk")));
    EXPECT_TRUE(test::waitFor([&] { return !has("Talk"); }));
    EXPECT_EQ(s->sceneList().size(), 3u);
}

TEST_F(ObsStudioTest, RecordingStartsAndStopsIntoTheProfileFolder) {
    auto s = connect();
    ASSERT_FALSE(s->recordState().recording);
    ASSERT_TRUE(s->setRecording(true)) << s->lastError();
    EXPECT_TRUE(s->recordState().recording);
    std::this_thread::sleep_for(500ms);  // a few frames into the file
    ASSERT_TRUE(s->setRecording(false)) << s->lastError();
    EXPECT_FALSE(s->recordState().recording);
    // OBS answers the stop at once and finishes the file on its own time.
    const auto recorded = [] {
        std::vector<std::string> files;
        Poco::File(studio->recordings()).list(files);
        return files.size() == 1 && Poco::File(studio->recordings() + "/" + files[0]).getSize() > 0;
    };
    EXPECT_TRUE(test::waitFor(recorded, 15000)) << test::readFile(studio->log());
    EXPECT_TRUE(s->setRecording(false));  // already stopped: nothing to do
}

TEST_F(ObsStudioTest, WaitedCutRoundTrip) {
    auto s = connect();
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        const auto start = Clock::now();
        ASSERT_TRUE(s->cutToScene(i % 2 ? "Wide" : "Host")) << s->lastError();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    const double p99 = ms[ms.size() * 99 / 100];
    std::cout << "waited cut round trip over 200 cuts: median " << median << " ms, p99 " << p99 << " ms\n";
    RecordProperty("cut_median_ms", std::to_string(median));
    RecordProperty("cut_p99_ms", std::to_string(p99));
}

// ---- audio inputs and the director against the real OBS Studio ----

// A looping stereo tone of peak amplitude 0.25 (-12.04 dBFS), made with sox.
std::string makeTone(const test::TempDir& dir) {
    const std::string path = dir.file("tone.wav");
    const std::string command = "sox -n -r 48000 -c 2 -b 16 '" + path + "' synth 2 sine 440 vol 0.25";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("sox failed: " + command);
    return path;
}

Object::Ptr input(const std::string& name) {
    Object::Ptr d = new Object;
    d->set("inputName", name);
    return d;
}

TEST_F(ObsStudioTest, AToneIsMeteredAndMuteAndVolumeSetElsewhereAreMirrored) {
    // OBS may load the file again when it restarts later in this program (its scene collection
    // can still hold the removed input): the file lives as long as the program.
    static test::TempDir dir;
    const std::string tone = makeTone(dir);
    auto s = connect();
    ASSERT_TRUE(test::waitFor([&] { return s->inputsKnown(); }, 10000));
    RawClient other(kPassword);
    Object::Ptr settings = new Object;
    settings->set("local_file", tone);
    settings->set("looping", true);
    Object::Ptr create = input("Tone");
    create->set("sceneName", "Wide");  // on program, so it plays
    create->set("inputKind", "ffmpeg_source");
    create->set("inputSettings", settings);
    ASSERT_TRUE(other.ok("CreateInput", create));

    const double expected = 20.0 * std::log10(0.25);
    AudioInputInfo info;
    EXPECT_TRUE(test::waitFor(
        [&] { return s->audioInput("Tone", info) && info.active && std::abs(info.levelDb - expected) < 1.0; },
        10000))
        << "level " << info.levelDb << " active " << info.active;
    EXPECT_TRUE(info.volumeKnown);
    EXPECT_EQ(info.volumeDb, 0.0);
    EXPECT_FALSE(info.muted);
    // Across a second of readings the peak stays at the tone's level.
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(s->audioInput("Tone", info));
        EXPECT_TRUE(info.active);
        EXPECT_NEAR(info.levelDb, expected, 1.0);
    }

    Object::Ptr mute = input("Tone");
    mute->set("inputMuted", true);
    ASSERT_TRUE(other.ok("SetInputMute", mute));
    EXPECT_TRUE(test::waitFor([&] { return s->audioInput("Tone", info) && info.muted; }));
    Object::Ptr volume = input("Tone");
    volume->set("inputVolumeDb", -6.5);
    ASSERT_TRUE(other.ok("SetInputVolume", volume));
    EXPECT_TRUE(
        test::waitFor([&] { return s->audioInput("Tone", info) && std::abs(info.volumeDb + 6.5) < 0.01; }));

    // OBS still lists the input in the list asked for at its removal.
    ASSERT_TRUE(other.ok("RemoveInput", input("Tone")));
    EXPECT_TRUE(test::waitFor([&] { return !s->audioInput("Tone", info); }));
}

TEST_F(ObsStudioTest, DirectorTakeAndRecordingReachOBSAndComeBackInTelemetry) {
    test::TempDir dir;
    test::writeFile(dir.file("settings.json"),
                    std::string(R"({"dhd": {"enabled": false, "host": "127.0.0.1"},)") +
                        R"("director": {"mode": "manual", "wideScene": "Wide"},)" +
                        R"("switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
                        std::to_string(kPort) + R"(, "obsPassword": ")" + kPassword + R"("},)" +
                        R"("channels": [{"id": "wide", "name": "Wide", "targetScene": "Wide"},)" +
                        R"({"id": "host", "name": "Host", "dhdFaderId": 1, "targetScene": "Host"}]})");
    auto store = std::make_shared<SettingsStore>(dir.file("settings.json"));
    ASSERT_TRUE(store->load());
    auto bus = std::make_shared<EventBus>();
    auto dhd = std::make_shared<DhdClient>("127.0.0.1", 1, "");
    DirectorEngine engine(store, bus, dhd);
    auto sub = bus->subscribe();
    engine.reloadSwitcher();
    engine.start();
    // Telemetry until one contains every piece.
    const auto telemetryShows = [&](std::vector<std::string> pieces) {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            const auto text = sub->pop(200ms);
            if (!text || text->empty()) continue;
            if (std::all_of(pieces.begin(), pieces.end(),
                            [&](const std::string& p) { return text->find(p) != std::string::npos; }))
                return true;
        }
        return false;
    };
    ASSERT_TRUE(telemetryShows({R"("switcherStatus":"Connected")", R"("scenes":["Guest","Host","Wide"])"}));

    std::string error;
    ASSERT_TRUE(engine.manualTake("host", 0, "Host", &error)) << error;
    RawClient other(kPassword);
    EXPECT_EQ(other.request("GetCurrentProgramScene")
                  ->getObject("responseData")
                  ->getValue<std::string>("currentProgramSceneName"),
              "Host");
    EXPECT_TRUE(telemetryShows({R"("activeCameraId":"host")", R"("activeScene":"Host")",
                                R"("id":"host","levelDb":-125,"name":"Host","onAir":true)"}));

    ASSERT_TRUE(engine.setRecording(true, &error)) << error;
    // OBS answers the start at once and starts the output on its own time.
    EXPECT_TRUE(test::waitFor([&] {
        return other.request("GetRecordStatus")->getObject("responseData")->getValue<bool>("outputActive");
    }));
    EXPECT_TRUE(telemetryShows({R"("recording":true)"}));
    EXPECT_TRUE(engine.isRecording());
    std::this_thread::sleep_for(300ms);  // a few frames into the file
    ASSERT_TRUE(engine.setRecording(false, &error)) << error;
    EXPECT_TRUE(telemetryShows({R"("recording":false)"}));
    EXPECT_FALSE(engine.isRecording());
    engine.stop();
}

// Last: it kills OBS.
TEST_F(ObsStudioTest, ReconnectsAfterOBSIsKilledAndRestarted) {
    auto s = connect();
    studio->kill();
    EXPECT_TRUE(test::waitFor([&] { return s->connectionState() == 0; }, 10000));
    EXPECT_EQ(s->lastConnectError(), "the connection to OBS was lost");
    EXPECT_FALSE(s->cutToScene("Host"));
    EXPECT_EQ(s->lastError(), "not connected to OBS");
    studio->start();
    EXPECT_TRUE(test::waitFor([&] { return s->connectionGeneration() == 2 && s->sceneState().known; }, 20000))
        << s->lastConnectError();
    EXPECT_EQ(s->lastConnectError(), "");
    EXPECT_TRUE(s->cutToScene("Guest")) << s->lastError();
}

}  // namespace
}  // namespace lumastra

int main(int argc, char** argv) {
    if (!std::getenv(lumastra::kNamespaceFlag)) {
        // Into a private network namespace with loopback up, then this program again.
        setenv(lumastra::kNamespaceFlag, "1", 1);
        std::vector<std::string> args = {"unshare", geteuid() == 0 ? "-n" : "-rn",      "bash",
                                         "-c",      "ip link set lo up && exec \"$@\"", "bash"};
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
        args.push_back(self);
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        std::vector<char*> cargs;
        for (auto& a : args)
            cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execvp("unshare", cargs.data());
        std::cerr << "cannot run unshare: " << strerror(errno) << "\n";
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new lumastra::ObsStudioEnvironment);
    return RUN_ALL_TESTS();
}
