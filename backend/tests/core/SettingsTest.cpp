/*
 * Pins the values that settings objects start with and the words their lookups accept.
 * Default-constructed structs, the "normal" pacing profile and the result of factorySettings() are
 * compared with each other as well as with literals, so changing one side alone fails here.
 */
#include "core/Settings.h"

#include <gtest/gtest.h>

namespace lumastra {
namespace {

TEST(Settings, DefaultPerspectiveHasNoAudio) {
    Perspective p;
    EXPECT_FALSE(p.hasAudio());
    EXPECT_EQ(p.targetInput, 1);
    EXPECT_EQ(p.ptzPreset, 1);
    EXPECT_EQ(p.priority, 5);
    EXPECT_TRUE(p.enabled);
    EXPECT_TRUE(p.id.empty() && p.name.empty() && p.targetScene.empty());
}

TEST(Settings, FactoryDirectorNumbersAreTheNormalProfile) {
    DirectorSettings d;
    auto normal = PacingProfile::times("normal");
    // The profile is dereferenced below, so a missing "normal" has to end the test here.
    ASSERT_TRUE(normal);
    EXPECT_EQ(d.pacing, "normal");
    EXPECT_EQ(d.minShotDurationMs, normal->minShotDurationMs);
    EXPECT_EQ(d.silenceHoldMs, normal->silenceHoldMs);
    EXPECT_EQ(d.discussionHoldMs, normal->discussionHoldMs);
    EXPECT_EQ(d.maxShotDurationMs, 25000);
}

TEST(Settings, WordsAreExact) {
    EXPECT_TRUE(DirectorMode::isValid("auto"));
    EXPECT_TRUE(DirectorMode::isValid("manual"));
    // Matching neither folds case nor trims: "auto " with its trailing space is refused, and so is
    // the empty word.
    for (auto word : {"Auto", "auto ", "", "MANUAL"})
        EXPECT_FALSE(DirectorMode::isValid(word)) << word;
    EXPECT_TRUE(PacingProfile::isValid("relaxed"));
    for (auto word : {"Fast", "slow", ""})
        EXPECT_FALSE(PacingProfile::isValid(word)) << word;
}

TEST(Settings, FactoryStudio) {
    Settings s = factorySettings();
    EXPECT_EQ(s.httpPort, 9161);
    EXPECT_EQ(s.osc.port, 9161);
    ASSERT_EQ(s.channels.size(), 5u);
    const Perspective& wide = s.channels[0];
    EXPECT_EQ(wide.id, s.director.widePerspectiveId);
    EXPECT_FALSE(wide.hasAudio());
    EXPECT_EQ(wide.targetInput, s.director.wideInput);
    EXPECT_EQ(wide.targetScene, s.director.wideScene);
    // Channel 0 is the wide shot without audio, so fader ids start at channel 1 and equal the
    // channel index.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(s.channels[i].dhdFaderId, i);
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // check.
        EXPECT_EQ(s.channels[i].brightsignCommand.rfind("overlay=https://", 0), 0u);
    }
    EXPECT_EQ(s.channels[1].ptzCameraId, s.channels[2].ptzCameraId);
    EXPECT_EQ(s.channels[3].ptzCameraId, s.ptzCameras[1].name);
    EXPECT_EQ(s.obsbotCameras.at(0).model, "tail_air");
    ASSERT_EQ(kUiSwitchDefs.size(), 1u);
    EXPECT_TRUE(s.ui.*(kUiSwitchDefs[0].flag));
    EXPECT_EQ(findUiSwitch("showKebabRemote"), nullptr);
}

}  // namespace
}  // namespace lumastra
