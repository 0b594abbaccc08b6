// The whole chain with real processes: the service program on loopback, the console played by the
// fake console inside this test program, and a real headless OBS Studio (ObsStudioHarness.h, which
// also puts the program and everything it starts into a private network namespace). A voice on one
// perspective's fader must put that perspective's scene on OBS's program, and silence must bring
// the wide scene back. What OBS shows is read through an obs-websocket client of the test's own.

#include "fakes/FakeDhdConsole.h"
#include "fakes/ServiceProcess.h"
#include "fakes/TestSupport.h"
#include "integration/obs/ObsStudioHarness.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Poco::JSON::Object;

// Generous bounds on waits only (a sanitizer build on a shared machine): the fast pacing's figures
// put the cut about 2 s after the voice and the wide shot about 2 s after the silence.
constexpr auto kStartWait = 60000ms;
constexpr auto kShotWait = 60000ms;
constexpr auto kStopWait = 60000ms;
constexpr int kSceneEvents = 1 << 2;  // obs-websocket's event category "Scenes"
constexpr double kSilenceDb = -160.0;

// Every device on 127.0.0.1, no cameras, BrightSign and OSC off; the director in auto mode with the
// fast pacing's times. Faders 1 and 2 carry Host and Guest; the wide shot has no audio.
std::string settingsJson(unsigned short httpPort, unsigned short dhdPort) {
    return R"({
  "httpPort": )" +
           std::to_string(httpPort) + R"(,
  "director": { "mode": "auto", "pacing": "fast", "minShotDurationMs": 2000, "silenceHoldMs": 1500,
                "discussionHoldMs": 800, "widePerspectiveId": "wide", "wideScene": "Wide" },
  "switcher": { "activeType": "obs", "obsHost": "127.0.0.1", "obsPort": )" +
           std::to_string(test::kObsPort) + R"(, "obsPassword": ")" + test::kObsPassword + R"(" },
  "dhd": { "enabled": true, "host": "127.0.0.1", "port": )" +
           std::to_string(dhdPort) + R"(, "useFaderStates": true },
  "brightsign": { "enabled": false, "ip": "127.0.0.1", "port": 9090 },
  "osc": { "enabled": false },
  "ptzCameras": [],
  "obsbotCameras": [],
  "channels": [
    { "id": "wide", "name": "Studio Wide", "dhdFaderId": 0, "targetScene": "Wide" },
    { "id": "host", "name": "Host", "dhdFaderId": 1, "targetScene": "Host" },
    { "id": "guest", "name": "Guest", "dhdFaderId": 2, "targetScene": "Guest" }
  ]
})";
}

// The console's two faders, both open and on, with their meters. The fake answers a fader list
// read with the whole state and pushes each change as an update, so that a read answered after an
// update cannot take the update back.
class Console {
public:
    Console() { console_.setFaders(list()); }
    uint16_t port() const { return console_.port(); }
    // `index` as on the wire: 0 is fader 1.
    bool setMeter(int index, double db) {
        meters_[index] = db;
        console_.setFaders(list());
        return console_.send(R"({"method":"update","payload":{"audio":{"mixers":{"0":{"faders":{")" +
                             std::to_string(index) + R"(":{"meter":{"_input":[)" + number(db) + "," +
                             number(db) + "]}}}}}}}}");
    }

private:
    static std::string number(double db) { return std::to_string(static_cast<int>(db)); }
    // GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    std::string list() const {
        std::string text = "{";
        for (const auto& [index, db] : meters_) {
            if (text.size() > 1) text += ",";
            text += "\"" + std::to_string(index) + R"(":{"fader":0,"on":true,"meter":{"_input":[)" +
                    number(db) + "," + number(db) + "]}}";
        }
        return text + "}";
    }
#pragma GCC diagnostic pop
    test::FakeDhdConsole console_;
    std::map<int, double> meters_{{0, kSilenceDb}, {1, kSilenceDb}};
};

// OBS's program scene changes as its events report them, in order.
class ProgramWatcher {
public:
    ProgramWatcher() : client_(test::kObsPassword, kSceneEvents) {}
    // Collects changes until `scene` goes on program; false when it did not within `limit`.
    bool waitFor(const std::string& scene, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            const Object::Ptr event = client_.nextEvent(left);
            if (!event) return false;
            if (event->optValue<std::string>("eventType", "") != "CurrentProgramSceneChanged") continue;
            changes_.push_back(event->getObject("eventData")->getValue<std::string>("sceneName"));
            if (changes_.back() == scene) return true;
        }
    }
    const std::vector<std::string>& changes() const { return changes_; }

private:
    test::RawObsClient client_;
    std::vector<std::string> changes_;
};

TEST(WholeChain, AVoiceOnAFaderPutsItsSceneOnProgramAndSilenceBringsBackTheWideScene) {
    ASSERT_NE(test::studio, nullptr);
    {
        test::RawObsClient setup(test::kObsPassword);
        Object::Ptr off = new Object;
        off->set("studioModeEnabled", false);
        ASSERT_TRUE(setup.ok("SetStudioModeEnabled", off));
        ASSERT_TRUE(setup.ok("SetCurrentProgramScene", test::sceneData("Wide")));
    }
    ProgramWatcher program;
    Console console;

    test::TempDir dir;
    const std::string settingsDir = dir.file("settings");
    Poco::File(settingsDir).createDirectories();
    Poco::File(dir.file("programdata")).createDirectories();
    const std::string settingsFile = Poco::Path(settingsDir, "settings.json").toString();
    test::writeFile(settingsFile, settingsJson(test::freePort(), console.port()));
    test::ServiceProcess service(LUMASTRA_BINARY, {"-c", settingsFile}, dir.path(),
                                 {{"PROGRAMDATA", dir.file("programdata")}});
    const auto output = [&] { return service.out() + service.err(); };

    ASSERT_TRUE(service.waitForOutput(
        "Connected to OBS Studio at 127.0.0.1:" + std::to_string(test::kObsPort), kStartWait))
        << output();
    ASSERT_TRUE(service.waitForOutput(
        "Connected to DHD console at 127.0.0.1:" + std::to_string(console.port()), kStartWait))
        << output();

    // The host speaks on fader 1; the guest's fader 2 stays silent.
    ASSERT_TRUE(console.setMeter(0, -12.0));
    EXPECT_TRUE(program.waitFor("Host", kShotWait)) << output();
    EXPECT_EQ(program.changes(), std::vector<std::string>{"Host"}) << output();

    // Silence: after the release and the silence hold the wide scene comes back.
    ASSERT_TRUE(console.setMeter(0, kSilenceDb));
    EXPECT_TRUE(program.waitFor("Wide", kShotWait)) << output();
    EXPECT_EQ(program.changes(), (std::vector<std::string>{"Host", "Wide"})) << output();

    service.signal(SIGTERM);
    const auto end = service.waitExit(kStopWait);
    ASSERT_TRUE(end) << output();
    EXPECT_TRUE(end->exited && end->exitCode == 0) << output();
}

}  // namespace
}  // namespace lumastra
