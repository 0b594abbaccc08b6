#pragma once

// The director's records: its live state, the live record of one perspective, the result of one
// director step, and the words of the shot types and the mixer link states.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/Settings.h"

namespace lumastra {

// Kinds of shot, as telemetry reports them in "activeShotType".
namespace ShotType {
inline constexpr std::string_view Speaker = "speaker";        // the perspective of the one person speaking
inline constexpr std::string_view Discussion = "discussion";  // two or more speak: the wide shot
inline constexpr std::string_view Wide = "wide";      // after silence or a speaker shot grown too long
inline constexpr std::string_view Manual = "manual";  // taken by hand, or a taken-over shot without audio
}  // namespace ShotType

// States of the video mixer link, as telemetry reports them in "switcherStatus".
namespace SwitcherStatus {
inline constexpr std::string_view Disconnected = "Disconnected";  // only before the first step
inline constexpr std::string_view NotConfigured = "No Switcher Configured";
inline constexpr std::string_view Connecting = "Connecting";
inline constexpr std::string_view Connected = "Connected";
}  // namespace SwitcherStatus

// The director's live state; copied whole for the status and OBS endpoints.
struct DirectorState {
    std::string mode{DirectorMode::Auto};
    std::string pacing{PacingProfile::Normal};
    std::string activeCameraId = "cam-wide";  // camera reference of the shot on air
    std::string activeShotType{ShotType::Wide};
    std::string activeSpeakerChId;  // perspective on air; empty for a wide or discussion shot
    int32_t activeInput = 1;
    std::string activeScene = "Studio Wide";
    int32_t shotElapsedMs = 0;       // since the shot began, as of the last step
    int32_t minHoldRemainingMs = 0;  // how long the shot must still hold, as of the last step
    int32_t activeSpeakerCount = 0;
    std::string nextRecommendedCameraId;
    std::string previewCameraId;
    int32_t previewInput = 1;
    std::string previewScene;
    std::string switcherStatus{SwitcherStatus::Disconnected};
    bool dhdConnected = false;
};

// The live record of one perspective, kept from step to step.
struct ChannelRuntime {
    std::string id;
    std::string name;
    bool hasAudio = true;
    double levelDb = -125.0;
    bool gateOpen = false;
    bool bleedSuppressed = false;
    bool faderOpen = true;
    bool faderOn = true;
    bool speaking = false;
    std::string targetCameraId;
    int32_t targetInput = 1;
    std::string targetScene;
    int32_t attackHeldMs = 0;   // how long the open condition has held while the gate is closed
    int32_t releaseHeldMs = 0;  // how long the close condition has held while the gate is open

    // The record as it starts for a perspective of the settings.
    static ChannelRuntime from(const Perspective& p) {
        ChannelRuntime rt;
        rt.takeTargets(p);
        return rt;
    }

    // Names and targets follow the settings at every step; the gate's state stays.
    void takeTargets(const Perspective& p) {
        id = p.id;
        name = p.name;
        hasAudio = p.hasAudio();
        targetCameraId = p.id;
        targetInput = p.targetInput;
        targetScene = p.targetScene;
    }
};

// Runtimes by perspective id.
using ChannelRuntimes = std::map<std::string, ChannelRuntime>;

// What one director step decided; `cut` false means nothing to do.
struct CutDecision {
    bool cut = false;
    std::string cameraRef;
    int32_t input = 0;
    std::string scene;
    std::string shotType;
    std::string perspectiveId;  // empty for a wide or discussion shot

    void assign(std::string camera, int32_t in, std::string sc, std::string_view type,
                std::string perspective) {
        cut = true;
        cameraRef = std::move(camera);
        input = in;
        scene = std::move(sc);
        shotType = std::string(type);
        perspectiveId = std::move(perspective);
    }
};

// One perspective as the OSC control sees it.
struct PerspectiveView {
    std::string id;
    std::string name;
    int input = 0;
    std::string scene;
    bool onAir = false;
    bool cued = false;
    bool speaking = false;
    double levelDb = -125.0;
};

// The copy of the director's state that the OSC control reads for its feedback.
struct DirectorSnapshot {
    std::string mode;
    std::string pacing;
    bool recording = false;
    UiSwitches ui;
    std::vector<PerspectiveView> perspectives;
};

}  // namespace lumastra
