// The audio model: OBS's inputs, their mute and volume states, meter levels and special slots.

#include "devices/ObsSwitcher.h"

#include "core/Logging.h"
#include "devices/ObsJson.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace lumastra {

namespace {

// Floor of the scale: channelLevelDb never returns less, and makeAudioInputInfo reports it for an
// input without recent readings.
constexpr double kSilenceDb = -160.0;
// Response code that leaves an input open to another query instead of ruling it out as audio.
constexpr int kNotReady = 207;

// Level of one channel of multipliers: the peak value when present (index 2), else the last one.
double channelLevelDb(const Poco::JSON::Array::Ptr& channel) {
    // A null channel counts as an empty one and reads as silence. With three or more values index
    // 2 is used, with two index 1, with one index 0.
    const auto n = channel ? channel->size() : 0;
    if (n == 0) return kSilenceDb;
    const double v = obsjson::number(channel->get(static_cast<unsigned>(n >= 3 ? 2 : n - 1)), 0.0);
    // Written as a negation so that NaN also ends up as silence. The limit matches the floor: 20 *
    // log10(1e-8) is -160, while a multiplier of 0.5 gives about -6 dB.
    if (!(v > 1e-8)) return kSilenceDb;
    return std::max(kSilenceDb, 20.0 * std::log10(v));
}

// Changes the bytes A to Z only, so the multi-byte characters of a UTF-8 name stay intact and the
// locale has no influence.
std::string asciiLower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Orders inputs with a special slot first, by slot number, then the others by name regardless of
// ASCII case. For example (3, Mic), (0, Zoom), (1, Desktop), (0, aux) sorts as Desktop, Mic, aux,
// Zoom.
bool lessObsInput(const std::pair<int, AudioInputInfo>& a, const std::pair<int, AudioInputInfo>& b) {
    const bool aSlot = a.first > 0;
    const bool bSlot = b.first > 0;
    if (aSlot != bSlot) return aSlot;
    if (aSlot) return a.first < b.first;
    return asciiLower(a.second.name) < asciiLower(b.second.name);
}

}  // namespace

void ObsSwitcher::clearAudioModel() {
    {
        std::lock_guard lock(audioMutex);
        inputs.clear();
        specialSlots.clear();
    }
    // audioMutex does not guard these two containers: queryInputStates and handleInputsChanged
    // change them without it, so the methods that use them must not run at the same time. With the
    // queries forgotten, a late response finds no entry and is ignored.
    inputQueries.clear();
    removedInputs.clear();
}

// The caller must hold audioMutex. Inputs are marked as queried while they are picked, so a second
// call does not ask again while the responses are still on their way.
std::vector<std::string> ObsSwitcher::pickInputsToQuery() {
    std::vector<std::string> names;
    for (auto& [name, state] : inputs) {
        if (!state.audio || state.volumeQueried || state.muteQueried) continue;
        // One known value is not enough: an input whose mute state came from an event but whose
        // volume is unknown is still queried, for both.
        if (state.volumeKnown && state.muteKnown) continue;
        state.volumeQueried = true;
        state.muteQueried = true;
        names.push_back(name);
    }
    return names;
}

// Brings the map in line with the names OBS reports: inputs not listed are dropped, new ones
// added, and the others keep their volume, mute and meter state. The list must not be null.
void ObsSwitcher::applyInputList(const Poco::JSON::Array::Ptr& list) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto element = list->getObject(static_cast<unsigned>(i));
        const auto name = obsjson::text(element, "inputName");
        if (!name.empty()) names.insert(name);
    }
    // OBS still lists a removed input until it has finished with it, and the list asked for at
    // its removal arrives before that; a removed name comes back only through its creation.
    for (const auto& name : removedInputs)
        names.erase(name);
    // Collected under the lock but sent after its release, so that readers of the model do not
    // wait for socket writes.
    std::vector<std::string> toQuery;
    {
        std::lock_guard lock(audioMutex);
        for (auto it = inputs.begin(); it != inputs.end();) {
            it = names.count(it->first) ? std::next(it) : inputs.erase(it);
        }
        // try_emplace leaves an existing entry untouched; plain assignment would lose its known
        // state.
        for (const auto& name : names)
            inputs.try_emplace(name);
        toQuery = pickInputsToQuery();
    }
    inputListKnown = true;
    logger.information("OBS discovered " + std::to_string(names.size()) + " inputs");
    queryInputStates(toQuery);
}

// Sends two requests per input without waiting, 'v' for volume and 'm' for mute. The entry in
// inputQueries later tells applyInputQueryResponse which input and which value a response belongs
// to.
void ObsSwitcher::queryInputStates(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        for (const char kind : {'v', 'm'}) {
            Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
            data->set("inputName", name);
            const auto id = nextRequestId();
            inputQueries[id] = ObsInputQuery{kind, name};
            if (!sendRaw(id, kind == 'v' ? "GetInputVolume" : "GetInputMute", data)) {
                // No response will come for a request that was not sent, so its entry goes, and
                // the remaining names are not tried.
                inputQueries.erase(id);
                return;
            }
        }
    }
}

// Catches inputs that applyInputList did not query, such as those first seen in a meter message,
// and those whose query was answered with kNotReady.
void ObsSwitcher::requeryMissingInputStates() {
    std::vector<std::string> names;
    {
        std::lock_guard lock(audioMutex);
        names = pickInputsToQuery();
    }
    queryInputStates(names);
}

bool ObsSwitcher::inputsMissingState() const {
    std::lock_guard lock(audioMutex);
    // Same condition as in pickInputsToQuery, but without marking anything; the two must change
    // together, or this would report work that a requery does not pick up.
    return std::any_of(inputs.begin(), inputs.end(), [](const auto& entry) {
        const auto& s = entry.second;
        return s.audio && !s.volumeQueried && !s.muteQueried && (!s.volumeKnown || !s.muteKnown);
    });
}

void ObsSwitcher::applyInputQueryResponse(const std::string& id, bool ok, int code,
                                          const Poco::JSON::Object::Ptr& data) {
    // Each id is used once: the entry is copied and erased before the response is judged. Ids that
    // are not input queries are ignored here.
    const auto it = inputQueries.find(id);
    if (it == inputQueries.end()) return;
    const ObsInputQuery query = it->second;
    inputQueries.erase(it);
    std::lock_guard lock(audioMutex);
    const auto input = inputs.find(query.inputName);
    // The input may have been removed while the query was under way.
    if (input == inputs.end()) return;
    auto& state = input->second;
    if (ok) {
        if (query.kind == 'v') {
            state.volumeDb = obsjson::number(data, "inputVolumeDb", state.volumeDb);
            state.volumeKnown = true;
        } else if (data && data->has("inputMuted")) {
            state.muted = obsjson::boolean(data, "inputMuted", state.muted);
            state.muteKnown = true;
        }
    } else if (code == kNotReady) {
        // Both flags are cleared, whichever query failed, because pickInputsToQuery skips an input
        // while either is set.
        state.volumeQueried = false;
        state.muteQueried = false;
    } else if (query.kind == 'v') {
        // From now on the queries and both reading methods skip this entry. A failed mute query
        // alone does not lead here.
        state.audio = false;  // a video source: OBS has no volume for it
    }
}

void ObsSwitcher::applyInputMuteChanged(const Poco::JSON::Object::Ptr& data) {
    const auto name = obsjson::text(data, "inputName");
    std::lock_guard lock(audioMutex);
    const auto it = inputs.find(name);
    // An event for an unknown name is dropped and creates no entry.
    if (it == inputs.end()) return;
    it->second.muted = obsjson::boolean(data, "inputMuted", it->second.muted);
    it->second.muteKnown = true;
}

void ObsSwitcher::applyInputVolumeChanged(const Poco::JSON::Object::Ptr& data) {
    const auto name = obsjson::text(data, "inputName");
    std::lock_guard lock(audioMutex);
    const auto it = inputs.find(name);
    if (it == inputs.end()) return;
    it->second.volumeDb = obsjson::number(data, "inputVolumeDb", it->second.volumeDb);
    // Counts as known without a query, so an input whose mute state is known too is no longer
    // asked about.
    it->second.volumeKnown = true;
}

void ObsSwitcher::applySpecialInputs(const Poco::JSON::Object::Ptr& data) {
    static constexpr std::pair<const char*, int> kSlots[] = {{"desktop1", 1}, {"desktop2", 2}, {"mic1", 3},
                                                             {"mic2", 4},     {"mic3", 5},     {"mic4", 6}};
    std::lock_guard lock(audioMutex);
    // Rebuilt from nothing, so a slot that OBS no longer fills disappears.
    specialSlots.clear();
    for (const auto& [key, slot] : kSlots) {
        if (!data->has(key)) continue;
        const auto value = data->get(key);
        if (!value.isString()) continue;
        const auto name = value.extract<std::string>();
        // Keyed by input name: "mic1" holding "Host" stores Host -> 3. A name found in two slots
        // keeps the later one of kSlots.
        if (!name.empty()) specialSlots[name] = slot;
    }
}

void ObsSwitcher::applyInputVolumeMeters(const Poco::JSON::Array::Ptr& list) {
    const auto t = now();
    std::lock_guard lock(audioMutex);
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto element = list->getObject(static_cast<unsigned>(i));
        const auto name = obsjson::text(element, "inputName");
        if (name.empty()) continue;
        if (removedInputs.count(name) && !inputs.count(name)) continue;  // a removed input's last readings
        double level = kSilenceDb;
        if (const auto channels = obsjson::array(element, "inputLevelsMul")) {
            for (std::size_t c = 0; c < channels->size(); ++c) {
                // The loudest channel stands for the input. Without channels the level stays at
                // silence, yet the reading time below is still updated, so the input counts as
                // active.
                level = std::max(level, channelLevelDb(channels->getArray(static_cast<unsigned>(c))));
            }
        }
        // Creates the entry when the input list has not named this input yet.
        auto& state = inputs[name];
        state.levelDb = level;
        state.lastMeterTime = t;
    }
}

void ObsSwitcher::handleInputsChanged(const std::string& eventType, const Poco::JSON::Object::Ptr& data) {
    const auto name = obsjson::text(data, "inputName");
    if (!name.empty()) {
        if (eventType == "InputRemoved")
            removedInputs.insert(name);
        else
            removedInputs.erase(name);  // created again, or another input took the name
    }
    if (auto line = inputEvents.admit("OBS Event " + eventType + " - refreshing the audio inputs"))
        logger.information(*line);
    // Set for each event, even when admit holds back the log line. The list is only marked here,
    // not requested.
    inputListStale = true;
}

AudioInputInfo ObsSwitcher::makeAudioInputInfo(const std::string& name, bool special,
                                               const ObsInputState& state, Clock::time_point now) {
    AudioInputInfo info;
    info.name = name;
    info.special = special;
    // An unknown mute state is reported as not muted.
    info.muted = state.muteKnown && state.muted;
    info.volumeKnown = state.volumeKnown;
    info.volumeDb = state.volumeDb;
    // Active means a reading less than 500 ms old: at 499 ms the stored level is shown, at exactly
    // 500 ms the input is inactive and shows silence.
    info.active = state.lastMeterTime && now - *state.lastMeterTime <= std::chrono::nanoseconds(499'999'999);
    info.levelDb = info.active ? state.levelDb : kSilenceDb;
    return info;
}

// Returns false and leaves out untouched for an empty or unknown name and for an input without
// audio.
bool ObsSwitcher::audioInput(const std::string& name, AudioInputInfo& out) const {
    if (name.empty()) return false;
    const auto t = now();
    std::lock_guard lock(audioMutex);
    const auto it = inputs.find(name);
    if (it == inputs.end() || !it->second.audio) return false;
    out = makeAudioInputInfo(name, specialSlots.count(name) > 0, it->second, t);
    return true;
}

std::vector<AudioInputInfo> ObsSwitcher::audioInputs() const {
    // One time for all inputs, taken before the lock. A reading stored in between has a negative
    // age and counts as active.
    const auto t = now();
    std::vector<std::pair<int, AudioInputInfo>> pairs;
    {
        std::lock_guard lock(audioMutex);
        for (const auto& [name, state] : inputs) {
            if (!state.audio) continue;
            const auto slot = specialSlots.find(name);
            // Slot 0 stands for no special slot, which lessObsInput places after the real ones.
            pairs.emplace_back(slot == specialSlots.end() ? 0 : slot->second,
                               makeAudioInputInfo(name, slot != specialSlots.end(), state, t));
        }
    }
    // Works on copies, so the lock is already released while sorting.
    std::sort(pairs.begin(), pairs.end(), lessObsInput);
    std::vector<AudioInputInfo> result;
    result.reserve(pairs.size());
    for (auto& pair : pairs)
        result.push_back(std::move(pair.second));
    return result;
}

}  // namespace lumastra
