/*
 * Builds the default studio configuration as a plain value; groups not assigned here, such as
 * director and ui, keep their structs' initial values, and remoteAllow stays empty.
 */
#include "core/Settings.h"

namespace lumastra {

namespace {

// The studio's graphics web server that the factory player commands point at.
constexpr std::string_view kGraphicsBase = "https://graphics.studio.local";

Perspective speaker(std::string id, std::string name, int32_t fader, std::string camera, int32_t input,
                    std::string scene, std::string ptz, int32_t preset, std::string_view graphicsPath,
                    int32_t priority) {
    Perspective p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.dhdFaderId = fader;
    p.targetCameraId = std::move(camera);
    p.targetInput = input;
    p.targetScene = std::move(scene);
    p.ptzCameraId = std::move(ptz);
    p.ptzPreset = preset;
    // The path brings its own leading slash because the base ends without one.
    p.brightsignCommand = "overlay=" + std::string(kGraphicsBase) + std::string(graphicsPath);
    p.priority = priority;
    return p;
}

}  // namespace

Settings factorySettings() {
    Settings s;
    s.httpPort = 9161;
    // These braces fill fields by position, so reordering the struct's members changes what each
    // value means.
    s.switcher = SwitcherConfig{"obs", "127.0.0.1", 4455, ""};
    s.dhd = DhdConfig{true, "192.168.2.100", 80, "", true};
    s.brightsign = BrightSignConfig{};

    // Id, camera, input and scene equal the wide defaults in DirectorSettings; change them
    // together, or wideReference() no longer names this shot. With no fader or source set,
    // hasAudio() is false.
    Perspective wide;
    wide.id = "wide";
    wide.name = "Studio Wide";
    wide.targetCameraId = "cam-wide";
    wide.targetInput = 4;
    wide.targetScene = "Studio Wide";
    s.channels.push_back(wide);
    s.channels.push_back(
        speaker("ch-1", "Host (Moderator)", 1, "cam-1", 1, "Cam Host", "Studio PTZ 1 (Main)", 1, "/host", 10));
    s.channels.push_back(
        speaker("ch-2", "Co-Host", 2, "cam-2", 2, "Cam CoHost", "Studio PTZ 1 (Main)", 2, "/cohost", 8));
    s.channels.push_back(
        speaker("ch-3", "Guest 1", 3, "cam-3", 3, "Cam Guest 1", "Studio PTZ 2 (Guests)", 1, "/guest1", 6));
    s.channels.push_back(
        speaker("ch-4", "Guest 2", 4, "cam-4", 4, "Cam Guest 2", "Studio PTZ 2 (Guests)", 2, "/guest2", 5));

    // These names are the same texts as the speakers' ptzCameraId above, so a rename must cover
    // both.
    s.ptzCameras = {{"Studio PTZ 1 (Main)", "192.168.1.210", 52381},
                    {"Studio PTZ 2 (Guests)", "192.168.1.211", 52381}};
    s.obsbotCameras = {{"OBSBOT Tail Air", "192.168.1.160", 57110, "udp", 0, "tail_air", true}};
    s.osc = OscConfig{false, 9161, {}};
    return s;
}

}  // namespace lumastra
