/*
 * Tests the two halves of a director tick: judgePerspectives, which turns console levels into open
 * gates and a speaker count, and decideShot, which turns that count into a cut. Gates keeps the
 * runtimes from one step to the next, so a held time grows by 50 ms a step and a test reads it
 * back after each one. Its console map stands in for the mixer through the callback. Decide does
 * the same for the second half, with state and timers that tests preset and then inspect. The
 * expected step counts rest on the default settings unless a test sets its own.
 */
#include "director/TickLogic.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <vector>

namespace lumastra {
namespace {

// The fader number doubles as the mixer input, so a cut to voice("a", 1) is expected on input 1.
Perspective voice(std::string id, int fader) {
    Perspective p;
    p.id = id;
    p.name = id;
    p.dhdFaderId = fader;
    p.targetScene = "Scene " + id;
    p.targetInput = fader;
    return p;
}

// The fader id keeps its default, which makes this a perspective without audio. The input keeps
// its default too, and the monologue test expects that to be 4.
Perspective silentWide() {
    Perspective p;
    p.id = "wide";
    p.name = "Wide";
    p.targetScene = "Studio Wide";
    return p;
}

// Runs the gates with a console that reports the levels and fader states set here.
struct Gates {
    PerspectiveList perspectives;
    DirectorSettings settings;
    bool useFaderStates = true;
    // Survives between steps; the attack and release times accumulate in here.
    ChannelRuntimes runtimes;
    std::map<std::string, AudioReading> console;
    int reads = 0;

    void level(const std::string& id, double db, bool open = true, bool on = true) {
        console[id] = {db, open, on};
    }

    SpeakerCount step(int dt = 50) {
        return judgePerspectives(runtimes, perspectives, settings, useFaderStates, dt,
                                 [this](const Perspective& p) -> std::optional<AudioReading> {
                                     ++reads;
                                     // Found by id, so two perspectives with the same id share one
                                     // reading.
                                     auto it = console.find(p.id);
                                     // An id with no level set still gets a reading, a default
                                     // one, rather than an empty optional.
                                     if (it == console.end()) return AudioReading{};
                                     return it->second;
                                 });
    }
    // Throws when the id has no runtime yet, so a step must have run or the test must have put one
    // in.
    const ChannelRuntime& rt(const std::string& id) { return runtimes.at(id); }
};

// The step (1-based) at which the gate of "a" changes, for a level held from a given state.
int stepsUntilGateChanges(Gates& g, double db, int limit = 40) {
    const bool before = g.runtimes.count("a") ? g.rt("a").gateOpen : false;
    g.level("a", db);
    for (int i = 1; i <= limit; ++i) {
        g.step();
        if (g.rt("a").gateOpen != before) return i;
    }
    return 0;
}

// A held time that reaches the limit is enough. With 50 ms steps an 80 ms attack has 50 after the
// first step and 100 after the second, so it opens on step 2; a 300 ms release is met exactly on
// step 6.
TEST(DirectorGates, AttackAndReleaseTimes) {
    struct Case {
        const char* what;
        int attackMs;
        int releaseMs;
        double openLevel;
        double closeLevel;
        int opensAtStep;
        int closesAtStep;
    };
    const Case cases[] = {
        {"factory: open on 2nd step at the threshold, close on 6th below", 80, 300, -34.0, -40.1, 2, 6},
        {"exactly at the close threshold does not close", 80, 300, -20.0, -40.0, 2, 0},
        {"zero attack and release act at once", 0, 0, -34.0, -41.0, 1, 1},
        {"negative times act at once", -5, -5, -30.0, -50.0, 1, 1},
        {"just below the open threshold never opens", 80, 300, -34.01, -50.0, 0, 0},
    };
    for (const auto& c : cases) {
        Gates g;
        g.perspectives = {voice("a", 1)};
        g.settings.attackMs = c.attackMs;
        g.settings.releaseMs = c.releaseMs;
        EXPECT_EQ(stepsUntilGateChanges(g, c.openLevel), c.opensAtStep) << c.what;
        // A gate that never opened has nothing to close.
        if (c.opensAtStep == 0) continue;
        EXPECT_EQ(stepsUntilGateChanges(g, c.closeLevel), c.closesAtStep) << c.what;
    }
}

TEST(DirectorGates, LevelBetweenThresholdsHoldsTheGateAndResetsHeldTimes) {
    Gates g;
    g.perspectives = {voice("a", 1)};
    g.level("a", -30);
    g.step();
    EXPECT_EQ(g.rt("a").attackHeldMs, 50);
    g.level("a", -37);  // between close (-40) and open (-34)
    // Neither threshold is crossed here, and the 50 ms already gathered are dropped.
    g.step();
    EXPECT_FALSE(g.rt("a").gateOpen);
    EXPECT_EQ(g.rt("a").attackHeldMs, 0);
    // The attack starts over: one step at -30 is not enough again.
    g.level("a", -30);
    // Had the earlier 50 ms survived, this step would make 100 and open the gate.
    g.step();
    EXPECT_FALSE(g.rt("a").gateOpen);
    g.step();
    ASSERT_TRUE(g.rt("a").gateOpen);
    g.level("a", -45);
    // Two steps give 100 of the 300 ms release, so the gate is still open when the level rises
    // again.
    g.step();
    g.step();
    EXPECT_EQ(g.rt("a").releaseHeldMs, 100);
    g.level("a", -37);
    g.step();
    EXPECT_TRUE(g.rt("a").gateOpen);
    EXPECT_EQ(g.rt("a").releaseHeldMs, 0);
}

TEST(DirectorGates, BleedBoundaryIsStrict) {
    struct Case {
        double quieter;
        bool bleed;
    };
    // Against -20 the quieter voice is 8.0 dB under in the first case and 8.1 dB in the second;
    // only the second counts as bleed. Both levels lie above the -34 open threshold, so nothing
    // but bleed can keep the gate shut.
    for (const Case c : {Case{-28.0, false}, Case{-28.1, true}}) {
        Gates g;
        g.perspectives = {voice("loud", 1), voice("a", 2)};
        g.level("loud", -20.0);
        g.level("a", c.quieter);
        g.step();
        g.step();
        EXPECT_EQ(g.rt("a").bleedSuppressed, c.bleed) << c.quieter;
        EXPECT_EQ(g.rt("a").gateOpen, !c.bleed) << c.quieter;
        EXPECT_FALSE(g.rt("loud").bleedSuppressed);
    }
}

TEST(DirectorGates, BleedReleasesAnOpenGateAboveTheCloseThreshold) {
    Gates g;
    g.perspectives = {voice("loud", 1), voice("a", 2)};
    // "loud" has no level set yet, so "a" opens without competition.
    g.level("a", -30);
    g.step();
    g.step();
    ASSERT_TRUE(g.rt("a").gateOpen);
    g.level("loud", -10);  // a at -30 is now 20 dB under: bleed, though well above -40
    // Bleed runs through the normal release time: five steps make 250 ms, short of 300, and the
    // sixth closes the gate.
    for (int i = 1; i <= 5; ++i) {
        g.step();
        EXPECT_TRUE(g.rt("a").gateOpen) << i;
        EXPECT_TRUE(g.rt("a").bleedSuppressed);
    }
    g.step();
    EXPECT_FALSE(g.rt("a").gateOpen);
    EXPECT_EQ(g.rt("a").attackHeldMs, 0);
}

TEST(DirectorGates, IneligiblePerspectivesNeverSpeakNorSetTheLoudestLevel) {
    struct Case {
        const char* what;
        bool enabled;
        bool useFaderStates;
        bool faderOpen;
        bool faderOn;
        bool eligible;
    };
    const Case cases[] = {
        {"disabled", false, true, true, true, false},
        {"fader closed", true, true, false, true, false},
        {"fader switched off", true, true, true, false, false},
        {"fader closed but fader states ignored", true, false, false, false, true},
    };
    for (const auto& c : cases) {
        Gates g;
        g.useFaderStates = c.useFaderStates;
        g.perspectives = {voice("a", 1), voice("b", 2)};
        g.perspectives[0].enabled = c.enabled;
        g.level("a", -10, c.faderOpen, c.faderOn);
        g.level("b", -30);
        SpeakerCount n;
        // 150 ms, enough to pass the 80 ms attack.
        for (int i = 0; i < 3; ++i)
            n = g.step();
        EXPECT_DOUBLE_EQ(g.rt("a").levelDb, -10) << c.what;  // the level still shows
        EXPECT_EQ(g.rt("a").speaking, c.eligible) << c.what;
        // An ineligible loud perspective makes nobody else bleed.
        EXPECT_EQ(g.rt("b").bleedSuppressed, c.eligible) << c.what;
        // One speaker either way: an eligible "a" at -10 pushes "b", 20 dB lower, into bleed,
        // while an ineligible "a" leaves "b" free to open. Only the name tells the cases apart.
        EXPECT_EQ(n.count, 1) << c.what;
        EXPECT_EQ(n.speaker, c.eligible ? "a" : "b") << c.what;
    }
}

TEST(DirectorGates, ClosingTheFaderClosesAnOpenGateAtOnce) {
    Gates g;
    g.perspectives = {voice("a", 1)};
    g.level("a", -20);
    g.step();
    g.step();
    ASSERT_TRUE(g.rt("a").speaking);
    // The level stays high, so only the fader can close the gate, and it does so in one 50 ms step
    // instead of after the 300 ms release.
    g.level("a", -20, false, true);
    EXPECT_EQ(g.step().count, 0);
    EXPECT_FALSE(g.rt("a").gateOpen);
    EXPECT_FALSE(g.rt("a").faderOpen);
}

TEST(DirectorGates, PerspectiveWithoutAudioStaysQuiet) {
    Gates g;
    g.perspectives = {silentWide(), voice("a", 1)};
    // A loud reading is on offer for "wide", to show that it is not even asked for.
    g.level("wide", 0);
    g.level("a", -20);
    g.step();
    g.step();
    EXPECT_EQ(g.reads, 2);  // only "a" is read, once per step
    const ChannelRuntime& w = g.rt("wide");
    EXPECT_FALSE(w.hasAudio);
    EXPECT_DOUBLE_EQ(w.levelDb, -125.0);
    EXPECT_FALSE(w.gateOpen || w.speaking || w.bleedSuppressed);
}

// Judging both entries would add 50 ms twice in the first step, reach 100 and open the gate a step
// early; it would also risk counting "a" as two speakers.
TEST(DirectorGates, SameIdTwiceIsJudgedOnce) {
    Gates g;
    g.perspectives = {voice("a", 1), voice("a", 1), voice("b", 2)};
    g.level("a", -20);
    EXPECT_EQ(g.step().count, 0);  // one 50 ms step is below the 80 ms attack
    EXPECT_EQ(g.rt("a").attackHeldMs, 50);
    const SpeakerCount n = g.step();
    EXPECT_EQ(n.count, 1);
    EXPECT_EQ(n.speaker, "a");
}

TEST(DirectorGates, RuntimesFollowThePerspectiveList) {
    Gates g;
    g.perspectives = {voice("a", 1), voice("b", 2)};
    g.level("a", -20);
    g.step();
    g.step();
    ASSERT_TRUE(g.rt("a").gateOpen);
    g.perspectives = {voice("b", 2)};
    // A step with "a" missing from the list drops its runtime, and its open gate with it.
    g.step();
    EXPECT_EQ(g.runtimes.count("a"), 0u);
    g.perspectives = {voice("b", 2), voice("a", 1)};
    g.level("a", -20);
    g.step();
    EXPECT_FALSE(g.rt("a").gateOpen);  // starts closed again
    EXPECT_EQ(g.rt("a").attackHeldMs, 50);
}

TEST(DirectorGates, WithoutConsoleTheLastReadingHolds) {
    ChannelRuntimes runtimes;
    PerspectiveList list = {voice("a", 1)};
    // Seeded by hand, because with an empty ReadAudio no level can come from a console.
    runtimes["a"] = ChannelRuntime::from(list[0]);
    runtimes["a"].levelDb = -12.0;
    DirectorSettings s;
    for (int i = 0; i < 2; ++i)
        judgePerspectives(runtimes, list, s, true, 50, ReadAudio{});
    EXPECT_DOUBLE_EQ(runtimes["a"].levelDb, -12.0);
    EXPECT_TRUE(runtimes["a"].speaking);
}

TEST(DirectorGates, HugeAttackTimeDoesNotWrapTheHeldTime) {
    Gates g;
    g.perspectives = {voice("a", 1)};
    g.settings.attackMs = std::numeric_limits<int32_t>::max();
    g.level("a", -20);
    g.runtimes["a"] = ChannelRuntime::from(g.perspectives[0]);
    // Adding 50 ms to this value goes past the 32-bit maximum of 2147483647.
    g.runtimes["a"].attackHeldMs = std::numeric_limits<int32_t>::max() - 10;
    g.step();
    EXPECT_TRUE(g.rt("a").gateOpen);  // reached the limit instead of turning negative
}

// ---- decisions ----

struct Decide {
    DirectorState state;
    ShotTimers timers;
    DirectorSettings settings;
    PerspectiveList perspectives = {silentWide(), voice("a", 1), voice("b", 2)};

    // state and timers are changed in place, so successive runs build on each other.
    CutDecision run(int count, const std::string& speaker, int64_t elapsed, int dt = 50) {
        return decideShot(state, timers, SpeakerCount{count, speaker}, elapsed, settings, perspectives, dt);
    }
};

TEST(DirectorDecisions, ManualModeUpdatesTheFiguresButFreezesTimersAndRecommendation) {
    Decide d;
    d.state.mode = "manual";
    // Three different values, in the order silence, discussion, speaker hold, so a changed or
    // swapped timer shows.
    d.timers = {100, 200, 300};
    d.state.nextRecommendedCameraId = "x";
    for (int count : {0, 1, 2}) {
        const CutDecision c = d.run(count, "a", 1000);
        EXPECT_FALSE(c.cut);
        EXPECT_EQ(d.state.activeSpeakerCount, count);
    }
    EXPECT_EQ(d.state.shotElapsedMs, 1000);
    // The default minimum hold of 3000 ms less the 1000 elapsed.
    EXPECT_EQ(d.state.minHoldRemainingMs, 2000);
    EXPECT_EQ(d.timers.silenceMs, 100);
    EXPECT_EQ(d.timers.discussionMs, 200);
    EXPECT_EQ(d.timers.speakerHoldMs, 300);
    EXPECT_EQ(d.state.nextRecommendedCameraId, "x");
    // A mode word that differs only in case is not "auto" either.
    d.state.mode = "Auto";
    // Ten seconds is well past the minimum hold, so the mode alone prevents the cut.
    EXPECT_FALSE(d.run(1, "a", 10'000).cut);
}

TEST(DirectorDecisions, AMonthOnOneShotStillCuts) {
    Decide d;
    // 2678400000 ms. The LL makes the product 64-bit; in int it would overflow.
    const int64_t month = 31LL * 24 * 3600 * 1000;  // beyond the 32-bit range of milliseconds
    d.timers.silenceMs = month;
    const CutDecision c = d.run(1, "a", month);
    // The published figure is capped at the 32-bit maximum, while the decision still goes through.
    EXPECT_EQ(d.state.shotElapsedMs, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(d.state.minHoldRemainingMs, 0);
    EXPECT_TRUE(c.cut);
    EXPECT_EQ(c.cameraRef, "a");
    EXPECT_EQ(c.scene, "Scene a");
    EXPECT_EQ(c.input, 1);
    EXPECT_EQ(c.shotType, "speaker");
    EXPECT_EQ(c.perspectiveId, "a");
    EXPECT_EQ(d.timers.silenceMs, 0);
}

TEST(DirectorDecisions, MonologueTimerKeepsCountingPastThirtyTwoBits) {
    Decide d;
    d.state.activeShotType = "speaker";
    d.state.activeSpeakerChId = "a";
    d.settings.maxShotDurationMs = std::numeric_limits<int32_t>::max();
    // One 50 ms step takes the timer to 2147483687, past the limit set above. A timer that stopped
    // at the 32-bit maximum would fail the next check.
    d.timers.speakerHoldMs = std::numeric_limits<int32_t>::max() - 10;
    // No time has elapsed on the shot, so the cut to the wide comes from the monologue timer and
    // not from the shot's age.
    const CutDecision c = d.run(1, "a", 0, 50);
    EXPECT_GT(d.timers.speakerHoldMs, std::numeric_limits<int32_t>::max());
    EXPECT_TRUE(c.cut);
    EXPECT_EQ(c.shotType, "wide");
    EXPECT_EQ(c.cameraRef, "wide");
    EXPECT_EQ(c.scene, "Studio Wide");
    EXPECT_EQ(c.input, 4);
}

}  // namespace
}  // namespace lumastra
