// Cut execution, its throttled warnings and the take-over of a newly connected mixer's shots.

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "fakes/DirectorHarness.h"

namespace lumastra {
namespace {

using test::DirectorHarness;
using test::EngineLog;
using test::FakeSwitcher;

// Runs a director engine against a fake mixer and checks how cuts and take-overs change its state.
// A test sets the fake's connection and scenes, installs it with setSwitcher and lets a step adopt
// or decline what the mixer shows, then calls executeCut. Results are read from three places: the
// engine's currentState, the ordered list of commands the fake recorded, and the captured log
// lines. Scenes have to be set before the step that is meant to read them, and recorded calls are
// cleared before the cut under test so that the expected lists hold only its commands.
constexpr int kWarn = Poco::Message::PRIO_WARNING;
constexpr int kInfo = Poco::Message::PRIO_INFORMATION;
// A bare key and value without outer braces, so a test can wrap it alone or append further keys
// such as "channels". It keeps the console link disabled.
const std::string kLoopbackDhd = R"("dhd": {"enabled": false, "host": "127.0.0.1"})";

// gtest builds a new fixture for each TEST_F, so the engine state, the clock and the warning
// throttle start fresh in every test.
struct CutFixture : ::testing::Test {
    DirectorHarness h{"{" + kLoopbackDhd + "}"};
    EngineLog log{"DirectorEngine"};
    std::shared_ptr<FakeSwitcher> mixer = std::make_shared<FakeSwitcher>();

    // A connected mixer showing the wide scene, taken over by one step.
    void connect(const std::string& program = "Studio Wide", const std::string& preview = "") {
        // The second argument is the connection generation: a later test passes 2 to stand for a
        // reconnection of the same mixer.
        mixer->setConnected(true, 1);
        mixer->setScenes(true, program, preview);
        h.engine->setSwitcher(mixer);
        h.step();
        // Drops whatever was recorded up to the take-over, so later expectations list only the
        // commands of the cuts that follow.
        mixer->clearCalls();
    }
    bool cut(const std::string& camera, int input, const std::string& scene, const std::string& type,
             const std::string& perspective, std::string* error = nullptr) {
        return h.engine->executeCut(camera, input, scene, type, perspective, error);
    }
};

TEST_F(CutFixture, FailuresReportTheirReasonAndChangeNothing) {
    struct Case {
        const char* what;
        bool install;
        bool connected;
        bool refuse;
        std::string mixerError;
        std::string scene;
        int input;
        // The full text executeCut must store through its error pointer. The mixer's own error is
        // appended in parentheses only when there is one.
        std::string error;
        // Commands in the order sent. The scene is tried first and the input is the fallback:
        // scene "Cam Host" with input 1 gives both calls when refused, while input 0 means there
        // is no input to try.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"no mixer", false, false, false, "", "Cam Host", 1, "no video mixer configured", {}},
        {"mixer not connected", true, false, false, "", "Cam Host", 1, "video mixer not connected", {}},
        {"no scene, no input", true, true, false, "", "", 0, "this perspective has no scene to cut to", {}},
        {"no scene, input refused, mixer error",
         true,
         true,
         true,
         "no inputs",
         "",
         2,
         "this perspective has no scene to cut to (no inputs)",
         {"cutToInput:2"}},
        {"scene refused",
         true,
         true,
         true,
         "",
         "Cam Host",
         0,
         "the video mixer did not take the cut to scene \"Cam Host\"",
         {"cutToScene:Cam Host"}},
        {"scene and input refused, mixer error",
         true,
         true,
         true,
         "timed out",
         "Cam Host",
         1,
         "the video mixer did not take the cut to scene \"Cam Host\" (timed out)",
         {"cutToScene:Cam Host", "cutToInput:1"}},
    };
    for (const auto& c : cases) {
        // A new engine per case matters because warnings are throttled by reason; state left by
        // one case could otherwise hide or add a line in the next.
        DirectorHarness fresh("{" + kLoopbackDhd + "}");
        EngineLog capture("DirectorEngine");
        auto m = std::make_shared<FakeSwitcher>();
        m->setConnected(c.connected, 1);
        // The scenes are marked as not known, so the engine has no shots to compare the cut with.
        m->setScenes(false, "", "");
        m->refuseCuts(c.refuse, c.mixerError);
        if (c.install) fresh.engine->setSwitcher(m);
        const DirectorState before = fresh.engine->currentState();

        // A marker value, so that the comparison below proves that executeCut wrote the reason
        // itself.
        std::string error = "untouched";
        EXPECT_FALSE(fresh.engine->executeCut("ch-1", c.input, c.scene, "manual", "ch-1", &error)) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
        EXPECT_EQ(m->calls(), c.calls) << c.what;
        const DirectorState after = fresh.engine->currentState();
        EXPECT_EQ(after.activeCameraId, before.activeCameraId) << c.what;
        EXPECT_EQ(after.activeScene, before.activeScene) << c.what;
        EXPECT_EQ(after.previewScene, before.previewScene) << c.what;
        // Compares the whole list, so it demands exactly one warning as well as its exact text.
        EXPECT_EQ(capture.lines("", kWarn), std::vector<std::string>{"Cut to ch-1 not made: " + c.error})
            << c.what;
    }
}

// The time comes from the harness's hand-moved clock, so the test covers half a minute without
// waiting.
TEST_F(CutFixture, FailureWarningsAreThrottledByReason) {
    mixer->setConnected(false, 0);
    h.engine->setSwitcher(mixer);
    for (int i = 0; i < 10; ++i) {
        // The camera alternates between ch-2 and ch-1 while the reason stays "not connected".
        // Still only one warning appears, so the throttle goes by reason and not by camera.
        EXPECT_FALSE(cut(i % 2 ? "ch-1" : "ch-2", 1, "Cam Host", "speaker", ""));
        h.clock += std::chrono::seconds(2);  // 18 s in all
    }
    EXPECT_EQ(log.lines("Cut to ", kWarn).size(), 1u);
    // The loop leaves the clock at 20 s, its last attempt having been at 18 s. Adding 12 gives 32
    // s, by which time the same reason is logged again.
    h.clock += std::chrono::seconds(12);  // 32 s after the first warning
    EXPECT_FALSE(cut("ch-1", 1, "Cam Host", "speaker", ""));
    EXPECT_EQ(log.lines("Cut to ", kWarn).size(), 2u);

    // Another reason logs at once; so does the old one after a success in between.
    mixer->setConnected(true, 1);
    EXPECT_FALSE(cut("ch-1", 0, "", "speaker", ""));
    EXPECT_EQ(log.lines("Cut to ", kWarn).size(), 3u);
    // The success makes the engine forget the last reason. The next failure repeats the "no scene"
    // reason with no time passed, and it is logged again as the fourth warning.
    EXPECT_TRUE(cut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    EXPECT_FALSE(cut("ch-1", 0, "", "speaker", ""));
    EXPECT_EQ(log.lines("Cut to ", kWarn).size(), 4u);
}

TEST_F(CutFixture, WideCutPreviewsTheSpeakerThatWasOnAir) {
    connect();
    ASSERT_TRUE(cut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    mixer->clearCalls();
    ASSERT_TRUE(cut("wide", 4, "Studio Wide", "wide", ""));
    // Input 4 is not sent, since the scene cut was accepted. The preview commands follow the cut
    // and carry the scene and input of the shot that just left the air.
    EXPECT_EQ(mixer->calls(),
              (std::vector<std::string>{"cutToScene:Studio Wide", "previewSceneIfStudioMode:Cam Host",
                                        "previewInput:1"}));
    const DirectorState st = h.engine->currentState();
    EXPECT_EQ(st.activeShotType, "wide");
    EXPECT_EQ(st.activeCameraId, "wide");
    EXPECT_EQ(st.activeSpeakerChId, "");
    // The preview fields and the recommendation come from the state before the cut, so the
    // previous shot has to be remembered before the active fields are overwritten.
    EXPECT_EQ(st.previewCameraId, "ch-1");
    EXPECT_EQ(st.previewInput, 1);
    EXPECT_EQ(st.previewScene, "Cam Host");
    EXPECT_EQ(st.nextRecommendedCameraId, "ch-1");
    EXPECT_EQ(log.lines("Executed cut to: ", kInfo).back(),
              "Executed cut to: wide (type=wide, input=4, scene=Studio Wide)");
    EXPECT_EQ(log.lines("Previewing channel: ").back(),
              "Previewing channel: ch-1 (scene=Cam Host), the shot that was on air");
}

TEST_F(CutFixture, SameShotAlreadyOnProgramSwitchesNothing) {
    connect();
    ASSERT_TRUE(cut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    const DirectorState first = h.engine->currentState();
    mixer->clearCalls();
    h.clock += std::chrono::seconds(5);
    ASSERT_TRUE(cut("ch-1", 1, "Cam Host", "manual", "ch-1"));
    // Camera and scene match what is on air, so neither a cut nor a preview command goes out, yet
    // the cut still succeeds and its type changes from speaker to manual.
    EXPECT_TRUE(mixer->calls().empty());
    EXPECT_EQ(
        log.lines("Cut to ch-1 (type=manual, scene=Cam Host): already on air, nothing to switch").size(), 1u);
    const DirectorState st = h.engine->currentState();
    EXPECT_EQ(st.activeShotType, "manual");
    // Previewing the outgoing shot here would put the host in preview while the host is also on
    // air.
    EXPECT_EQ(st.previewScene, first.previewScene);  // no new preview
    h.step();
    // Five seconds passed since the first cut, so a shot clock that had not restarted would show
    // at least 5000 ms.
    EXPECT_LT(h.engine->currentState().shotElapsedMs, 1000);  // the shot clock started again
}

TEST_F(CutFixture, PerspectivesSharingAProgramSceneSwapWithoutAMixerCut) {
    // Guest 2 shares the host's scene.
    DirectorHarness shared(R"({)" + kLoopbackDhd + R"(, "channels": [
        {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetScene": "Studio Wide", "targetInput": 4},
        {"id": "ch-1", "name": "Host", "dhdFaderId": 1, "targetScene": "Cam Host", "targetInput": 1},
        {"id": "ch-4", "name": "Guest 2", "dhdFaderId": 4, "targetScene": "Cam Host", "targetInput": 7}]})");
    // The fixture's mixer goes into the shared engine this time; the fixture's own engine never
    // gets it.
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    shared.engine->setSwitcher(mixer);
    shared.step();
    ASSERT_TRUE(shared.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    mixer->clearCalls();
    ASSERT_TRUE(shared.engine->executeCut("ch-4", 7, "Cam Host", "speaker", "ch-4"));
    // The program already shows "Cam Host", so no cut is sent even though the inputs differ (1 and
    // 7). The perspective does change, so the host still becomes the preview, with input 1.
    EXPECT_EQ(mixer->calls(),
              (std::vector<std::string>{"previewSceneIfStudioMode:Cam Host", "previewInput:1"}));
    const DirectorState st = shared.engine->currentState();
    EXPECT_EQ(st.activeSpeakerChId, "ch-4");
    EXPECT_EQ(st.previewCameraId, "ch-1");
}

TEST_F(CutFixture, UnknownShotOnAirPreviewsOnlyItsScene) {
    connect("Nothing Known", "");
    // No perspective uses this scene, so the take-over leaves the type at "manual".
    ASSERT_EQ(h.engine->currentState().activeShotType, "manual");
    ASSERT_TRUE(cut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    const DirectorState st = h.engine->currentState();
    EXPECT_EQ(st.previewCameraId, "");
    EXPECT_EQ(st.previewInput, 0);
    EXPECT_EQ(st.previewScene, "Nothing Known");
    // With no perspective behind the old shot its input is 0, so previewInput is left out and only
    // the scene is previewed.
    EXPECT_EQ(mixer->calls(),
              (std::vector<std::string>{"cutToScene:Cam Host", "previewSceneIfStudioMode:Nothing Known"}));
}

// ---- take-over ----

TEST_F(CutFixture, TakeOverAdoptsProgramAndPreview) {
    // The mixer reports only scene names. The engine finds the perspectives that use them and
    // fills in their ids and inputs: "Cam Host" gives ch-1 and input 1, "Studio Wide" gives wide
    // and input 4.
    connect("Cam Host", "Studio Wide");
    const DirectorState st = h.engine->currentState();
    EXPECT_EQ(st.activeCameraId, "ch-1");
    EXPECT_EQ(st.activeSpeakerChId, "ch-1");
    EXPECT_EQ(st.activeShotType, "speaker");
    EXPECT_EQ(st.activeInput, 1);
    EXPECT_EQ(st.activeScene, "Cam Host");
    EXPECT_EQ(st.previewCameraId, "wide");
    EXPECT_EQ(st.previewInput, 4);
    EXPECT_EQ(st.previewScene, "Studio Wide");
    EXPECT_EQ(log.lines("Took over", kInfo),
              std::vector<std::string>{"Took over the shots of the video mixer: on air \"Cam Host\" "
                                       "(Host (Moderator)), in preview \"Studio Wide\" (Studio Wide)"});
    EXPECT_TRUE(mixer->calls().empty());  // adopting sends nothing to the mixer
}

TEST_F(CutFixture, TakeOverShotTypes) {
    struct Case {
        std::string program;
        std::string preview;
        std::string type;
        std::string camera;
        std::string speaker;
        std::string line;
    };
    // The first scene belongs to the wide perspective, which sets a camera but no speaker. The
    // second matches no perspective, so both ids stay empty and the log gives the bare scene names
    // without a perspective in parentheses.
    const Case cases[] = {
        {"Studio Wide", "", "wide", "wide", "",
         "Took over the shots of the video mixer: on air \"Studio Wide\" (Studio Wide), in preview nothing"},
        {"Somewhere", "Elsewhere", "manual", "", "",
         "Took over the shots of the video mixer: on air \"Somewhere\", in preview \"Elsewhere\""},
    };
    for (const auto& c : cases) {
        DirectorHarness fresh("{" + kLoopbackDhd + "}");
        EngineLog capture("DirectorEngine");
        auto m = std::make_shared<FakeSwitcher>();
        m->setConnected(true, 1);
        m->setScenes(true, c.program, c.preview);
        fresh.engine->setSwitcher(m);
        fresh.step();
        const DirectorState st = fresh.engine->currentState();
        EXPECT_EQ(st.activeShotType, c.type) << c.program;
        EXPECT_EQ(st.activeCameraId, c.camera) << c.program;
        EXPECT_EQ(st.activeSpeakerChId, c.speaker) << c.program;
        EXPECT_EQ(capture.lines("Took over"), std::vector<std::string>{c.line});
    }
}

TEST_F(CutFixture, TakeOverWaitsForKnownScenesAndDeclinesAfterACut) {
    mixer->setConnected(true, 1);
    // While the scenes are unknown the engine neither adopts nor declines; the decision stays open
    // over any number of steps.
    mixer->setScenes(false, "", "");
    h.engine->setSwitcher(mixer);
    h.step();
    h.step();
    EXPECT_TRUE(log.lines("Took over").empty());
    EXPECT_TRUE(log.lines("Not taking over").empty());

    ASSERT_TRUE(cut("ch-2", 2, "Cam CoHost", "manual", "ch-2"));
    // Now the shots can be read, but the cut above came after the connection was seen. The engine
    // declines once, and the five steps do not repeat the line.
    mixer->setScenes(true, "Cam CoHost", "Studio Wide");
    for (int i = 0; i < 5; ++i)
        h.step();
    EXPECT_EQ(log.lines("Not taking over"),
              std::vector<std::string>{
                  "Not taking over the shots of the video mixer: a cut was made here since it connected"});
    EXPECT_TRUE(log.lines("Took over").empty());
    EXPECT_EQ(h.engine->currentState().activeShotType, "manual");

    // A reconnection is a new chance.
    mixer->setConnected(true, 2);
    mixer->setScenes(true, "Cam Guest 1", "");
    h.step();
    h.step();
    EXPECT_EQ(log.lines("Took over").size(), 1u);
    EXPECT_EQ(h.engine->currentState().activeSpeakerChId, "ch-3");
}

TEST_F(CutFixture, ReinstalledSwitcherIsTakenOverAgainEvenAtTheSameAddress) {
    connect("Cam Host", "");
    ASSERT_EQ(log.lines("Took over").size(), 1u);
    // The scene changes under an unchanged generation, so the next step must not adopt it.
    mixer->setScenes(true, "Cam Guest 2", "");
    h.step();
    EXPECT_EQ(log.lines("Took over").size(), 1u);  // the same connection is dealt with

    // Installing a switcher with the same address and generation (as a new object placed where a
    // freed one was would look) starts the bookkeeping afresh.
    h.engine->setSwitcher(mixer);
    h.step();
    EXPECT_EQ(log.lines("Took over").size(), 2u);
    // ch-4 belongs to the scene set earlier and ignored until now, which shows that the second
    // take-over read the mixer anew.
    EXPECT_EQ(h.engine->currentState().activeSpeakerChId, "ch-4");
}

// A mixer on which an operator's cut lands while a director step reads the mixer: the cut runs on
// the step's own thread, inside the chosen read, as it would from another thread at that moment.
struct MixerWithACutLanding : FakeSwitcher {
    enum class At { Generation, BeforeTheShotsAreRead, AfterTheShotsAreRead };
    At at = At::Generation;
    // Mutable because the const read functions below run it and then clear it.
    mutable std::function<void()> cut;  // runs once

    std::uint64_t connectionGeneration() const override {
        land(At::Generation);
        return FakeSwitcher::connectionGeneration();
    }
    // The shots are copied before the late landing point, so in that case the step receives the
    // old wide shot although the cut has already been made.
    SceneState sceneState() const override {
        land(At::BeforeTheShotsAreRead);
        SceneState shots = FakeSwitcher::sceneState();
        land(At::AfterTheShotsAreRead);
        return shots;
    }
    void land(At point) const {
        // The function is emptied before it runs. If the cut itself reads the mixer, it re-enters
        // here and finds nothing to run, instead of recursing.
        if (point == at && cut) std::exchange(cut, nullptr)();
    }
};

TEST(TakeOverAndCut, ACutDuringTheFirstStepKeepsItsShotOnAirAndIsNotRepeated) {
    // The mixer shows the wide shot when it connects; the operator takes the host while the
    // director's first step with it is under way. Whatever the step read, the host stays on air,
    // and taking the host again is the shot already on air: its player command does not go again.
    using At = MixerWithACutLanding::At;
    struct Case {
        const char* what;
        At at;
        std::string line;  // the take-over's line
    };
    const std::string tookOver =
        "Took over the shots of the video mixer: on air \"Cam Host\" (Host (Moderator)), in preview nothing";
    const std::string declined =
        "Not taking over the shots of the video mixer: a cut was made here since it connected";
    // A cut before the connection is first seen does not count as made since it, so the step
    // adopts the shots, which by then show the host. In the other two cases the connection is
    // already known and the cut makes the engine decline.
    const Case cases[] = {
        {"before the connection is first seen", At::Generation, tookOver},
        {"before the shots are read", At::BeforeTheShotsAreRead, declined},
        {"after the shots are read", At::AfterTheShotsAreRead, declined},
    };
    for (const auto& c : cases) {
        DirectorHarness h("{" + kLoopbackDhd + "}");
        EngineLog log("DirectorEngine");
        auto mixer = std::make_shared<MixerWithACutLanding>();
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        h.engine->setSwitcher(mixer);
        bool landed = false;
        mixer->at = c.at;
        // Armed only after setSwitcher, so the step is what triggers it. The flag then proves that
        // the cut ran inside the step and succeeded.
        mixer->cut = [&] { landed = h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1"); };
        h.step();
        ASSERT_TRUE(landed) << c.what;
        h.step();  // a later step does not take over again
        // The sum must be one: a single decision for this connection, whichever way it went. The
        // next check says which.
        EXPECT_EQ(log.lines("Took over").size() + log.lines("Not taking over").size(), 1u) << c.what;
        EXPECT_EQ(log.lines(c.line).size(), 1u) << c.what;

        const DirectorState st = h.engine->currentState();
        EXPECT_EQ(st.activeScene, "Cam Host") << c.what;
        EXPECT_EQ(st.activeSpeakerChId, "ch-1") << c.what;
        // Exactly ch-1 may be marked on air, so a stale wide shot left by the step would fail
        // here.
        for (const auto& view : h.engine->snapshot().perspectives)
            EXPECT_EQ(view.onAir, view.id == "ch-1") << c.what << ": " << view.id;

        ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1")) << c.what;
        EXPECT_EQ(log.lines("Cut to ch-1 (type=speaker, scene=Cam Host): already on air").size(), 1u)
            << c.what;
        // The one line comes from the cut that landed during the step; the repeated cut logs
        // "already on air" instead.
        EXPECT_EQ(log.lines("Executed cut to: ch-1").size(), 1u) << c.what;
    }
}

}  // namespace
}  // namespace lumastra
