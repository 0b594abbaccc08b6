#pragma once

// The settings records: plain value types, one per group of settings.json.
// Every field bears the name of its key in the document.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

// Words the director mode may hold (exact text, same case).
namespace DirectorMode {
inline constexpr std::string_view Auto = "auto";
inline constexpr std::string_view Manual = "manual";
inline bool isValid(std::string_view word) { return word == Auto || word == Manual; }
}  // namespace DirectorMode

// The three shot times a pacing profile sets.
struct PacingTimes {
    int32_t minShotDurationMs;
    int32_t silenceHoldMs;
    int32_t discussionHoldMs;
};

// Words the pacing may hold (exact text, same case) and their times.
namespace PacingProfile {
inline constexpr std::string_view Fast = "fast";
inline constexpr std::string_view Normal = "normal";
inline constexpr std::string_view Relaxed = "relaxed";

inline std::optional<PacingTimes> times(std::string_view word) {
    if (word == Fast) return PacingTimes{2000, 1500, 800};
    if (word == Normal) return PacingTimes{3000, 2500, 1200};
    if (word == Relaxed) return PacingTimes{5000, 3500, 1800};
    return std::nullopt;
}
inline bool isValid(std::string_view word) { return times(word).has_value(); }
}  // namespace PacingProfile

struct DirectorSettings {
    std::string mode{DirectorMode::Auto};
    std::string pacing{PacingProfile::Normal};
    int32_t minShotDurationMs = 3000;
    int32_t maxShotDurationMs = 25000;
    int32_t silenceHoldMs = 2500;
    int32_t discussionHoldMs = 1200;
    double gateOpenThresholdDb = -34.0;
    double gateCloseThresholdDb = -40.0;
    int32_t attackMs = 80;
    int32_t releaseMs = 300;
    double crossGateRejectionDb = 8.0;
    std::string widePerspectiveId = "wide";
    std::string wideCameraId = "cam-wide";
    int32_t wideInput = 4;
    std::string wideScene = "Studio Wide";
    std::string musicCameraId = "cam-wide";
    std::string pgmStreamUrl = "obs";
    std::string pvwStreamUrl = "obs";

    // The reference of the wide shot.
    const std::string& wideReference() const {
        return widePerspectiveId.empty() ? wideCameraId : widePerspectiveId;
    }
};

struct SwitcherConfig {
    std::string activeType = "obs";
    std::string obsHost = "127.0.0.1";
    uint16_t obsPort = 4455;
    std::string obsPassword;  // plain in memory, protected in the file
};

struct DhdConfig {
    bool enabled = true;
    std::string host = "192.168.2.100";
    uint16_t port = 80;
    std::string token;  // plain in memory, protected in the file
    bool useFaderStates = true;
};

struct BrightSignConfig {
    bool enabled = false;
    std::string ip = "192.168.1.50";
    uint16_t port = 9090;
    bool executeAtPreview = false;
};

// One shot the director can put on air: a speaker position or the wide shot.
struct Perspective {
    std::string id;
    std::string name;
    int32_t dhdSourceId = 0;
    int32_t dhdFaderId = 0;
    std::string obsAudioSource;
    std::string targetCameraId;
    int32_t targetInput = 1;
    std::string targetScene;
    std::string ptzCameraId;
    int32_t ptzPreset = 1;
    std::string brightsignCommand;
    int32_t priority = 5;
    bool enabled = true;

    bool hasAudio() const { return dhdSourceId > 0 || dhdFaderId > 0; }
};

struct PtzCameraConfig {
    std::string name;
    std::string ip;
    uint16_t port = 0;
};

struct ObsbotCameraConfig {
    std::string name;
    std::string ip;
    uint16_t port = 0;
    std::string transport = "udp";
    int32_t deviceIndex = 0;
    std::string model;
    bool enabled = true;
};

struct OscConfig {
    bool enabled = false;
    uint16_t port = 9161;
    std::vector<std::string> targets;
};

struct UiSwitches {
    bool showKebabRemote = false;
    bool show_configuration = true;  // NOLINT(readability-identifier-naming): the key's own name
};

// A UI switch that can be set while the service runs.
struct UiSwitchDef {
    std::string_view name;
    bool UiSwitches::*flag;
    bool defaultValue;
};

inline constexpr std::array<UiSwitchDef, 1> kUiSwitchDefs{{
    {"show_configuration", &UiSwitches::show_configuration, true},
}};

inline const UiSwitchDef* findUiSwitch(std::string_view name) {
    for (const auto& def : kUiSwitchDefs)
        if (def.name == name) return &def;
    return nullptr;
}

// The outcome of SettingsStore::setUiSwitch.
enum class UiSwitchResult { Unchanged = 0, Saved = 1, NotSaved = 2 };

// The whole configuration, as the settings store holds it.
struct Settings {
    uint16_t httpPort = 9161;
    std::string uiLocale;
    UiSwitches ui;
    DirectorSettings director;
    SwitcherConfig switcher;
    DhdConfig dhd;
    BrightSignConfig brightsign;
    std::vector<Perspective> channels;
    std::vector<PtzCameraConfig> ptzCameras;
    std::vector<ObsbotCameraConfig> obsbotCameras;
    std::vector<std::string> remoteAllow;
    OscConfig osc;
};

// The factory settings: a small studio with one wide shot and four speakers.
Settings factorySettings();

}  // namespace lumastra
