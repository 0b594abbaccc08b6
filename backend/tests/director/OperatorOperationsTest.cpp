// What an operator does by hand: take, preview, go, mode, pacing, recording, and the reads and
// refreshes of the video mixer's lists.

#include <gtest/gtest.h>

#include <Poco/File.h>

#include "fakes/DirectorHarness.h"
#include "fakes/FileSaves.h"

#include <algorithm>
#include <functional>

namespace lumastra {
namespace {

using test::DirectorHarness;
using test::EngineLog;
using test::FakeSwitcher;

constexpr int kWarn = Poco::Message::PRIO_WARNING;
constexpr int kInfo = Poco::Message::PRIO_INFORMATION;
constexpr int kError = Poco::Message::PRIO_ERROR;

// Ids, names and target camera ids differ from each other, so a test can tell which of them
// matched. Only "host" has a target camera id and a PTZ preset, and each perspective has an input
// of its own, which shows where a filled-in number came from.
const std::string kStudio = R"({"dhd": {"enabled": false, "host": "127.0.0.1"},
  "brightsign": {"enabled": true, "ip": "127.0.0.1", "executeAtPreview": true},
  "ptzCameras": [{"name": "ptz-1", "ip": "127.0.0.1", "port": 9}],
  "channels": [
    {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetInput": 4, "targetScene": "Studio Wide"},
    {"id": "host", "name": "Host", "dhdFaderId": 1, "targetCameraId": "cam-host", "targetInput": 2,
     "targetScene": "Cam Host", "ptzCameraId": "ptz-1", "ptzPreset": 3, "brightsignCommand": "host"},
    {"id": "guest", "name": "Guest", "dhdFaderId": 2, "targetInput": 3, "targetScene": "Cam Guest"}]})";

// GoogleTest builds a new fixture for each test, so settings, clock and throttle windows start
// fresh. The mixer exists from the start but is not installed: tests that need "no video mixer
// configured" simply do not call connect().
struct Operator : ::testing::Test {
    DirectorHarness h{kStudio};
    EngineLog log{"DirectorEngine"};
    std::shared_ptr<FakeSwitcher> mixer = std::make_shared<FakeSwitcher>();

    // The order matters: the mixer is connected and has its scenes before it is installed, the
    // step then takes over the wide shot, and the calls are cleared last, so that a test sees only
    // the calls it causes itself.
    void connect() {
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        h.engine->setSwitcher(mixer);
        h.step();  // takes the mixer's shots over
        mixer->clearCalls();
    }
};

// A manual take looks the reference up as id, name or target camera id, and then the scene, but
// uses the result only to name the speaker on air. Camera, input and scene are recorded as the
// caller gave them.
TEST_F(Operator, ManualTakeLendsOnlyThePerspectivesId) {
    connect();
    struct Case {
        const char* ref;
        int input;
        const char* scene;
        const char* perspective;  // the id recorded as the speaker on air
    };
    const Case cases[] = {
        {"host", 0, "Cam Host", "host"},      // by id
        {"Guest", 0, "Cam Guest", "guest"},   // by name
        {"cam-host", 0, "Cam Host", "host"},  // by target camera id
        {"cam-9", 0, "Cam Guest", "guest"},   // by scene
        {"cam-9", 0, "Elsewhere", ""},        // not a perspective: cut as given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        // A marker text: a successful take must not write to the error, not even an empty string.
        std::string error = "untouched";
        EXPECT_TRUE(h.engine->manualTake(c.ref, c.input, c.scene, &error));
        EXPECT_EQ(error, "untouched");
        const DirectorState s = h.engine->currentState();
        EXPECT_EQ(s.activeCameraId, c.ref);
        EXPECT_EQ(s.activeShotType, "manual");
        EXPECT_EQ(s.activeSpeakerChId, c.perspective);
        EXPECT_EQ(s.activeScene, c.scene);
        // "host" has input 2 in the settings, yet the 0 given by the caller stays. takePreview()
        // differs here: it records the perspective's own input.
        EXPECT_EQ(s.activeInput, 0);  // the perspective's input is not filled in
    }
    // The last take succeeded with the same mixer, so the refusal below can only come from the
    // lost connection.
    mixer->setConnected(false, 1);
    std::string error;
    EXPECT_FALSE(h.engine->manualTake("host", 2, "Cam Host", &error));
    EXPECT_EQ(error, "video mixer not connected");
}

// A given perspective id decides alone; otherwise the camera is tried as name or target camera id,
// then the scene. A match fills only what was left empty: "host" alone gives input 2 and scene
// "Cam Host", while "Guest" with input 7 and scene "Other" keeps both.
TEST_F(Operator, PreviewFillsFromThePerspectiveAndSendsWhatApplies) {
    connect();
    struct Case {
        const char* what;
        std::string perspective, camera;
        int input;
        std::string scene;
        // What the state holds afterwards. An empty camera is filled with the perspective's id, so
        // "host" gives "host" and not its target camera id "cam-host"; a camera that was given
        // keeps its spelling.
        std::string camOut;
        int inputOut;
        std::string sceneOut;
        // The scene goes out before the input, and an empty scene or an input of 0 is not sent at
        // all.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"by perspective id",
         "host",
         "",
         0,
         "",
         "host",
         2,
         "Cam Host",
         {"previewSceneWithStudioMode:Cam Host", "previewInput:2"}},
        {"unknown perspective id: exactly as given",
         "nobody",
         "cam-x",
         0,
         "Cam X",
         "cam-x",
         0,
         "Cam X",
         {"previewSceneWithStudioMode:Cam X"}},
        {"an id is not looked up as a name", "Guest", "", 5, "", "", 5, "", {"previewInput:5"}},
        {"by camera name, given input and scene stay",
         "",
         "Guest",
         7,
         "Other",
         "Guest",
         7,
         "Other",
         {"previewSceneWithStudioMode:Other", "previewInput:7"}},
        {"by target camera id",
         "",
         "cam-host",
         0,
         "",
         "cam-host",
         2,
         "Cam Host",
         {"previewSceneWithStudioMode:Cam Host", "previewInput:2"}},
        {"by scene",
         "",
         "",
         0,
         "Cam Guest",
         "guest",
         3,
         "Cam Guest",
         {"previewSceneWithStudioMode:Cam Guest", "previewInput:3"}},
        {"input only", "", "cam-z", 3, "", "cam-z", 3, "", {"previewInput:3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mixer->clearCalls();
        // Without this the preview line would be written for the first case only, and the check of
        // the last log line below would compare a later case with old text.
        h.clock += std::chrono::seconds(10);  // each case's line in a window of its own
        EXPECT_TRUE(h.engine->manualPreview(c.perspective, c.camera, c.input, c.scene));
        EXPECT_EQ(mixer->calls(), c.calls);
        const DirectorState s = h.engine->currentState();
        EXPECT_EQ(s.previewCameraId, c.camOut);
        // A manual preview also replaces the recommendation, so both fields have to name the same
        // camera.
        EXPECT_EQ(s.nextRecommendedCameraId, c.camOut);
        EXPECT_EQ(s.previewInput, c.inputOut);
        EXPECT_EQ(s.previewScene, c.sceneOut);
        EXPECT_EQ(log.lines("Previewing channel: ", kInfo).back(),
                  "Previewing channel: " + c.perspective + " (cam=" + c.camOut +
                      ", input=" + std::to_string(c.inputOut) + ", scene=" + c.sceneOut + ")");
    }
    EXPECT_TRUE(log.lines("", kWarn).empty());
}

// The preview is recorded and returns true even when nothing can be sent; only the log tells the
// difference. The throttle goes by the reason and not by the perspective: "host" and "guest"
// alternate below and still share one warning.
TEST_F(Operator, PreviewWithoutAReachableMixerIsRecordedAndWarnedAboutAtMostEvery30s) {
    // No mixer installed.
    EXPECT_TRUE(h.engine->manualPreview("guest", "", 0, ""));
    EXPECT_EQ(h.engine->currentState().previewScene, "Cam Guest");
    EXPECT_EQ(
        log.lines("", kWarn),
        std::vector<std::string>{"Preview of guest not sent to the video mixer: no video mixer configured"});

    // A mixer that is not connected: another reason, logged at once; then throttled.
    mixer->setConnected(false, 0);
    h.engine->setSwitcher(mixer);
    // The first round warns at once because the reason is new. The others come 5, 10, 15 and 20 s
    // later and stay silent, which makes two warnings with the one from before the mixer was
    // installed.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(h.engine->manualPreview(i % 2 ? "guest" : "host", "", 0, ""));
        h.clock += std::chrono::seconds(5);
    }
    EXPECT_TRUE(mixer->calls().empty());
    // The last round has i = 4, which is even and so previews "host".
    EXPECT_EQ(h.engine->currentState().previewCameraId, "host");
    EXPECT_EQ(log.lines("Preview of ", kWarn).size(), 2u);
    // The loop left the clock 25 s after the last warning, so this preview comes at 35 s, past the
    // 30 s limit.
    h.clock += std::chrono::seconds(10);  // 30 s after the last warning
    EXPECT_TRUE(h.engine->manualPreview("guest", "", 0, ""));
    EXPECT_EQ(log.lines("Preview of ", kWarn).size(), 3u);

    // A preview that reaches the mixer re-arms the warning.
    mixer->setConnected(true, 1);
    // The successful preview is what permits the fourth warning: the clock does not move between
    // here and the end, so time alone would have kept it back.
    EXPECT_TRUE(h.engine->manualPreview("guest", "", 0, ""));
    mixer->setConnected(false, 1);
    EXPECT_TRUE(h.engine->manualPreview("guest", "", 0, ""));
    EXPECT_EQ(log.lines("Preview of ", kWarn).size(), 4u);
    EXPECT_EQ(log.lines("Preview of ", kWarn).back(),
              "Preview of guest not sent to the video mixer: video mixer not connected");
}

// Go resolves the cued camera to its perspective and cuts that perspective's settings, not the
// input and scene that were previewed. With nothing cued it returns false, gives a reason and
// leaves the mixer alone.
TEST_F(Operator, GoTakesTheFirstCuedPerspectiveWithItsOwnInputAndScene) {
    connect();
    std::string error;
    // Nothing in preview: the mixer showed no preview and nothing was recommended.
    EXPECT_FALSE(h.engine->takePreview(&error));
    EXPECT_EQ(error, "nothing in preview");
    EXPECT_EQ(log.lines("Take preview: ", kInfo),
              std::vector<std::string>{"Take preview: nothing in preview"});
    EXPECT_TRUE(mixer->calls().empty());

    // Previewed with another input and scene: go cuts the perspective's own scene.
    EXPECT_TRUE(h.engine->manualPreview("guest", "", 9, "Somewhere"));
    mixer->clearCalls();
    error = "untouched";
    EXPECT_TRUE(h.engine->takePreview(&error));
    EXPECT_EQ(error, "untouched");
    // Stops the test when no call was made, because front() of an empty vector is undefined. The
    // cut has to be the first call; others may follow it.
    ASSERT_FALSE(mixer->calls().empty());
    EXPECT_EQ(mixer->calls().front(), "cutToScene:Cam Guest");
    const DirectorState s = h.engine->currentState();
    EXPECT_EQ(s.activeCameraId, "guest");
    EXPECT_EQ(s.activeSpeakerChId, "guest");
    EXPECT_EQ(s.activeInput, 3);
    EXPECT_EQ(s.activeShotType, "manual");
}

// Words are compared as they stand, with no trimming and no change of case. A refused word changes
// neither mode nor pacing and gives one warning, in which a control character is escaped so that
// it cannot break the log line.
TEST_F(Operator, ModeAndPacingWordsAreTakenExactly) {
    struct Case {
        bool pacing;
        std::string word;
        bool accepted;
    };
    const Case cases[] = {
        {false, "manual", true}, {false, "auto", true}, {false, "Auto", false},    {false, "manual ", false},
        {false, "", false},      {true, "fast", true},  {true, "relaxed", true},   {true, "normal", true},
        {true, "Fast", false},   {true, "slow", false}, {true, "normal\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.pacing ? "pacing " : "mode ") + c.word);
        // A harness for each case: refusals share one log window, so on a common engine only the
        // first refused word would be logged, and an accepted word would change the state the next
        // case starts from.
        DirectorHarness fresh(kStudio);
        EngineLog capture("DirectorEngine");
        const DirectorState before = fresh.engine->currentState();
        // Starts at the opposite of what a wrong write would leave: true for a refused word, which
        // must still be true afterwards, and false for an accepted word, which a successful save
        // has to turn to true.
        bool saved = !c.accepted;  // a refusal must leave the flag alone
        const bool result =
            c.pacing ? fresh.engine->setPacing(c.word, &saved) : fresh.engine->setMode(c.word, &saved);
        EXPECT_EQ(result, c.accepted);
        const DirectorState after = fresh.engine->currentState();
        if (!c.accepted) {
            EXPECT_TRUE(saved);
            EXPECT_EQ(after.mode, before.mode);
            EXPECT_EQ(after.pacing, before.pacing);
            // The newline is byte 0x0A and appears in the log as the four characters \x0A.
            const std::string shown = c.word == "normal\n" ? "normal\\x0A" : c.word;
            EXPECT_EQ(capture.lines("", kWarn),
                      std::vector<std::string>{(c.pacing ? "Refused unknown pacing profile: "
                                                         : "Refused unknown director mode: ") +
                                               shown});
            continue;
        }
        EXPECT_TRUE(saved);
        EXPECT_EQ(c.pacing ? after.pacing : after.mode, c.word);
        EXPECT_EQ(c.pacing ? fresh.store->director().pacing : fresh.store->director().mode, c.word);
        // Written to the file, not only to memory.
        SettingsStore reread(fresh.dir.file("settings.json"));
        ASSERT_TRUE(reread.load());
        EXPECT_EQ(c.pacing ? reread.director().pacing : reread.director().mode, c.word);
        EXPECT_EQ(capture.lines("Director ", kInfo),
                  std::vector<std::string>{
                      (c.pacing ? "Director pacing set to: " : "Director mode set to: ") + c.word});
    }
}

// A failed save does not undo the change: the call still returns true, the new value is in the
// store and in the telemetry, and only the flag and an error line tell that a restart would not
// find it.
TEST_F(Operator, ModeAndPacingStayInForceWhenTheFileCannotBeWritten) {
    // A folder where the settings file should be: every save fails.
    Poco::File(h.dir.file("settings.json")).remove();
    Poco::File(h.dir.file("settings.json")).createDirectories();
    // Set to true before each call, so that the false checked afterwards must have been written by
    // that call.
    bool saved = true;
    EXPECT_TRUE(h.engine->setMode("manual", &saved));
    EXPECT_FALSE(saved);
    saved = true;
    EXPECT_TRUE(h.engine->setPacing("fast", &saved));
    EXPECT_FALSE(saved);
    EXPECT_EQ(log.lines("", kError),
              (std::vector<std::string>{
                  "Director mode manual is in force, but the settings file could not be written",
                  "Director pacing fast is in force, but the settings file could not be written"}));
    EXPECT_EQ(h.store->director().mode, "manual");
    // A pacing profile brings its durations along: here the 3000 ms minimum shot of "normal" has
    // become 2000 ms in memory, although nothing reached the file.
    EXPECT_EQ(h.store->director().minShotDurationMs, 2000);  // the fast profile's shot time
    EXPECT_NE(h.engine->telemetryJson().find(R"("mode":"manual")"), std::string::npos);
    // Without the optional flag, nothing to write into.
    EXPECT_TRUE(h.engine->setPacing("relaxed"));
}

// A mode or pacing already in force writes nothing, however often it is set; one left to the
// caller is in force and in the store's memory, and written by the caller's save.
TEST_F(Operator, OnlyAChangedModeOrPacingIsWritten) {
    test::FileSaves saves(h.dir.file("settings.json"));
    const std::string mode = h.engine->currentState().mode;
    // Taken from the mode in force, so that setting it is a real change whatever the default is.
    const std::string other = mode == "auto" ? "manual" : "auto";
    for (int i = 0; i < 10; ++i) {
        bool saved = false;
        EXPECT_TRUE(h.engine->setMode(mode, &saved));
        EXPECT_TRUE(saved) << "the file holds it already";
        EXPECT_TRUE(h.engine->setPacing(h.store->director().pacing, &saved));
        EXPECT_TRUE(saved);
    }
    // Twenty calls, no write: the flag means that the file holds the value, not that this call
    // wrote it.
    EXPECT_EQ(saves.count(), 0);
    EXPECT_TRUE(h.engine->setMode(other));
    EXPECT_EQ(saves.count(), 1);

    // With ByCaller the engine takes the value over at once but leaves the file alone. That lets a
    // caller change several settings and write them together: both changes here cost a single
    // save, and the count goes from 1 to 2.
    EXPECT_TRUE(h.engine->setMode(mode, DirectorEngine::SettingsWrite::ByCaller));
    EXPECT_TRUE(h.engine->setPacing("relaxed", DirectorEngine::SettingsWrite::ByCaller));
    EXPECT_EQ(h.engine->currentState().mode, mode);
    EXPECT_EQ(h.engine->currentState().pacing, "relaxed");
    EXPECT_EQ(saves.count(), 1);
    // The store has to remember that it differs from the file, since saveChanges() is what writes
    // the two values left to the caller.
    EXPECT_TRUE(h.store->hasUnsavedChanges());
    EXPECT_TRUE(h.store->saveChanges());
    EXPECT_EQ(saves.count(), 2);
    SettingsStore reread(h.dir.file("settings.json"));
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.director().mode, mode);
    EXPECT_EQ(reread.director().pacing, "relaxed");
}

// The reason is looked for in a fixed order: no mixer, then no connection with the last connect
// error in brackets if there is one, then the mixer's own last error, and a general text when that
// is empty.
TEST_F(Operator, RecordingFailuresSayWhy) {
    struct Case {
        const char* what;
        bool install;
        bool connected;
        std::string connectError;
        std::string mixerError;
        bool start;
        std::string reason;
    };
    const Case cases[] = {
        {"no mixer", false, false, "", "", true, "no video mixer configured"},
        {"never connected", true, false, "", "", true, "not connected"},
        {"connection refused", true, false, "Connection refused", "", false,
         "not connected (Connection refused)"},
        {"refused, with a reason", true, true, "", "OBS refused StartRecord (code 500)", true,
         "OBS refused StartRecord (code 500)"},
        {"refused, no reason", true, true, "", "", false, "the video mixer cannot record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Failed recordings share one log window, so each case needs an engine of its own to get
        // its line.
        DirectorHarness fresh(kStudio);
        EngineLog capture("DirectorEngine");
        auto m = std::make_shared<FakeSwitcher>();
        m->setConnected(c.connected, c.connected ? 1 : 0);
        m->setLastConnectError(c.connectError);
        // Called for its second argument, which sets the mixer's last error; cuts stay accepted.
        m->refuseCuts(false, c.mixerError);
        m->acceptRecording(false);
        if (c.install) fresh.engine->setSwitcher(m);
        std::string error;
        EXPECT_FALSE(fresh.engine->setRecording(c.start, &error));
        EXPECT_EQ(error, c.reason);
        EXPECT_EQ(capture.lines("", kWarn),
                  std::vector<std::string>{std::string("Recording not ") + (c.start ? "started" : "stopped") +
                                           ": " + c.reason});
        // The error pointer is optional, and a failure without it must not write through null.
        // This comes after the log check, so a line it might add does not matter.
        EXPECT_FALSE(fresh.engine->setRecording(c.start));  // no error out to write
    }
}

// A recording counts only when a mixer is installed and connected and its record state is known.
// Each of these is taken away in turn below while the mirrored state still says recording.
TEST_F(Operator, RecordingStartsAndStopsAndIsReportedOnlyWhileConnected) {
    EXPECT_FALSE(h.engine->isRecording());
    connect();
    mixer->acceptRecording(true);
    std::string error = "untouched";
    EXPECT_TRUE(h.engine->setRecording(true, &error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(mixer->calls(), std::vector<std::string>{"setRecording:1"});
    EXPECT_TRUE(h.engine->isRecording());
    // The snapshot has to agree with isRecording(), as both report the same state to different
    // readers.
    EXPECT_TRUE(h.engine->snapshot().recording);
    mixer->setConnected(false, 1);  // the mirrored state says recording, but it is not current
    EXPECT_FALSE(h.engine->isRecording());
    mixer->setConnected(true, 1);
    mixer->setRecordState({false, true});  // not known yet
    EXPECT_FALSE(h.engine->isRecording());
    // Known and recording again, so that the false after the stop comes from the stop itself.
    mixer->setRecordState({true, true});
    EXPECT_TRUE(h.engine->setRecording(false));
    EXPECT_FALSE(h.engine->isRecording());
    EXPECT_EQ(log.lines("Recording ", kInfo),
              (std::vector<std::string>{"Recording started in the video mixer",
                                        "Recording stopped in the video mixer"}));
}

// Reading a list returns what the mixer mirrored last, connected or not, while a refresh needs the
// connection. The separate "known" answer tells a mixer without audio inputs from one whose inputs
// have not been learned yet.
TEST_F(Operator, MixerListsAndRefreshes) {
    // No mixer installed.
    EXPECT_TRUE(h.engine->switcherScenes().empty());
    EXPECT_TRUE(h.engine->switcherAudioInputs().empty());
    EXPECT_FALSE(h.engine->switcherInputsKnown());
    std::string error;
    EXPECT_FALSE(h.engine->refreshSwitcherScenes(&error));
    EXPECT_EQ(error, "no video mixer configured");
    // Emptied so that the same text checked below must come from the second refresh.
    error.clear();
    EXPECT_FALSE(h.engine->refreshSwitcherInputs(&error));
    EXPECT_EQ(error, "no video mixer configured");

    // A disconnected mixer still gives what it mirrored last.
    AudioInputInfo mic;
    mic.name = "Mic";
    mic.levelDb = -20;
    // Deliberately not in alphabetical order: the scenes must come back in the mixer's own order.
    mixer->setSceneList({"B", "A"});
    mixer->setAudioInputs({mic}, true);
    mixer->setLastConnectError("Connection refused");
    h.engine->setSwitcher(mixer);
    EXPECT_EQ(h.engine->switcherScenes(), (std::vector<std::string>{"B", "A"}));
    ASSERT_EQ(h.engine->switcherAudioInputs().size(), 1u);
    EXPECT_EQ(h.engine->switcherAudioInputs()[0].name, "Mic");
    EXPECT_TRUE(h.engine->switcherInputsKnown());
    EXPECT_FALSE(h.engine->refreshSwitcherScenes(&error));
    EXPECT_EQ(error, "not connected (Connection refused)");
    mixer->setLastConnectError("");
    EXPECT_FALSE(h.engine->refreshSwitcherInputs(&error));
    EXPECT_EQ(error, "not connected");
    EXPECT_TRUE(mixer->calls().empty());

    // Connected: the mixer's answer, its last error unchanged even when empty; no log line.
    mixer->setConnected(true, 1);
    mixer->setRefreshResult(false);
    // The marker has to be gone after the failed refresh: the mixer's last error is copied even
    // when it is empty, so a caller must go by the return value and not by an empty text.
    error = "untouched";
    EXPECT_FALSE(h.engine->refreshSwitcherScenes(&error));
    EXPECT_EQ(error, "");
    mixer->refuseCuts(false, "timed out");
    EXPECT_FALSE(h.engine->refreshSwitcherInputs(&error));
    EXPECT_EQ(error, "timed out");
    mixer->setRefreshResult(true);
    error = "untouched";
    EXPECT_TRUE(h.engine->refreshSwitcherScenes(&error));
    EXPECT_TRUE(h.engine->refreshSwitcherInputs(&error));
    EXPECT_EQ(error, "untouched");
    // Two failed and two successful refreshes, four calls. Those asked for while disconnected are
    // not among them, because the engine turned them down before reaching the mixer.
    EXPECT_EQ(mixer->calls(), (std::vector<std::string>{"refreshSceneList", "refreshInputs",
                                                        "refreshSceneList", "refreshInputs"}));
    EXPECT_TRUE(log.lines().empty());
}

// Refused modes and refused pacings share one window. The loop makes 100 refusals: the first is
// written and 99 are held back. The next line after 10 s carries that count and the word refused
// last, even though the first line was about a mode.
TEST(OperatorOperationsThrottle, RefusedWordsThatAClientRepeatsGiveOneLinePerTenSeconds) {
    DirectorHarness h(kStudio);
    EngineLog capture("DirectorEngine");
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(h.engine->setMode("loud"));
        EXPECT_FALSE(h.engine->setPacing("slow"));
    }
    EXPECT_EQ(capture.lines("", kWarn), std::vector<std::string>{"Refused unknown director mode: loud"});
    h.clock += std::chrono::seconds(10);
    EXPECT_FALSE(h.engine->setPacing("slow"));
    EXPECT_EQ(capture.lines("", kWarn),
              (std::vector<std::string>{"Refused unknown director mode: loud",
                                        "Refused unknown pacing profile: slow (99 more since the last report)"}));
}

// An OSC sender can switch the mode, the pacing and the preview as fast as it sends datagrams:
// every change takes effect, but each kind writes one line per window.
TEST(OperatorOperationsThrottle, ModePacingAndPreviewChangesGiveOneLineOfEachKindPerTenSeconds) {
    DirectorHarness h(kStudio);
    EngineLog capture("DirectorEngine");
    const char* modes[] = {"auto", "manual"};
    const char* pacings[] = {"fast", "relaxed"};
    const char* previews[] = {"host", "guest"};
    for (int i = 0; i < 100; ++i) {  // each change writes the settings file: a hundred will do
        // Assertions that end the test, so that one broken change does not repeat its failure a
        // hundred times.
        ASSERT_TRUE(h.engine->setMode(modes[i % 2]));
        ASSERT_TRUE(h.engine->setPacing(pacings[i % 2]));
        ASSERT_TRUE(h.engine->manualPreview(previews[i % 2], "", 0, ""));
        const DirectorState s = h.engine->currentState();
        ASSERT_EQ(s.mode, modes[i % 2]);
        ASSERT_EQ(s.pacing, pacings[i % 2]);
        ASSERT_EQ(s.previewCameraId, previews[i % 2]);
    }
    // All from the first round, i = 0, which uses "auto", "fast" and "host". The PTZ line appears
    // because "host" has a preset.
    const std::vector<std::string> first = {
        "Director mode set to: auto",
        "Director pacing set to: fast",
        "Previewing channel: host (cam=host, input=2, scene=Cam Host)",
        "Recalling PTZ preset 3 on camera ptz-1 for preview",
    };
    EXPECT_EQ(capture.lines("", kInfo), first);

    // The window is tested on both sides of its edge: at 9999 ms the line is still held back, at
    // exactly 10000 ms it is written.
    h.clock += std::chrono::milliseconds(9999);
    ASSERT_TRUE(h.engine->setMode("manual"));
    EXPECT_EQ(capture.lines("", kInfo), first) << "the window is still open";
    h.clock += std::chrono::milliseconds(1);
    ASSERT_TRUE(h.engine->setMode("auto"));
    ASSERT_TRUE(h.engine->setPacing("normal"));
    ASSERT_TRUE(h.engine->manualPreview("host", "", 0, ""));
    std::vector<std::string> expected = first;
    // The mode was set once more at 9999 ms, so it has 99 + 1 = 100 lines held back, the pacing
    // and the preview 99 each. The PTZ line stands beside the preview line that was written and
    // carries no count of its own.
    expected.insert(expected.end(),
                    {"Director mode set to: auto (100 more since the last report)",
                     "Director pacing set to: normal (99 more since the last report)",
                     "Previewing channel: host (cam=host, input=2, scene=Cam Host) (99 more since the last report)",
                     "Recalling PTZ preset 3 on camera ptz-1 for preview"});
    EXPECT_EQ(capture.lines("", kInfo), expected);
}

// A controller can go, take and recall presets as fast as it sends: each of those lines is written
// once per 10 s, with the count held back, while every operation is carried out.
TEST(OperatorOperationsThrottle, FloodedOperatorLinesGiveOneLineOfEachKindPerTenSeconds) {
    DirectorHarness h(kStudio);
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    h.engine->setSwitcher(mixer);
    h.step();
    // Counts on across both kinds that use it, which decides whether a kind starts with "host" or
    // "guest".
    int takes = 0;
    // Even takes go to "host", odd ones to "guest", so each take really changes the shot. The
    // assertion returns from the lambda only, not from the test.
    const auto takeBackAndForth = [&] {  // each take is a cut, and previews the shot before it
        const bool host = takes++ % 2 == 0;
        ASSERT_TRUE(h.engine->manualTake(host ? "host" : "guest", 0, host ? "Cam Host" : "Cam Guest"));
    };
    struct Kind {
        const char* logger;
        const char* prefix;
        std::string first;
        std::string later;  // the line after the window, without its count
        std::function<void()> act;
    };
    // The order of the rows matters. "Nothing in preview" has to come first, because every take
    // puts the shot before it into preview. The cuts use takes 0 to 101: take 0 is "host", take
    // 101 after the window is "guest". The last row starts at take 102, a "host" take that
    // previews the "guest" shot it replaces, and ends with take 203, which previews "host".
    const Kind kinds[] = {
        {"DirectorEngine", "Take preview: ", "Take preview: nothing in preview",
         "Take preview: nothing in preview", [&] { h.engine->takePreview(); }},
        {"DirectorEngine",
         "PTZ preset not recalled: ", "PTZ preset not recalled: no active camera named nobody",
         "PTZ preset not recalled: no active camera named nobody",
         [&] { h.engine->recallPtzPreset("nobody", 1); }},
        {"ViscaPtzClient", "Recalling VISCA preset ", "Recalling VISCA preset 3 on PTZ ptz-1",
         "Recalling VISCA preset 3 on PTZ ptz-1", [&] { h.engine->recallPtzPreset("ptz-1", 3); }},
        {"ObsbotOscClient", "Recalling OBSBOT OSC preset ",
         "Recalling OBSBOT OSC preset 2 (idx 1) on OBSBOT Tail Air (127.0.0.1)",
         "Recalling OBSBOT OSC preset 2 (idx 1) on OBSBOT Tail Air (127.0.0.1)",
         [&] { h.engine->recallPtzPreset("OBSBOT Tail Air", 2); }},
        {"DirectorEngine",
         "Executed cut to: ", "Executed cut to: host (type=manual, input=0, scene=Cam Host)",
         "Executed cut to: guest (type=manual, input=0, scene=Cam Guest)",
         takeBackAndForth},
        {"DirectorEngine", "Previewing channel: ",
         "Previewing channel: guest (scene=Cam Guest), the shot that was on air",
         "Previewing channel: host (scene=Cam Host), the shot that was on air",
         takeBackAndForth},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.first);
        // The last act of a kind reports everything held back so far. The take rows both write
        // preview lines, so this leaves the second one with an open window and no count left over
        // in its first line.
        h.clock += std::chrono::seconds(10);  // each kind starts in a window of its own
        EngineLog capture(kind.logger);
        for (int i = 0; i < 100; ++i)
            kind.act();
        EXPECT_EQ(capture.lines(kind.prefix), std::vector<std::string>{kind.first});
        h.clock += std::chrono::milliseconds(9999);
        kind.act();
        EXPECT_EQ(capture.lines(kind.prefix).size(), 1u) << "the window is still open";
        h.clock += std::chrono::milliseconds(1);
        kind.act();
        // Of the 100 acts in the loop 99 were held back, and the one at 9999 ms makes it 100.
        EXPECT_EQ(capture.lines(kind.prefix),
                  (std::vector<std::string>{kind.first, kind.later + " (100 more since the last report)"}));
    }
    // Two rows with 100 + 1 + 1 takes each make 204, half of them to each scene. Throttling must
    // hold back log lines and never a cut.
    const std::vector<std::string> calls = mixer->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cutToScene:Cam Host"), 102)
        << "every take was carried out";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cutToScene:Cam Guest"), 102);
}

// Starts and stops share one window, as both are recording failures. Of 5000 attempts the first, a
// start, is written; the stop after 10 s is written with the other 4999 counted, whichever way
// they went.
TEST(OperatorOperationsThrottle, RecordingsAskedForWithoutAMixerGiveOneLinePerTenSeconds) {
    DirectorHarness h(kStudio);
    EngineLog capture("DirectorEngine");
    for (int i = 0; i < 5000; ++i) {
        std::string error;
        EXPECT_FALSE(h.engine->setRecording(i % 2 == 0, &error));
        EXPECT_EQ(error, "no video mixer configured");  // every caller still learns why
    }
    EXPECT_EQ(capture.lines("", kWarn),
              std::vector<std::string>{"Recording not started: no video mixer configured"});
    h.clock += std::chrono::seconds(10);
    EXPECT_FALSE(h.engine->setRecording(false));
    EXPECT_EQ(capture.lines("", kWarn),
              (std::vector<std::string>{
                  "Recording not started: no video mixer configured",
                  "Recording not stopped: no video mixer configured (4999 more since the last report)"}));
}

}  // namespace
}  // namespace lumastra
