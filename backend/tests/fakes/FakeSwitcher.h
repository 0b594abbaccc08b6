/*
 * Keeps a complete mixer state in memory behind one mutex, with a log of calls as text such as
 * "cutToScene:Wide" or "setRecording:1". The test sets the state through the setters, the code
 * under test drives the ISwitcher methods, and the test then reads the log or waits on it with
 * waitForCall(). Plain queries are not logged, and neither are the test's own setters. The mutex
 * is not recursive, so a method that logs through record() takes the lock itself only after
 * record() has returned.
 */
#pragma once

// A video mixer for director tests: records every call that changes something, answers from
// settable state, and can refuse cuts. Header-only so that the benchmarks can use it too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/Switcher.h"

namespace lumastra::test {

class FakeSwitcher : public ISwitcher {
public:
    // ---- set-up by the test ----
    void setConnected(bool connected, std::uint64_t generation) {
        std::lock_guard lock(mutex_);
        // Both values change under one lock, but isConnected() and connectionGeneration() lock
        // separately, so a caller reading one after the other may see a change in between.
        connected_ = connected;
        generation_ = generation;
    }
    void setScenes(bool known, std::string program, std::string preview) {
        std::lock_guard lock(mutex_);
        scenes_ = SceneState{known, std::move(program), std::move(preview)};
    }
    // Cuts (to scene and to input) fail while set; the mixer then reports lastError.
    void refuseCuts(bool refuse, std::string lastError = {}) {
        std::lock_guard lock(mutex_);
        refuseCuts_ = refuse;
        // Replaced on every call: refuseCuts(false) without a text also empties the last error.
        lastError_ = std::move(lastError);
    }
    void setStudioMode(bool on) {
        std::lock_guard lock(mutex_);
        // Leaves the preview scene as it was; only the setters and the two preview-scene methods
        // change it.
        studioMode_ = on;
    }
    void setSceneList(std::vector<std::string> names) {
        std::lock_guard lock(mutex_);
        sceneList_ = std::move(names);
    }
    void setRecordState(RecordState state) {
        std::lock_guard lock(mutex_);
        record_ = state;
    }
    // setRecording succeeds (and the record state follows) while set; else it fails with lastError.
    void acceptRecording(bool accept) {
        std::lock_guard lock(mutex_);
        acceptRecording_ = accept;
    }
    void setLastConnectError(std::string text) {
        std::lock_guard lock(mutex_);
        lastConnectError_ = std::move(text);
    }
    void setAudioInputs(std::vector<AudioInputInfo> inputs, bool known) {
        std::lock_guard lock(mutex_);
        audioInputs_ = std::move(inputs);
        inputsKnown_ = known;
    }
    // What both list refreshes answer (false until set).
    void setRefreshResult(bool ok) {
        std::lock_guard lock(mutex_);
        // One flag serves refreshSceneList() and refreshInputs(). Neither refresh alters the
        // stored lists, whatever it answers.
        refreshOk_ = ok;
    }

    // ---- what happened ----
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        // Only the log is emptied; lastCutTime() keeps its value. Clear before waiting for a
        // repeat of a call, since waitForCall() searches the whole log.
        calls_.clear();
    }
    std::string program() const {
        std::lock_guard lock(mutex_);
        return scenes_.program;
    }
    // Waits until a call with this text has been recorded; false when the time-out passed.
    bool waitForCall(const std::string& call, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // The log is searched before any waiting, so a call recorded earlier returns true at once.
        // The text must match in full, argument included.
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& c : calls_)
                if (c == call) return true;
            return false;
        });
    }
    // When the last cut call was recorded.
    std::chrono::steady_clock::time_point lastCutTime() const {
        std::lock_guard lock(mutex_);
        // The clock's epoch until the first cutToScene(). A refused cut sets it too.
        return lastCutTime_;
    }

    // ---- ISwitcher ----
    std::string kind() const override { return "obs"; }
    std::string displayName() const override { return "fake mixer"; }
    // The comma operator logs first and then yields true. The connection state is not touched: a
    // test that needs a connected mixer calls setConnected().
    bool start() override { return record("start"), true; }
    void stop() override {
        // record() locks and unlocks by itself, so the call shows up in the log slightly before
        // connected_ turns false. Taking the lock above this line would deadlock.
        record("stop");
        std::lock_guard lock(mutex_);
        connected_ = false;
    }
    bool isConnected() const override {
        std::lock_guard lock(mutex_);
        return connected_;
    }
    // Derived from the connected flag, so only the two end values 2 and 0 occur.
    int connectionState() const override { return isConnected() ? 2 : 0; }
    bool cutToInput(int input) override {
        record("cutToInput:" + std::to_string(input));
        return false;  // a scene mixer has no numbered inputs
    }
    bool cutToScene(const std::string& scene) override {
        // Done by hand instead of through record(), so that the time, the log entry and the new
        // program scene change under one lock: whoever waitForCall() wakes for this cut finds
        // lastCutTime() and program() already up to date.
        std::lock_guard lock(mutex_);
        lastCutTime_ = std::chrono::steady_clock::now();
        calls_.push_back("cutToScene:" + scene);
        changed_.notify_all();
        // The attempt is already logged here, so tests can count refused cuts. A refusal leaves
        // the program scene unchanged.
        if (refuseCuts_ || !connected_) return false;
        scenes_.program = scene;
        return true;
    }
    bool previewInput(int input) override { return record("previewInput:" + std::to_string(input)), false; }
    bool previewSceneWithStudioMode(const std::string& scene) override {
        record("previewSceneWithStudioMode:" + scene);
        std::lock_guard lock(mutex_);
        // Switches studio mode on as a side effect, so a later previewSceneIfStudioMode() succeeds
        // as well.
        studioMode_ = true;
        scenes_.preview = scene;
        return true;
    }
    bool previewSceneIfStudioMode(const std::string& scene) override {
        record("previewSceneIfStudioMode:" + scene);
        std::lock_guard lock(mutex_);
        // With studio mode off the preview stays as it was and the answer is false, yet the call
        // is in the log.
        if (studioMode_) scenes_.preview = scene;
        return studioMode_;
    }
    // Logged only: preview and program are not exchanged. A test that needs the result of a
    // transition sets it with setScenes().
    bool triggerTransition() override { return record("triggerTransition"), true; }
    std::string currentProgramScene() const override {
        std::lock_guard lock(mutex_);
        // An empty name is reported as "None" here and in currentPreviewScene(), while
        // sceneState() and program() return the stored text, empty or not.
        return scenes_.program.empty() ? "None" : scenes_.program;
    }
    std::string currentPreviewScene() const override {
        std::lock_guard lock(mutex_);
        return scenes_.preview.empty() ? "None" : scenes_.preview;
    }
    std::vector<std::string> sceneList() const override {
        std::lock_guard lock(mutex_);
        return sceneList_;
    }
    SceneState sceneState() const override {
        std::lock_guard lock(mutex_);
        return scenes_;
    }
    std::uint64_t connectionGeneration() const override {
        std::lock_guard lock(mutex_);
        return generation_;
    }
    std::string lastError() const override {
        std::lock_guard lock(mutex_);
        return lastError_;
    }
    bool refreshSceneList() override {
        record("refreshSceneList");
        std::lock_guard lock(mutex_);
        return refreshOk_;
    }
    std::string lastConnectError() const override {
        std::lock_guard lock(mutex_);
        return lastConnectError_;
    }
    RecordState recordState() const override {
        std::lock_guard lock(mutex_);
        return record_;
    }
    bool setRecording(bool on) override {
        record(std::string("setRecording:") + (on ? "1" : "0"));
        std::lock_guard lock(mutex_);
        // Checked after logging, so a rejected request can still be seen in calls(). The record
        // state then keeps its old value.
        if (!acceptRecording_) return false;
        record_ = RecordState{true, on};
        return true;
    }
    bool audioInput(const std::string& name, AudioInputInfo& out) const override {
        std::lock_guard lock(mutex_);
        for (const auto& input : audioInputs_) {
            // The first input with the name wins. When none matches, `out` is left untouched, so
            // callers must look at the result first.
            if (input.name != name) continue;
            out = input;
            return true;
        }
        return false;
    }
    std::vector<AudioInputInfo> audioInputs() const override {
        std::lock_guard lock(mutex_);
        return audioInputs_;
    }
    bool inputsKnown() const override {
        std::lock_guard lock(mutex_);
        return inputsKnown_;
    }
    bool refreshInputs() override {
        record("refreshInputs");
        std::lock_guard lock(mutex_);
        return refreshOk_;
    }

private:
    // Must be called without mutex_ held. It wakes waitForCall(), which checks the log again after
    // each entry.
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        changed_.notify_all();
    }

    // Guards all the fields below; mutable so that the const queries can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool connected_ = false;
    std::uint64_t generation_ = 0;
    SceneState scenes_;
    bool refuseCuts_ = false;
    bool studioMode_ = false;
    std::string lastError_;
    std::vector<std::string> sceneList_;
    RecordState record_;
    bool acceptRecording_ = false;
    std::string lastConnectError_;
    std::vector<AudioInputInfo> audioInputs_;
    bool inputsKnown_ = false;
    bool refreshOk_ = false;
    std::vector<std::string> calls_;
    std::chrono::steady_clock::time_point lastCutTime_{};
};

}  // namespace lumastra::test
