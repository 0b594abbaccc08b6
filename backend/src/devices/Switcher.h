#pragma once

// The video mixer as the director sees it, and the records that cross from the mixer to the
// director and the web API. The one implementation is ObsSwitcher.

#include <cstdint>
#include <string>
#include <vector>

namespace lumastra {

// One audio input of the mixer.
struct AudioInputInfo {
    std::string name;          // the mixer's input name
    bool special = false;      // one of the mixer's special inputs (desktop1, desktop2, mic1..mic4)
    bool active = false;       // a meter reading arrived within the last 0.5 s
    bool muted = false;        // reported muted; false until the mute state is known
    bool volumeKnown = false;  // the volume setting has been reported
    double volumeDb = 0.0;     // the volume setting; 0 until reported
    double levelDb = -160.0;   // peak meter level; -160 while not active
};

// Program and preview scene. `known` means both scenes are known since the last identify.
struct SceneState {
    bool known = false;
    std::string program;
    std::string preview;  // empty while studio mode is off
};

// Recording state. `known` means `recording` reflects the mixer since the last identify.
struct RecordState {
    bool known = false;
    bool recording = false;
};

// The video mixer interface. Operations never throw for network reasons: they return a success
// flag and keep the reason for lastError() / lastConnectError().
class ISwitcher {
public:
    virtual ~ISwitcher() = default;

    // The word of the switcher settings' type ("obs").
    virtual std::string kind() const = 0;
    virtual std::string displayName() const = 0;

    // Starts the client thread unless it runs already; returns true.
    virtual bool start() = 0;
    // Stops the client thread, fails the waiting requests and closes the connection.
    virtual void stop() = 0;

    virtual bool isConnected() const = 0;
    // 0 idle or connection lost, 1 connecting after start, 2 connected, 3 client loop failed.
    virtual int connectionState() const = 0;

    // For mixers with numbered inputs (1-based); a scene mixer returns false.
    virtual bool cutToInput(int input) = 0;
    // Cuts the scene to program and waits for the mixer's answer.
    virtual bool cutToScene(const std::string& scene) = 0;
    virtual bool previewInput(int input) = 0;
    // Switches studio mode on and puts the scene into preview.
    virtual bool previewSceneWithStudioMode(const std::string& scene) = 0;
    // Puts the scene into preview only while studio mode is on.
    virtual bool previewSceneIfStudioMode(const std::string& scene) = 0;
    virtual bool triggerTransition() = 0;

    // The scene names, or "None" when not known.
    virtual std::string currentProgramScene() const = 0;
    virtual std::string currentPreviewScene() const = 0;
    virtual std::vector<std::string> sceneList() const = 0;
    virtual SceneState sceneState() const = 0;
    // Rises by one with every new connection.
    virtual std::uint64_t connectionGeneration() const = 0;
    // Reason of the last failed request; empty after a successful one.
    virtual std::string lastError() const = 0;
    // Reads the scene list again and waits for it.
    virtual bool refreshSceneList() = 0;
    // Reason of the last failed or lost connection; empty while connected.
    virtual std::string lastConnectError() const = 0;
    virtual RecordState recordState() const = 0;
    // Starts or stops recording and waits for the mixer's answer.
    virtual bool setRecording(bool on) = 0;

    // One audio input by its exact name; false when there is no such audio input.
    virtual bool audioInput(const std::string& name, AudioInputInfo& out) const = 0;
    // Every audio input: special inputs first in slot order, then the others by name.
    virtual std::vector<AudioInputInfo> audioInputs() const = 0;
    // An input list arrived since the last identify.
    virtual bool inputsKnown() const = 0;
    // Reads the input list again and waits for it.
    virtual bool refreshInputs() = 0;
};

}  // namespace lumastra
