// The operations that act on OBS: cut, preview, transition, refreshes and recording.

#include "devices/ObsSwitcher.h"

#include "core/Logging.h"

#include <Poco/Logger.h>

namespace lumastra {

namespace {

Poco::JSON::Object::Ptr sceneData(const std::string& scene) {
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    data->set("sceneName", scene);
    return data;
}

}  // namespace

bool ObsSwitcher::cutToScene(const std::string& scene) {
    if (scene.empty()) return false;
    logger.debug("OBS cutToScene: " + safeLogText(scene));
    if (!request("SetCurrentProgramScene", sceneData(scene), timing.cutWait)) return false;
    // programKnown stays as it is: OBS's scene-change event confirms the cut.
    std::lock_guard lock(textMutex);
    programSceneName = scene;
    return true;
}

bool ObsSwitcher::previewScene(const std::string& scene) {
    logger.information("OBS previewScene: " + safeLogText(scene));
    // Remembered before OBS accepts it, and before the frame leaves: OBS on the same computer can
    // refuse it before this thread runs on, and a name stored after the send would then overwrite
    // the refusal's correction. A refusal empties the preview or makes the session read it again.
    std::string previous;
    {
        std::lock_guard lock(textMutex);
        previous = previewSceneName;
        previewSceneName = scene;
    }
    if (sendRaw(nextRequestId(), "SetCurrentPreviewScene", sceneData(scene))) return true;
    std::lock_guard lock(textMutex);
    if (previewSceneName == scene) previewSceneName = previous;
    return false;
}

bool ObsSwitcher::previewSceneWithStudioMode(const std::string& scene) {
    if (scene.empty()) return false;
    bool studioModeOn = false;
    {
        std::lock_guard lock(textMutex);
        studioModeOn = previewKnown.load() && !previewSceneName.empty();
    }
    if (!studioModeOn) {
        // OBS works on a client's requests side by side: sent at once, the preview could be
        // handled before studio mode is on and be refused. OBS answers once the mode is on.
        // Whatever the answer, the preview is sent; the reason of a failure stays out of
        // lastError(), as for the requests that are not awaited.
        Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
        data->set("studioModeEnabled", true);
        std::string reason;
        if (!exchange("SetStudioModeEnabled", data, timing.studioModeWait, reason))
            logger.debug("OBS SetStudioModeEnabled before a preview: " + safeLogText(reason));
    }
    return previewScene(scene);
}

bool ObsSwitcher::previewSceneIfStudioMode(const std::string& scene) {
    if (scene.empty()) return false;
    {
        std::lock_guard lock(textMutex);
        if (previewSceneName.empty()) return false;  // studio mode counts as off
    }
    return previewScene(scene);
}

bool ObsSwitcher::triggerTransition() {
    return sendRequest("TriggerStudioModeTransition", nullptr);
}

bool ObsSwitcher::refreshSceneList() {
    return request("GetSceneList", nullptr, timing.listWait);
}

bool ObsSwitcher::refreshInputs() {
    return request("GetInputList", nullptr, timing.listWait);
}

bool ObsSwitcher::setRecording(bool on) {
    if (recordKnown.load() && recording.load() == on) {
        setLastError("");
        return true;
    }
    logger.information(on ? "OBS StartRecord" : "OBS StopRecord");
    if (on ? request("StartRecord", nullptr, timing.startRecordWait)
           : request("StopRecord", nullptr, timing.stopRecordWait)) {
        recording = on;
        recordKnown = true;
        return true;
    }
    const std::string reason = lastError();
    // OBS may have reached the wanted state anyway (a slow stop, a start already under way).
    if (request("GetRecordStatus", nullptr, timing.recordStatusWait) && recordKnown.load() &&
        recording.load() == on) {
        setLastError("");
        return true;
    }
    setLastError(reason);
    return false;
}

}  // namespace lumastra
