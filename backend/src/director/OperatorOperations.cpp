// What an operator does by hand through the web API or the OSC control: take, preview, go, mode,
// pacing and recording, and the reads of the director's state and the video mixer's lists. Every
// operation runs on its caller's thread.

#include <Poco/Logger.h>

#include "core/EventBus.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "director/Perspectives.h"

namespace lumastra {

namespace {

// "not connected (reason)", or plain "not connected" when the mixer keeps no reason.
std::string notConnectedText(const ISwitcher& switcher) {
    // Called once the mixer exists but reports no connection; the text goes into operator errors
    // and refused-recording log lines. The reason comes from the mixer as it is.
    const std::string reason = switcher.lastConnectError();
    return reason.empty() ? std::string("not connected") : "not connected (" + reason + ")";
}

}  // namespace

// The lock covers just the copy of the pointer. The caller can then talk to the mixer without
// holding switcherMutex_, and its copy keeps the object alive even if the engine takes another one
// meanwhile. The result is null when no mixer is configured, so callers test it.
std::shared_ptr<ISwitcher> DirectorEngine::currentSwitcher() {
    std::lock_guard lock(switcherMutex_);
    return switcher_;
}

// The result and the error text are those of executeCut(). A shot that matches no perspective is
// still cut, with an empty perspective id.
bool DirectorEngine::manualTake(const std::string& cameraRef, int32_t input, const std::string& scene,
                                std::string* error) {
    std::string perspectiveId;
    if (settings_) {
        const PerspectiveList perspectives = settings_->perspectives();
        // The id argument is empty since cameraRef may be an id, a name or a target camera id, and
        // the reference lookup tries these in that order. The scene decides only when the
        // reference finds nothing.
        if (const auto i = findPerspective(perspectives, {}, cameraRef, scene))
            perspectiveId = perspectives[*i].id;
    }
    // The perspective lends only its id: the shot is cut as the operator gave it.
    return executeCut(cameraRef, input, scene, ShotType::Manual, perspectiveId, error);
}

// Fills the gaps in the request from the perspective, records the preview in the state, then
// drives mixer, PTZ camera and player in turn. It returns true on every path: a device that could
// not be reached shows up in the log, not in the result.
bool DirectorEngine::manualPreview(const std::string& perspectiveId, const std::string& cameraId,
                                   int32_t input, const std::string& scene) {
    std::string camera = cameraId;
    std::string previewScene = scene;
    int32_t previewInput = input;
    std::string ptzCamera;
    int32_t ptzPreset = -1;
    std::string foundId;
    std::string command;
    if (settings_) {
        const PerspectiveList perspectives = settings_->perspectives();
        // A given perspective id is binding. If it is unknown there is no fallback to the camera
        // or scene, so nothing is filled in and neither a preset nor a player command follows.
        const auto i = perspectiveId.empty() ? findPerspective(perspectives, {}, cameraId, scene)
                                             : findPerspectiveById(perspectives, perspectiveId);
        if (i) {
            const Perspective& p = perspectives[*i];
            // What the operator gave wins, and the perspective fills only what is missing. With a
            // target input of 3, a request for input 0 previews 3, while a request for input 5
            // stays at 5. The perspective's id stands in for the camera because the reference
            // lookup tries ids first, which lets this perspective be found again as cued.
            if (camera.empty()) camera = p.id;
            if (previewInput < 1) previewInput = p.targetInput;
            if (previewScene.empty()) previewScene = p.targetScene;
            ptzCamera = p.ptzCameraId;
            ptzPreset = p.ptzPreset;
            foundId = p.id;
            command = p.brightsignCommand;
        }
    }
    {
        std::lock_guard lock(stateMutex_);
        state_.previewCameraId = camera;
        state_.previewInput = previewInput;
        state_.previewScene = previewScene;
        state_.nextRecommendedCameraId = camera;
        ++previewCount_;
    }
    // The camera's lines below belong to this preview's line: held back with it.
    const auto line = previewLines_.admit("Previewing channel: " + safeLogText(perspectiveId) +
                                          " (cam=" + safeLogText(camera) + ", input=" +
                                          std::to_string(previewInput) + ", scene=" +
                                          safeLogText(previewScene) + ")");
    if (line) logger_.information(*line);

    std::shared_ptr<ISwitcher> switcher;
    PtzClientMap ptzClients;
    {
        // Mixer and camera clients are copied under one lock and used after it is released, so a
        // slow device does not hold up others waiting for switcherMutex_. The shared pointers keep
        // the clients alive if reloadPtzClients() swaps the map in the meantime.
        std::lock_guard lock(switcherMutex_);
        switcher = switcher_;
        ptzClients = ptzClients_;
    }
    if (switcher && switcher->isConnected()) {
        if (!previewScene.empty()) switcher->previewSceneWithStudioMode(previewScene);
        if (previewInput > 0) switcher->previewInput(previewInput);
        warnPreviewNotSent({}, {});
    } else {
        // The preview is still recorded here (and answered as done), but the operator must be able
        // to see that the mixer never got it.
        const std::string reason = switcher ? "video mixer not connected" : "no video mixer configured";
        warnPreviewNotSent("Preview of " + safeLogText(camera) + " not sent to the video mixer: " + reason,
                           reason);
    }

    // The camera goes to its preset already in preview, so that it has settled when the shot is
    // taken; a negative preset means none.
    if (!ptzCamera.empty() && ptzPreset >= 0) {
        // reloadPtzClients() keys the map by camera name, so the perspective's ptzCameraId has to
        // equal a configured name. An OBSBOT camera that is disabled has no entry.
        const auto client = ptzClients.find(ptzCamera);
        if (client == ptzClients.end() || !client->second) {
            // Here `line` only decides about logging. The preset is recalled below even when the
            // preview's line was held back.
            if (line) logger_.warning("PTZ client not found for id: " + safeLogText(ptzCamera));
        } else {
            if (line)
                logger_.information("Recalling PTZ preset " + std::to_string(ptzPreset) + " on camera " +
                                    safeLogText(ptzCamera) + " for preview");
            client->second->recallPreset(ptzPreset);
        }
    }
    if (settings_) {
        const BrightSignConfig player = settings_->brightSign();
        const bool queued =
            player.enabled && player.executeAtPreview && !player.ip.empty() && !command.empty();
        if (queued) queueBrightSignCommand(command);
        // The cut to this perspective then does not send the command a second time.
        std::lock_guard lock(stateMutex_);
        // Written on each preview, also when nothing was queued, so that an older mark does not
        // linger. If previewing A queued its command and B is previewed next without one, the mark
        // for A is gone.
        brightSignSentAtPreview_ = queued ? foundId : std::string();
    }

    // Both uses of stateMutex_ above have ended by now. That matters because telemetryJson() locks
    // it itself.
    if (bus_) bus_->publish(telemetryJson());
    return true;
}

void DirectorEngine::warnPreviewNotSent(const std::string& message, const std::string& reason) {
    warnOnce(previewWarn_, message, reason);
}

// Gives the line to log for a cut, or nothing if it is held back. Only manual cuts pass through
// the throttle, since an operator's client can repeat them at will; lines of other shot types come
// back unchanged.
std::optional<std::string> DirectorEngine::cutLine(const std::string& text, std::string_view shotType,
                                                  LogThrottle& lines) {
    if (shotType != ShotType::Manual) return text;
    return lines.admit(text);
}

// Finds the cued perspective through snapshot() and takes it like a manual cut. Since the
// perspective on air never counts as cued, previewing the shot that is already on air ends in
// "nothing in preview". The same happens without settings, as the snapshot then holds no
// perspectives.
bool DirectorEngine::takePreview(std::string* error) {
    const DirectorSnapshot snap = snapshot();
    for (const PerspectiveView& view : snap.perspectives) {
        // The perspective's own input and scene, not the preview fields of the state.
        if (view.cued) return manualTake(view.id, view.input, view.scene, error);
    }
    if (auto line = nothingCuedLines_.admit("Take preview: nothing in preview")) logger_.information(*line);
    if (error) *error = "nothing in preview";
    return false;
}

// Saves at once and can report through `saved` whether that worked. The overload below leaves the
// time of writing to its caller and reports no write result.
bool DirectorEngine::setMode(const std::string& mode, bool* saved) {
    return applyMode(mode, saved, SettingsWrite::Now);
}

bool DirectorEngine::setMode(const std::string& mode, SettingsWrite write) {
    return applyMode(mode, nullptr, write);
}

// An unknown mode changes nothing and leaves `saved` untouched. A return of true means the mode is
// in force, even if the file could not be written; only `saved` tells the two apart.
bool DirectorEngine::applyMode(const std::string& mode, bool* saved, SettingsWrite write) {
    if (!DirectorMode::isValid(mode)) {
        if (auto line = refusedWords_.admit("Refused unknown director mode: " + safeLogText(mode))) logger_.warning(*line);
        return false;
    }
    {
        // The lock ends before the settings are touched, so a write to disk does not hold up the
        // code that needs the state.
        std::lock_guard lock(stateMutex_);
        state_.mode = mode;
    }
    // Stays true when no write was asked for here: without settings, or with a write mode other
    // than Now.
    bool written = true;
    if (settings_) {
        settings_->setMode(mode);
        // A mode already in force writes nothing.
        if (write == SettingsWrite::Now && !settings_->saveChanges()) {
            written = false;
            logger_.error("Director mode " + mode +
                          " is in force, but the settings file could not be written");
        }
    }
    if (saved) *saved = written;
    // The mode has passed isValid(), so it goes into the log without safeLogText(), unlike the
    // refused word above.
    if (auto line = modeLines_.admit("Director mode set to: " + mode)) logger_.information(*line);
    return true;
}

bool DirectorEngine::setPacing(const std::string& pacing, bool* saved) {
    return applyPacing(pacing, saved, SettingsWrite::Now);
}

bool DirectorEngine::setPacing(const std::string& pacing, SettingsWrite write) {
    return applyPacing(pacing, nullptr, write);
}

// Keeps the same contract as applyMode(). Refused words of both go through the one throttle
// refusedWords_, while accepted values have a throttle each.
bool DirectorEngine::applyPacing(const std::string& pacing, bool* saved, SettingsWrite write) {
    if (!PacingProfile::isValid(pacing)) {
        if (auto line = refusedWords_.admit("Refused unknown pacing profile: " + safeLogText(pacing))) logger_.warning(*line);
        return false;
    }
    {
        std::lock_guard lock(stateMutex_);
        state_.pacing = pacing;
    }
    bool written = true;
    if (settings_) {
        settings_->setPacing(pacing);
        if (write == SettingsWrite::Now && !settings_->saveChanges()) {
            written = false;
            logger_.error("Director pacing " + pacing +
                          " is in force, but the settings file could not be written");
        }
    }
    if (saved) *saved = written;
    if (auto line = pacingLines_.admit("Director pacing set to: " + pacing)) logger_.information(*line);
    return true;
}

// Each check has its own reason, and the first that fails ends the call through recordingFailed().
// On success `error` is left as it was.
bool DirectorEngine::setRecording(bool start, std::string* error) {
    const std::shared_ptr<ISwitcher> switcher = currentSwitcher();
    if (!switcher) return recordingFailed(start, "no video mixer configured", error);
    if (!switcher->isConnected()) return recordingFailed(start, notConnectedText(*switcher), error);
    if (!switcher->setRecording(start)) {
        const std::string reason = switcher->lastError();
        return recordingFailed(start, reason.empty() ? std::string("the video mixer cannot record") : reason,
                               error);
    }
    logger_.information(start ? "Recording started in the video mixer"
                              : "Recording stopped in the video mixer");
    // Building the telemetry asks the mixer for its scenes and recording state, so it is skipped
    // when nobody is subscribed.
    if (bus_ && bus_->subscriberCount() > 0) bus_->publish(telemetryJson());
    return true;
}

// Returns false so that setRecording() can hand the result straight on. The caller gets the reason
// unchanged, and the log gets it through safeLogText().
bool DirectorEngine::recordingFailed(bool start, const std::string& reason, std::string* error) {
    if (error) *error = reason;
    if (auto line = refusedRecordings_.admit(std::string("Recording not ") + (start ? "started" : "stopped") +
                                             ": " + safeLogText(reason)))
        logger_.warning(*line);
    return false;
}

// An unknown recording state reads as not recording, the same as a missing or disconnected mixer.
bool DirectorEngine::isRecording() {
    const std::shared_ptr<ISwitcher> switcher = currentSwitcher();
    if (!switcher || !switcher->isConnected()) return false;
    const RecordState record = switcher->recordState();
    return record.known && record.recording;
}

std::vector<std::string> DirectorEngine::switcherScenes() {
    std::lock_guard lock(switcherMutex_);
    return switcher_ ? switcher_->sceneList() : std::vector<std::string>{};
}

std::vector<AudioInputInfo> DirectorEngine::switcherAudioInputs() {
    const std::shared_ptr<ISwitcher> switcher = currentSwitcher();
    return switcher ? switcher->audioInputs() : std::vector<AudioInputInfo>{};
}

bool DirectorEngine::switcherInputsKnown() {
    const std::shared_ptr<ISwitcher> switcher = currentSwitcher();
    return switcher && switcher->inputsKnown();
}

bool DirectorEngine::refreshSwitcherInputs(std::string* error) {
    return refreshSwitcherList(error, [](ISwitcher& s) { return s.refreshInputs(); });
}

bool DirectorEngine::refreshSwitcherScenes(std::string* error) {
    return refreshSwitcherList(error, [](ISwitcher& s) { return s.refreshSceneList(); });
}

// Shared path of both refreshes. The parameter is a plain function pointer, so the lambdas passed
// in must not capture anything. `error` is written only on failure, and after a failed refresh it
// holds the mixer's own text, which may be empty.
bool DirectorEngine::refreshSwitcherList(std::string* error, bool (*refresh)(ISwitcher&)) {
    const std::shared_ptr<ISwitcher> switcher = currentSwitcher();
    std::string reason;
    if (!switcher) {
        reason = "no video mixer configured";
    } else if (!switcher->isConnected()) {
        reason = notConnectedText(*switcher);
    } else if (refresh(*switcher)) {
        return true;
    } else {
        reason = switcher->lastError();
    }
    if (error) *error = reason;
    return false;
}

}  // namespace lumastra
