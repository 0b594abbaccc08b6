// Audio timelines against the expected shots. The director steps every 50 ms of a test clock; the
// mixer reports its scenes from the start, so step 1 takes over the wide shot and the shot clock
// starts there: at step k the shot on air since step s has lasted 50 * (k - s) ms.
//
// The expected step numbers are worked out by hand from the factory values ("normal": minimum
// shot 3000 ms, silence 2500, discussion 1200; attack 80, release 300; maximum shot 25000), e.g.:
// a speaker from step 1 opens the gate at step 2 (50, 100 >= 80 ms); the minimum shot time since
// the take-over at step 1 is met at step 61; a voice that falls silent at step S closes its gate at
// step S+5 (300 ms), and 2500 ms of silence are complete 49 steps later.

#include <gtest/gtest.h>

#include <chrono>

#include "fakes/DirectorHarness.h"

namespace lumastra {
namespace {

using test::DirectorHarness;

// One change, applied just before the director takes the step it names. The helpers below fill it
// by position, so the order kind, step, fader, db must stay. For Refuse, Accept and Jump the test
// loop ignores fader and db.
struct Event {
    enum Kind { Level, FaderClosed, Refuse, Accept, Jump } kind;
    int step;
    int fader = 0;
    double db = 0;
};
// One call stands for continuous speech: the tables count on a level lasting until the next event
// for that fader.
Event speak(int step, int fader, double db = -20.0) {
    return {Event::Level, step, fader, db};
}
// The fader stays open here, so the gate still runs through its 300 ms release, unlike with
// faderClosed().
Event quiet(int step, int fader) {
    return {Event::Level, step, fader, -60.0};
}
// Ends the voice without the release time. Closed at step 100, the wide shot is due at step 149,
// since steps 100 to 149 are 50 steps or 2500 ms; a voice falling quiet at step 100 gives step
// 154.
Event faderClosed(int step, int fader) {
    return {Event::FaderClosed, step, fader};
}
Event refuseCuts(int step) {
    return {Event::Refuse, step};
}
Event acceptCuts(int step) {
    return {Event::Accept, step};
}
Event jumpMonth(int step) {
    return {Event::Jump, step};
}

// A change on air as the engine's state reports it. It has no MixerCut beside it when the new shot
// uses the scene already on program, as a discussion on the wide scene does.
struct Shot {
    int step;
    std::string type;
    std::string scene;
    bool operator==(const Shot&) const = default;
};
// A cut the mixer was asked for, accepted or not. The failing cut has three, at steps 61, 81 and
// 101 (20 steps are the 1 s pause), but only one Shot.
struct MixerCut {
    int step;
    std::string scene;
    bool operator==(const MixerCut&) const = default;
};
// Lets GoogleTest print readable rows when a comparison fails. It is found through the namespace
// of Shot, so it has to stay in the same one.
std::ostream& operator<<(std::ostream& os, const Shot& s) {
    return os << s.step << ' ' << s.type << ' ' << s.scene;
}
std::ostream& operator<<(std::ostream& os, const MixerCut& c) {
    return os << c.step << ' ' << c.scene;
}

struct Scenario {
    const char* name;
    // A profile shows in the step numbers. With "fast" the speaker comes at step 41 (40 steps,
    // 2000 ms), the discussion at 116 (steps 101 to 116, 800 ms) and the wide shot at 184 (steps
    // 155 to 184, 1500 ms).
    std::string pacing;    // "" keeps "normal"
    std::string director;  // members of the stored "director" group, "" for none
    std::string program;   // what the mixer shows when it connects
    std::string preview;
    std::vector<Event> events;
    // Runs past the last expected row, so that an unwanted later cut fails the test as well.
    int steps;
    std::vector<Shot> shots;
    std::vector<MixerCut> mixerCuts;
    int cutWarnings = 0;
};

// Defined above the table on purpose: objects in one source file are initialized in order, and the
// table copies these strings.
const std::string kWide = "Studio Wide";
const std::string kHost = "Cam Host";

// The solo case: fader 2 has its gate open from step 71 to 85, so only steps 62 to 70 (450 ms) and
// 86 to 96 (550 ms) count towards the 1000 ms, and the cut comes at 96 instead of 81. In the
// hand-over, both gates are open from step 101 to 114, short of the 24 steps a discussion needs,
// and the new speaker waits for step 121, 60 steps after the cut at 61. The month is 2,678,400,000
// ms, more than a signed 32-bit number holds.
const Scenario kScenarios[] = {
    {"speaker waits for the minimum shot, silence goes back to wide",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), quiet(100, 1)},
     200,
     {{61, "speaker", kHost}, {154, "wide", kWide}},
     {{61, kHost}, {154, kWide}}},
    {"silence that starts during the minimum hold counts",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), quiet(62, 1)},
     200,
     {{61, "speaker", kHost}, {121, "wide", kWide}},
     {{61, kHost}, {121, kWide}}},
    {"two speakers: discussion after its hold, wide already on program",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), speak(1, 2)},
     200,
     {{61, "discussion", kWide}},
     {}},
    {"bleed boundary: 8.0 dB under the loudest still speaks",
     "",
     "",
     kWide,
     "",
     {speak(1, 1, -20.0), speak(1, 2, -28.0)},
     100,
     {{61, "discussion", kWide}},
     {}},
    {"bleed boundary: 8.1 dB under the loudest is bleed",
     "",
     "",
     kWide,
     "",
     {speak(1, 1, -20.0), speak(1, 2, -28.1)},
     100,
     {{61, "speaker", kHost}},
     {{61, kHost}}},
    {"maximum shot time ends a monologue, the speaker returns after the minimum",
     "",
     "",
     kWide,
     "",
     {speak(1, 1)},
     630,
     {{61, "speaker", kHost}, {561, "wide", kWide}, {621, "speaker", kHost}},
     {{61, kHost}, {561, kWide}, {621, kHost}}},
    {"maximum shot time ignores the minimum hold",
     "",
     R"("maxShotDurationMs": 1000)",
     kWide,
     "",
     {speak(1, 1)},
     230,
     {{61, "speaker", kHost},
      {81, "wide", kWide},
      {141, "speaker", kHost},
      {161, "wide", kWide},
      {221, "speaker", kHost}},
     {{61, kHost}, {81, kWide}, {141, kHost}, {161, kWide}, {221, kHost}}},
    {"maximum shot time counts only solo speaking",
     "",
     R"("maxShotDurationMs": 1000)",
     kWide,
     "",
     {speak(1, 1), speak(70, 2), quiet(81, 2)},
     150,
     {{61, "speaker", kHost}, {96, "wide", kWide}},
     {{61, kHost}, {96, kWide}}},
    {"pacing fast",
     "fast",
     "",
     kWide,
     "",
     {speak(1, 1), speak(100, 2), quiet(150, 1), quiet(150, 2)},
     250,
     {{41, "speaker", kHost}, {116, "discussion", kWide}, {184, "wide", kWide}},
     {{41, kHost}, {116, kWide}}},
    {"pacing normal",
     "normal",
     "",
     kWide,
     "",
     {speak(1, 1), speak(100, 2), quiet(150, 1), quiet(150, 2)},
     250,
     {{61, "speaker", kHost}, {124, "discussion", kWide}, {204, "wide", kWide}},
     {{61, kHost}, {124, kWide}}},
    {"pacing relaxed",
     "relaxed",
     "",
     kWide,
     "",
     {speak(1, 1), speak(200, 2), quiet(300, 1), quiet(300, 2)},
     450,
     {{101, "speaker", kHost}, {236, "discussion", kWide}, {374, "wide", kWide}},
     {{101, kHost}, {236, kWide}}},
    {"hand-over between two speakers with overlap",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), speak(100, 3), quiet(110, 1)},
     200,
     {{61, "speaker", kHost}, {121, "speaker", "Cam Guest 1"}},
     {{61, kHost}, {121, "Cam Guest 1"}}},
    {"a short interjection cuts nothing",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), speak(100, 2), quiet(103, 2)},
     200,
     {{61, "speaker", kHost}},
     {{61, kHost}}},
    {"attack: a one-step spike cuts nothing",
     "",
     "",
     kWide,
     "",
     {speak(100, 1, -10.0), quiet(101, 1)},
     200,
     {},
     {}},
    {"a level between the thresholds never opens the gate",
     "",
     "",
     kWide,
     "",
     {speak(1, 1, -37.0)},
     200,
     {},
     {}},
    {"hysteresis: a level between the thresholds keeps the gate open",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), speak(100, 1, -37.0), speak(300, 1, -45.0)},
     400,
     {{61, "speaker", kHost}, {354, "wide", kWide}},
     {{61, kHost}, {354, kWide}}},
    {"a failing cut is retried after 1 s with one warning",
     "",
     "",
     kWide,
     "",
     {refuseCuts(1), speak(1, 1), acceptCuts(91)},
     150,
     {{101, "speaker", kHost}},
     {{61, kHost}, {81, kHost}, {101, kHost}},
     1},
    {"a fader closed while speaking is silence",
     "",
     "",
     kWide,
     "",
     {speak(1, 1), faderClosed(100, 1)},
     200,
     {{61, "speaker", kHost}, {149, "wide", kWide}},
     {{61, kHost}, {149, kWide}}},
    {"manual mode decides nothing",
     "",
     R"("mode": "manual")",
     kWide,
     "",
     {speak(1, 1), speak(100, 2), quiet(200, 1), quiet(200, 2)},
     300,
     {},
     {}},
    {"take-over of a mixer showing a speaker's scene, then silence",
     "",
     "",
     kHost,
     kWide,
     {},
     100,
     {{1, "speaker", kHost}, {61, "wide", kWide}},
     {{61, kWide}}},
    {"a taken-over speaker shot runs into the maximum shot time",
     "",
     "",
     kHost,
     kWide,
     {speak(1, 1)},
     570,
     {{1, "speaker", kHost}, {501, "wide", kWide}, {561, "speaker", kHost}},
     {{501, kWide}, {561, kHost}}},
    {"a month on wide still cuts to the next speaker",
     "",
     "",
     kWide,
     "",
     {jumpMonth(10), speak(20, 1)},
     40,
     {{21, "speaker", kHost}},
     {{21, kHost}}},
};

class DirectorScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DirectorScenario, ShotsFollowTheAudio) {
    const Scenario& sc = GetParam();
    // The outer brace is left open so that the director group can be appended; it is closed two
    // lines below.
    std::string settings = R"({"dhd": {"enabled": false, "host": "127.0.0.1"})";
    if (!sc.director.empty()) settings += R"(, "director": {)" + sc.director + "}";
    settings += "}";
    DirectorHarness h(settings);
    if (!sc.pacing.empty()) {
        ASSERT_TRUE(h.store->setPacing(sc.pacing));
    }
    test::EngineLog log("DirectorEngine");

    auto mixer = std::make_shared<test::FakeSwitcher>();
    mixer->setConnected(true, 1);
    // The scenes are set before the engine gets the mixer, so that step 1 already finds a program
    // to take over.
    mixer->setScenes(true, sc.program, sc.preview);
    h.engine->setSwitcher(mixer);
    // All four faders start open and silent, so a speak() event alone is enough to make a voice
    // count.
    for (int fader = 1; fader <= 4; ++fader) {
        h.dhd->mockFaderState(fader, true, true);
        h.dhd->mockMeter(fader, -70.0);
    }

    std::vector<Shot> shots;
    std::vector<MixerCut> mixerCuts;
    // Read before step 1, so that taking over a speaker's scene shows up as a change at step 1.
    // Taking over the wide shot changes none of the compared fields and gives no row.
    DirectorState before = h.engine->currentState();
    for (int step = 1; step <= sc.steps; ++step) {
        auto advance = std::chrono::milliseconds(50);
        // Events of the same step apply in list order, and all of them before the director looks,
        // so a level set at step k already counts 50 ms at step k.
        for (const Event& e : sc.events) {
            if (e.step != step) continue;
            switch (e.kind) {
                case Event::Level:
                    h.dhd->mockMeter(e.fader, e.db);
                    break;
                case Event::FaderClosed:
                    h.dhd->mockFaderState(e.fader, false, true);
                    break;
                case Event::Refuse:
                    mixer->refuseCuts(true, "busy");
                    break;
                case Event::Accept:
                    mixer->refuseCuts(false);
                    break;
                case Event::Jump:
                    advance += std::chrono::hours(24 * 31);
                    break;
            }
        }
        h.step(advance);
        const DirectorState after = h.engine->currentState();
        // Camera and speaker ids are compared although Shot does not hold them: a change of
        // speaker within the same scene would add a row and fail the test.
        if (after.activeShotType != before.activeShotType || after.activeScene != before.activeScene ||
            after.activeCameraId != before.activeCameraId ||
            after.activeSpeakerChId != before.activeSpeakerChId)
            shots.push_back({step, after.activeShotType, after.activeScene});
        // Other calls, such as previews, are left out. The prefix "cutToScene:" is 11 characters
        // long, which is where substr() starts. Clearing the calls afterwards ties each cut to the
        // step that caused it.
        for (const auto& call : mixer->calls())
            if (call.rfind("cutToScene:", 0) == 0) mixerCuts.push_back({step, call.substr(11)});
        mixer->clearCalls();
        before = after;
    }
    EXPECT_EQ(shots, sc.shots);
    EXPECT_EQ(mixerCuts, sc.mixerCuts);
    EXPECT_EQ(log.lines("Cut to ", Poco::Message::PRIO_WARNING).size(), static_cast<size_t>(sc.cutWarnings));
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two scenario names must differ in more than punctuation.
INSTANTIATE_TEST_SUITE_P(Timelines, DirectorScenario, ::testing::ValuesIn(kScenarios), [](const auto& info) {
    std::string name;
    for (char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

}  // namespace
}  // namespace lumastra
