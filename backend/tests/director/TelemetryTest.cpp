// The telemetry event and the snapshot: exact text, key order, the order of the channels, and
// when the event is published.

#include <gtest/gtest.h>

#include "fakes/DirectorHarness.h"

namespace lumastra {
namespace {

using test::DirectorHarness;
using test::FakeSwitcher;

// Part of the settings of each harness in these tests, so that the engine starts with this device
// switched off and its host on the loopback address.
const std::string kLoopbackDhd = R"("dhd": {"enabled": false, "host": "127.0.0.1"})";

// Joins the members behind a comma, so they must not be empty: the result would end in ", }" and
// not be valid JSON.
std::string settingsWith(const std::string& members) {
    return "{" + kLoopbackDhd + ", " + members + "}";
}

// Neither perspective has a targetCameraId, and the telemetry then shows the perspective's own id
// in its place. "wide" stands first here but last in the "channels" of the event, so the two
// orders can be told apart.
const std::string kTwoPerspectives = R"("channels": [
    {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetInput": 4, "targetScene": "Studio Wide"},
    {"id": "a", "name": "Al \"the host\"", "dhdFaderId": 1, "targetInput": 2, "targetScene": "Cam A",
     "ptzCameraId": "", "brightsignCommand": ""}])";

// Every text published on the bus since the last call.
std::vector<std::string> drain(const std::shared_ptr<EventBus::Sub>& sub) {
    std::vector<std::string> texts;
    // A wait of 0 ms takes what is already queued and no more, so an action must have published
    // its text by the time it returns. The loop ends when pop gives nothing or gives an empty
    // text, which is not counted.
    while (auto text = sub->pop(std::chrono::milliseconds(0))) {
        if (text->empty()) break;
        texts.push_back(*text);
    }
    return texts;
}

TEST(Telemetry, ExactTextOfASmallStudio) {
    DirectorHarness h(settingsWith(kTwoPerspectives));
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setSceneList({"Cam A", "Studio Wide"});
    // The mixer is connected before the engine gets it, yet the text below still says
    // "Disconnected", because that field changes with a step. The recording flag and the scene
    // list show without one.
    mixer->setConnected(true, 1);
    mixer->setRecordState({true, true});
    h.engine->setSwitcher(mixer);

    // Before any step: the runtimes the engine started with, the wide shot on air, nothing cued,
    // no meter reading (-125), and the mixer's status not looked at yet.
    EXPECT_EQ(
        h.engine->telemetryJson(),
        R"({"channels":[)"
        R"({"bleedSuppressed":false,"cued":false,"faderOn":true,"faderOpen":true,"gateOpen":false,"hasAudio":true,)"
        R"("id":"a","levelDb":-125,"name":"Al \"the host\"","onAir":false,"speaking":false,"targetCameraId":"a",)"
        R"("targetInput":2,"targetScene":"Cam A"},)"
        R"({"bleedSuppressed":false,"cued":false,"faderOn":true,"faderOpen":true,"gateOpen":false,"hasAudio":false,)"
        R"("id":"wide","levelDb":-125,"name":"Wide","onAir":true,"speaking":false,"targetCameraId":"wide",)"
        R"("targetInput":4,"targetScene":"Studio Wide"}],)"
        R"("director":{"activeCameraId":"wide","activeInput":4,"activeScene":"Studio Wide","activeShotType":"wide",)"
        R"("activeSpeakerChId":"","activeSpeakerCount":0,"brightsignConnected":false,"brightsignEnabled":false,)"
        R"("dhdConnected":false,"dhdEnabled":false,"minHoldRemainingMs":0,"mode":"auto",)"
        R"("nextRecommendedCameraId":"","pacing":"normal","previewCameraId":"","previewInput":1,)"
        R"("previewScene":"","recording":true,"scenes":["Cam A","Studio Wide"],"shotElapsedMs":0,)"
        R"("switcherStatus":"Disconnected"},)"
        R"("type":"telemetry","ui":{"showKebabRemote":false,"show_configuration":true}})");

    // A preview of the host and a level that is not a whole number.
    h.engine->manualPreview("a", "", 0, "");
    std::string text = h.engine->telemetryJson();
    // The keys are in alphabetical order and "id" closes this fragment, so the cue is proven to
    // belong to "a" and not to another channel.
    EXPECT_NE(
        text.find(R"("cued":true,"faderOn":true,"faderOpen":true,"gateOpen":false,"hasAudio":true,"id":"a")"),
        std::string::npos)
        << text;
    // The preview was given an id, input 0 and no scene; 2 and "Cam A" were filled in from the
    // perspective's settings.
    EXPECT_NE(text.find(R"("previewCameraId":"a","previewInput":2,"previewScene":"Cam A")"),
              std::string::npos)
        << text;
}

TEST(Telemetry, TextsAreEscapedAndLevelsReadBack) {
    DirectorHarness h(
        settingsWith(R"("channels": [{"id": "wide", "dhdFaderId": 0}, {"id": "t\u0001\\", "name": "tab\there"}])"));
    // Reading the settings turns the escapes into a control character, a backslash and a tab, so
    // finding the same escapes here shows that they were written anew and not just passed through.
    const std::string text = h.engine->telemetryJson();
    EXPECT_NE(text.find(R"("id":"t\u0001\\")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name":"tab\there")"), std::string::npos) << text;
    // A raw tab inside a JSON string would make the whole text invalid.
    EXPECT_EQ(text.find('\t'), std::string::npos);
}

TEST(Telemetry, ChannelsFollowTheRuntimeMapAndTheSnapshotTheSettings) {
    DirectorHarness h(settingsWith(R"("channels": [{"id": "wide", "dhdFaderId": 0}, {"id": "b", "dhdFaderId": 2},
                                                   {"id": "a", "dhdFaderId": 1}])"));
    // Collects the ids in the order they appear in the text. The opening quote in the pattern
    // keeps keys such as "activeCameraId" out, and 6 is the length of the pattern, so the id runs
    // from there to the next quote. That holds as long as no id contains an escaped quote.
    const auto order = [](const std::string& text) {
        std::vector<std::string> ids;
        for (auto at = text.find(R"("id":")"); at != std::string::npos; at = text.find(R"("id":")", at + 1)) {
            const auto start = at + 6;
            ids.push_back(text.substr(start, text.find('"', start) - start));
        }
        return ids;
    };
    // The settings list wide, b, a; the runtimes come out sorted by id.
    EXPECT_EQ(order(h.engine->telemetryJson()), (std::vector<std::string>{"a", "b", "wide"}));
    std::vector<std::string> snapIds;
    for (const auto& view : h.engine->snapshot().perspectives)
        snapIds.push_back(view.id);
    EXPECT_EQ(snapIds, (std::vector<std::string>{"wide", "b", "a"}));

    // A perspective added to the settings: in the snapshot at once (without a runtime yet), in
    // "channels" only after the next step; a removed one goes from "channels" at that step.
    ASSERT_TRUE(h.store->applyUpdate(R"({"channels": [{"id": "wide", "dhdFaderId": 0}, {"id": "c", "dhdFaderId": 3},
                                                      {"id": "a", "dhdFaderId": 1}]})"));
    // Set before both snapshots, so the difference between them comes from the settings and the
    // step alone.
    h.dhd->mockFaderState(1, true, true);
    h.dhd->mockMeter(1, -20);
    // Taken before the step on purpose: "c" is in the settings but has no runtime, so it shows
    // silence at -125 and does not speak.
    const DirectorSnapshot before = h.engine->snapshot();
    ASSERT_EQ(before.perspectives.size(), 3u);
    EXPECT_EQ(before.perspectives[1].id, "c");
    EXPECT_FALSE(before.perspectives[1].speaking);
    EXPECT_EQ(before.perspectives[1].levelDb, -125.0);
    EXPECT_EQ(order(h.engine->telemetryJson()), (std::vector<std::string>{"a", "b", "wide"}));
    // The step brings the runtimes in line with the settings: "c" gets one and "b" loses its own.
    h.step();
    EXPECT_EQ(order(h.engine->telemetryJson()), (std::vector<std::string>{"a", "c", "wide"}));
    const DirectorSnapshot after = h.engine->snapshot();
    EXPECT_NEAR(after.perspectives[2].levelDb, -20.0, 1e-9);  // "a" reads its fader's meter
}

TEST(Telemetry, BrightSignCountsAsEnabledOnlyWithAnAddress) {
    struct Case {
        // Pasted into the settings as a JSON value, so it must be a complete object.
        const char* brightsign;
        bool enabled;
    };
    const Case cases[] = {
        {R"({"enabled": true, "ip": ""})", false},
        {R"({"enabled": false, "ip": "127.0.0.1"})", false},
        {R"({"enabled": true, "ip": "127.0.0.1"})", true},
    };
    for (const auto& c : cases) {
        // A new harness per case, so no state carries over from the one before.
        DirectorHarness h(settingsWith(std::string(R"("brightsign": )") + c.brightsign));
        const std::string text = h.engine->telemetryJson();
        // Never probed, so never reachable.
        EXPECT_NE(text.find(std::string(R"("brightsignConnected":false,"brightsignEnabled":)") +
                            (c.enabled ? "true" : "false")),
                  std::string::npos)
            << c.brightsign << "\n"
            << text;
    }
}

TEST(Telemetry, WithoutSettingsOrMixerTheDefaultsShow) {
    auto bus = std::make_shared<EventBus>();
    // Just the bus is given; the other two pointers are null, and both the telemetry and the
    // snapshot must still answer.
    DirectorEngine engine(nullptr, bus, nullptr);
    const std::string text = engine.telemetryJson();
    // rfind with position 0 can match only at the start, so this tests a prefix without searching
    // the rest of the text.
    EXPECT_EQ(text.rfind(R"({"channels":[],"director":{)", 0), 0u) << text;
    EXPECT_NE(text.find(R"("dhdEnabled":false)"), std::string::npos);
    EXPECT_NE(text.find(R"("recording":false,"scenes":[],)"), std::string::npos);
    // The second closing brace ends the whole event, so this also pins "ui" as its last member.
    EXPECT_NE(text.find(R"("ui":{"showKebabRemote":false,"show_configuration":true}})"), std::string::npos);

    const DirectorSnapshot snap = engine.snapshot();
    // Empty, not "auto" and "normal" as with settings loaded.
    EXPECT_EQ(snap.mode, "");
    EXPECT_EQ(snap.pacing, "");
    EXPECT_FALSE(snap.recording);
    EXPECT_FALSE(snap.ui.showKebabRemote);
    EXPECT_TRUE(snap.ui.show_configuration);
    EXPECT_TRUE(snap.perspectives.empty());
}

TEST(Telemetry, SnapshotShowsTallyCueSpeakingAndLevel) {
    DirectorHarness h(settingsWith(R"("director": {"attackMs": 50}, "channels": [
        {"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetInput": 4, "targetScene": "Studio Wide"},
        {"id": "a", "name": "Al", "dhdFaderId": 1, "targetInput": 2, "targetScene": "Cam A"},
        {"id": "b", "name": "Bea", "dhdFaderId": 2, "targetInput": 3, "targetScene": "Cam B"}])"));
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    mixer->setRecordState({true, true});
    h.engine->setSwitcher(mixer);
    // Fader 2 belongs to "b". Open and metered at -18 dB, with an attack of 50 ms, it counts as
    // speaking after the single step below.
    h.dhd->mockFaderState(2, true, true);
    h.dhd->mockMeter(2, -18);
    h.step();
    // Comes after the step that puts the mixer's scene on air, so the cue is set against a known
    // shot.
    h.engine->manualPreview("a", "", 0, "");

    const DirectorSnapshot snap = h.engine->snapshot();
    EXPECT_EQ(snap.mode, "auto");
    EXPECT_EQ(snap.pacing, "normal");
    EXPECT_TRUE(snap.recording);
    ASSERT_EQ(snap.perspectives.size(), 3u);
    // References into snap, in the order of the settings; they stay valid because snap is neither
    // changed nor copied over.
    const PerspectiveView& wide = snap.perspectives[0];
    const PerspectiveView& a = snap.perspectives[1];
    const PerspectiveView& b = snap.perspectives[2];
    EXPECT_TRUE(wide.onAir);
    EXPECT_FALSE(wide.cued);
    EXPECT_EQ(wide.input, 4);
    EXPECT_EQ(wide.scene, "Studio Wide");
    EXPECT_TRUE(a.cued);
    EXPECT_FALSE(a.onAir);
    EXPECT_EQ(a.name, "Al");
    EXPECT_TRUE(b.speaking);
    EXPECT_NEAR(b.levelDb, -18.0, 1e-9);
    // Speaking and being on air are separate: "b" speaks while the wide shot is still up.
    EXPECT_FALSE(b.onAir || b.cued);
    EXPECT_FALSE(a.speaking);
}

TEST(Telemetry, PublishedAfterStepsWhileSubscribedAndAfterCutsPreviewsAndRecording) {
    DirectorHarness h(settingsWith(kTwoPerspectives));
    auto mixer = std::make_shared<FakeSwitcher>();
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    mixer->acceptRecording(true);
    h.engine->setSwitcher(mixer);

    h.step();  // nobody listens: nothing to see, and no text built
    // Subscribed after the first step, so exactly two texts must arrive for the two steps that
    // follow.
    auto sub = h.bus->subscribe();
    ASSERT_TRUE(sub);
    h.step();
    h.step();
    // The queue is emptied after each action, so each count below belongs to that action alone.
    auto texts = drain(sub);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0].rfind(R"({"channels":[)", 0), 0u);
    EXPECT_NE(texts[1].find(R"("switcherStatus":"Connected")"), std::string::npos) << texts[1];

    // Published by the cut itself: no step runs between the call and the drain.
    EXPECT_TRUE(h.engine->executeCut("a", 2, "Cam A", ShotType::Manual, "a"));
    texts = drain(sub);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(R"("activeCameraId":"a")"), std::string::npos);
    EXPECT_FALSE(h.engine->executeCut("a", 2, "", ShotType::Manual, "a"));  // no scene: not made
    EXPECT_TRUE(drain(sub).empty());

    // Found by camera reference this time, with no perspective id; "wide" serves as its own
    // camera.
    EXPECT_TRUE(h.engine->manualPreview("", "wide", 0, ""));
    texts = drain(sub);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(R"("previewCameraId":"wide")"), std::string::npos);

    EXPECT_TRUE(h.engine->setRecording(true));
    texts = drain(sub);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(R"("recording":true)"), std::string::npos);
    // From here on the mixer refuses, so the call fails and no event may claim a change that was
    // not made.
    mixer->acceptRecording(false);
    EXPECT_FALSE(h.engine->setRecording(false));
    EXPECT_TRUE(drain(sub).empty());

    // Mode and pacing publish nothing themselves; the next step shows them.
    EXPECT_TRUE(h.engine->setMode("manual"));
    EXPECT_TRUE(drain(sub).empty());
    // One step, one text, and it already carries the new mode.
    h.step();
    texts = drain(sub);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find(R"("mode":"manual")"), std::string::npos);
}

}  // namespace
}  // namespace lumastra
