// Carrying a shot to air, the throttled warnings of failed cuts, and the take-over of the shots a
// newly connected mixer shows.

#include <Poco/Logger.h>

#include "core/EventBus.h"
#include "core/Logging.h"
#include "core/SettingsStore.h"
#include "director/DirectorEngine.h"
#include "director/Perspectives.h"

namespace lumastra {

namespace {

// The shortest time between two warnings with the same reason.
constexpr auto kWarnInterval = std::chrono::seconds(30);

// Cleans the text first and adds the quotes afterwards, so that they frame the cleaned text.
std::string quoted(const std::string& text) {
    std::string out = safeLogText(text);
    out.insert(out.begin(), '"');
    out.push_back('"');
    return out;
}

}  // namespace

// Copies what it needs under the locks, releases them, switches the mixer, and writes the new shot
// to state_ only once the mixer shows it. On failure it returns false, leaves state_ as it was and
// puts the reason in *error, which may be null; on success *error is not touched. Preview, camera
// recall and player command follow the cut, and none of them can turn its result into a failure.
bool DirectorEngine::executeCut(const std::string& cameraRef, int32_t input, const std::string& scene,
                                std::string_view shotType, const std::string& perspectiveId,
                                std::string* error) {
    // The shared pointer keeps this mixer alive until the cut is done, even if switcher_ is
    // replaced meanwhile.
    std::shared_ptr<ISwitcher> switcher;
    PtzClientMap ptzClients;
    {
        std::lock_guard lock(switcherMutex_);
        switcher = switcher_;
        ptzClients = ptzClients_;
    }
    PerspectiveList perspectives;
    std::string wideRef;
    if (settings_) {
        perspectives = settings_->perspectives();
        wideRef = settings_->director().wideReference();
    }

    // The same references are resolved twice, as they stand and with the requested shot put in.
    // Comparing the two on-air ids tells whether the cut changes the perspective on air.
    OnAirCued before;
    OnAirCued after;
    std::string oldScene;
    {
        std::lock_guard lock(stateMutex_);
        ShotRefs refs = makeShotRefs(state_);
        before = resolveOnAirAndCued(perspectives, refs, wideRef);
        refs.activeCameraId = cameraRef;
        refs.activeShotType = std::string(shotType);
        refs.activeSpeakerChId = perspectiveId;
        refs.activeScene = scene;
        after = resolveOnAirAndCued(perspectives, refs, wideRef);
        oldScene = state_.activeScene;
    }

    // Two perspectives may share a scene. Going from one to the other, the mixer already shows the
    // scene and gets no cut, but alreadyOnAir stays false, so the preview, the recall and the
    // player command still follow.
    bool sceneOnProgram = false;
    bool alreadyOnAir = false;
    if (switcher && switcher->isConnected() && !scene.empty()) {
        const SceneState ss = switcher->sceneState();
        if (ss.known && ss.program == scene) {
            sceneOnProgram = true;
            alreadyOnAir = !after.onAirId.empty() && after.onAirId == before.onAirId;
        }
    }

    std::string failure;
    if (!switcher) {
        failure = "no video mixer configured";
    } else if (!switcher->isConnected()) {
        failure = "video mixer not connected";
    } else {
        // The scene comes first; the input is tried only when there is no scene or the mixer
        // refused it. An empty scene with input 3 goes straight to cutToInput(3), while input 0
        // means there is none to fall back on.
        const bool made = sceneOnProgram || (!scene.empty() && switcher->cutToScene(scene)) ||
                          (input > 0 && switcher->cutToInput(input));
        if (!made) {
            failure = scene.empty() ? "this perspective has no scene to cut to"
                                    : "the video mixer did not take the cut to scene \"" + scene + "\"";
            const std::string mixerError = switcher->lastError();
            if (!mixerError.empty()) failure += " (" + mixerError + ")";
        }
    }
    if (!failure.empty()) {
        // The throttle compares the reason, not the message: cuts to two cameras while the mixer
        // is not connected give one line, not two.
        warnThrottled("Cut to " + safeLogText(cameraRef) + " not made: " + safeLogText(failure), failure);
        if (error) *error = failure;
        return false;
    }

    // An empty reason resets the throttle, so a failure right after a good cut is logged at once,
    // even for the same reason as before.
    warnThrottled({}, {});
    const std::string shotText = "Cut to " + safeLogText(cameraRef) + " (type=" + std::string(shotType);
    if (alreadyOnAir)
        logger_.debug(shotText + ", scene=" + safeLogText(scene) + "): already on air, nothing to switch");
    else if (auto line =
                 cutLine("Executed cut to: " + safeLogText(cameraRef) + " (type=" + std::string(shotType) +
                             ", input=" + std::to_string(input) + ", scene=" + safeLogText(scene) + ")",
                         shotType, manualCutLines_))
        logger_.information(*line);

    // The shot that was on air goes to preview.
    std::string previousId;
    std::string previousScene;
    int32_t previousInput = 0;
    // With A on air and a cut to B, A's id, input and scene go to preview. If the old shot matches
    // no perspective, only its scene goes, with an empty id and input 0. If the perspective stays
    // the same, the preview is left alone.
    if (!alreadyOnAir) {
        if (!before.onAirId.empty() && before.onAirId != after.onAirId) {
            if (auto i = findPerspectiveById(perspectives, before.onAirId)) {
                previousId = perspectives[*i].id;
                previousInput = perspectives[*i].targetInput;
                previousScene = perspectives[*i].targetScene;
            }
        } else if (before.onAirId.empty() && !oldScene.empty() && oldScene != scene) {
            previousScene = oldScene;
        }
    }
    const bool previewPrevious = !previousId.empty() || !previousScene.empty();
    {
        std::lock_guard lock(stateMutex_);
        state_.activeCameraId = cameraRef;
        state_.activeInput = input;
        state_.activeScene = scene;
        state_.activeShotType = std::string(shotType);
        state_.activeSpeakerChId = perspectiveId;
        // The shot's time and the speaker hold start again even when the shot was already on air.
        shotStart_ = now();
        timers_.speakerHoldMs = 0;
        ++cutCount_;
        if (previewPrevious) {
            state_.previewCameraId = previousId;
            state_.previewInput = previousInput;
            state_.previewScene = previousScene;
            state_.nextRecommendedCameraId = previousId;
            // takeOverSwitcherShots() compares this count to see that a preview was chosen here,
            // and then leaves it in place.
            ++previewCount_;
        }
    }
    if (previewPrevious) {
        if (auto line = cutLine("Previewing channel: " + safeLogText(previousId) + " (scene=" +
                                    safeLogText(previousScene) + "), the shot that was on air",
                                shotType, manualPreviousLines_))
            logger_.information(*line);
        // The mixer may have dropped out since the cut. Then state_ keeps the preview, but nothing
        // is sent.
        if (switcher->isConnected()) {
            if (!previousScene.empty()) switcher->previewSceneIfStudioMode(previousScene);
            if (previousInput > 0) switcher->previewInput(previousInput);
        }
    }
    if (bus_) bus_->publish(telemetryJson());
    // Repeating the shot on air neither moves the camera again nor sends the player command a
    // second time.
    if (!alreadyOnAir && settings_) {
        if (const auto i = findPerspective(perspectives, perspectiveId, cameraRef, {})) {
            const Perspective& p = perspectives[*i];
            // The camera and the player are told after the cut: neither may hold it up. The
            // recall is one datagram or a short connection; the command only joins the queue.
            // A negative preset is "no preset": the camera stays where it is (as at a preview).
            if (!p.ptzCameraId.empty() && p.ptzPreset >= 0) {
                const auto client = ptzClients.find(p.ptzCameraId);
                // The result is ignored: a camera that does not take the recall does not undo a
                // cut already on air.
                if (client != ptzClients.end() && client->second) client->second->recallPreset(p.ptzPreset);
            }
            bool sentAtPreview = false;
            {
                std::lock_guard lock(stateMutex_);
                // The mark holds back the command for one cut only. With A marked, a cut to B
                // sends B's command and clears the mark, so a later cut to A sends A's command
                // again.
                sentAtPreview = !brightSignSentAtPreview_.empty() && brightSignSentAtPreview_ == p.id;
                brightSignSentAtPreview_.clear();
            }
            const BrightSignConfig player = settings_->brightSign();
            if (!sentAtPreview && player.enabled && !player.ip.empty() && !p.brightsignCommand.empty())
                queueBrightSignCommand(p.brightsignCommand);
        }
    }
    return true;
}

// Logs a new reason at once and a repeated one after kWarnInterval. The same reason at 0, 10 and
// 30 s is logged at 0 and 30. Only the last reason is remembered, so two that alternate are logged
// each time. An empty reason logs nothing and forgets the last one.
void DirectorEngine::warnOnce(WarnThrottle& throttle, const std::string& message, const std::string& reason) {
    std::lock_guard lock(warnMutex_);
    if (reason.empty()) {
        throttle.lastReason.clear();
        return;
    }
    const TimePoint current = now();
    if (reason != throttle.lastReason || current - throttle.lastTime >= kWarnInterval) {
        logger_.warning(message);
        throttle.lastReason = reason;
        throttle.lastTime = current;
    }
}

void DirectorEngine::warnThrottled(const std::string& message, const std::string& reason) {
    warnOnce(cutWarn_, message, reason);
}

// Takes the mixer's program and preview into state_ once per connection. Until the mixer's scenes
// are known it returns without marking the connection as taken, so it has to be called again until
// they are.
void DirectorEngine::takeOverSwitcherShots() {
    std::shared_ptr<ISwitcher> switcher;
    uint64_t serial = 0;
    {
        std::lock_guard lock(switcherMutex_);
        switcher = switcher_;
        serial = switcherSerial_;
    }
    if (!switcher || !switcher->isConnected() || !settings_) return;

    // Generations are compared within one mixer only. Without this reset, a new mixer at
    // generation 3 would be passed over if the old one had been taken over at 3. After it, 0
    // stands for nothing taken yet.
    if (serial != takeOverSerial_) {
        takeOverSerial_ = serial;
        generationTaken_ = 0;
        generationSeen_ = 0;
    }
    const uint64_t generation = switcher->connectionGeneration();
    if (generation == generationTaken_) return;
    // The counts are noted when a connection is first seen, which may be several calls before its
    // scenes are known. If cutCount_ was 7 then and is 8 below, a cut was made in between and its
    // shot stays.
    if (generation != generationSeen_) {
        generationSeen_ = generation;
        cutsAtConnect_ = cutCount_;
        previewsAtConnect_ = previewCount_;
    }
    const SceneState ss = switcher->sceneState();
    if (!ss.known) return;
    // Marked before the decision below, so a connection passed over because of a cut is not tried
    // again.
    generationTaken_ = generation;

    const PerspectiveList perspectives = settings_->perspectives();
    const std::string wideRef = settings_->director().wideReference();
    std::string onAirName;
    std::string previewName;
    bool previewChosenHere = false;
    bool cutSinceConnect = false;
    {
        // A cut counts itself under this lock as it writes its shot. Deciding under it as well
        // keeps a cut made while the mixer's shots were read from being overwritten by them.
        std::lock_guard lock(stateMutex_);
        cutSinceConnect = cutCount_ != cutsAtConnect_;
        // With no program scene reported, the on-air shot in state_ stays as it is.
        if (!cutSinceConnect && !ss.program.empty()) {
            const auto p = findPerspectiveByScene(perspectives, ss.program);
            state_.activeScene = ss.program;
            state_.activeSpeakerChId.clear();
            if (!p) {
                state_.activeCameraId.clear();
                state_.activeShotType = std::string(ShotType::Manual);
            } else {
                const Perspective& on = perspectives[*p];
                state_.activeCameraId = on.id;
                state_.activeInput = on.targetInput;
                // For the wide shot the speaker id stays empty, as cleared above. Another
                // perspective becomes the active speaker's, and counts as a speaker shot only if
                // it has audio.
                if (on.id == wideRef) {
                    state_.activeShotType = std::string(ShotType::Wide);
                } else {
                    state_.activeSpeakerChId = on.id;
                    state_.activeShotType = std::string(on.hasAudio() ? ShotType::Speaker : ShotType::Manual);
                }
                onAirName = on.name;
            }
            shotStart_ = now();
            timers_.speakerHoldMs = 0;
        }
        previewChosenHere = previewCount_ != previewsAtConnect_;
        // A preview chosen here since the connect stays, while the on-air shot is still taken over
        // from the mixer.
        if (!cutSinceConnect && !previewChosenHere) {
            state_.nextRecommendedCameraId.clear();
            state_.previewScene = ss.preview;
            const auto q = findPerspectiveByScene(perspectives, ss.preview);
            state_.previewCameraId = q ? perspectives[*q].id : std::string();
            if (q) {
                state_.previewInput = perspectives[*q].targetInput;
                previewName = perspectives[*q].name;
            }
        }
    }
    if (cutSinceConnect) {
        logger_.information(
            "Not taking over the shots of the video mixer: a cut was made here since it connected");
        return;
    }

    // A full line reads: on air "Stage" (Pulpit), in preview "Hall" (Wide). The name in brackets
    // is missing when no perspective has the scene.
    std::string line = "Took over the shots of the video mixer: on air " + quoted(ss.program);
    if (!onAirName.empty()) line += " (" + safeLogText(onAirName) + ")";
    if (previewChosenHere) {
        line += ", the preview chosen here stays";
    } else if (ss.preview.empty()) {
        line += ", in preview nothing";
    } else {
        line += ", in preview " + quoted(ss.preview);
        if (!previewName.empty()) line += " (" + safeLogText(previewName) + ")";
    }
    logger_.information(line);
}

}  // namespace lumastra
