#include "devices/DhdModel.h"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <exception>

namespace lumastra {
namespace {

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

Object::Ptr asObject(const Var& value) {
    if (value.type() == typeid(Object::Ptr)) return value.extract<Object::Ptr>();
    return nullptr;
}

Array::Ptr asArray(const Var& value) {
    if (value.type() == typeid(Array::Ptr)) return value.extract<Array::Ptr>();
    return nullptr;
}

// The library's value conversion, or nothing when it fails.
template <typename T>
std::optional<T> convert(const Var& value) {
    try {
        return value.convert<T>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A level or meter in dB: a number (or numeric text) that is finite. Non-finite values would
// poison comparisons and cannot be written back as JSON.
std::optional<double> convertDb(const Var& value) {
    auto db = convert<double>(value);
    if (db && !std::isfinite(*db)) return std::nullopt;
    return db;
}

// The member's value converted to T, when the member is present and converts.
template <typename T>
std::optional<T> member(const Object& object, const std::string& name) {
    if (!object.has(name)) return std::nullopt;
    return convert<T>(object.get(name));
}

// The leading integer of a member name: optional white space, an optional sign, decimal digits;
// what follows is ignored. Nothing when there are no digits or the number leaves the int range.
std::optional<int> leadingInteger(const std::string& name) {
    size_t i = 0;
    while (i < name.size() && std::isspace(static_cast<unsigned char>(name[i])))
        ++i;
    bool negative = false;
    if (i < name.size() && (name[i] == '+' || name[i] == '-')) negative = name[i++] == '-';
    if (i >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    long long value = 0;
    for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
        value = value * 10 + (name[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < INT_MIN || value > INT_MAX) return std::nullopt;
    return static_cast<int>(value);
}

// payload -> "audio" -> "mixers" -> "0", each step an object.
Object::Ptr mixerZero(const Object& payload) {
    Object::Ptr audio = payload.getObject("audio");
    if (!audio) return nullptr;
    Object::Ptr mixers = audio->getObject("mixers");
    if (!mixers) return nullptr;
    return mixers->getObject("0");
}

// A payload that is itself a fader list: at least one member, each named by a leading digit and
// holding an object.
bool isBareFaderList(const Object& payload) {
    if (payload.size() == 0) return false;
    for (const auto& [name, value] : payload) {
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) return false;
        if (!asObject(value)) return false;
    }
    return true;
}

// The fader list inside the payload; `holder` keeps a nested list alive.
const Object* findFaderObject(const Object& payload, bool bareFormAllowed, Object::Ptr& holder) {
    Object::Ptr mixer = mixerZero(payload);
    if (mixer && mixer->has("faders")) {
        holder = mixer->getObject("faders");
        return holder.get();
    }
    if (bareFormAllowed && isBareFaderList(payload)) return &payload;
    return nullptr;
}

const std::string& labelOrDefault(const std::string& label, const std::string& defaultLabel) {
    return label.empty() ? defaultLabel : label;
}

// Entry "open and on": the better class when choosing a source's fader.
bool live(const DhdFader& f) {
    return f.open && f.on;
}

}  // namespace

// One payload is applied under one hold of the lock: a reader never sees a fader of a message
// without the source list entries the same message carries.
void DhdModel::applyFaders(const Object& payload, bool bareFormAllowed) {
    std::lock_guard guard(lock_);
    Object::Ptr holder;
    if (const Object* faderList = findFaderObject(payload, bareFormAllowed, holder)) {
        for (const auto& [name, value] : *faderList) {
            Object::Ptr fader = asObject(value);
            if (!fader) continue;
            auto index = leadingInteger(name);
            if (!index || *index == INT_MAX) continue;  // the fader number is index + 1
            applyFader(*index + 1, *fader);
        }
    }
    Object::Ptr mixer = mixerZero(payload);
    if (mixer && mixer->has("sourcelist")) applySourceListLocked(mixer->get("sourcelist"));
}

void DhdModel::applyFader(int number, const Object& object) {
    DhdFader& f = faderMap_[number];
    if (object.has("fader")) {
        if (auto level = convertDb(object.get("fader"))) f.levelDb = *level;
        f.open = f.levelDb > kDhdOpenThresholdDb;
    }
    if (auto on = member<bool>(object, "on")) f.on = *on;
    if (object.has("sourceid")) {
        if (auto id = convert<int>(object.get("sourceid"))) f.sourceId = std::max(*id, 0);
        hasSourceIds_ = true;
    }
    if (auto label = member<std::string>(object, "label")) f.label = *label;
    if (auto label = member<std::string>(object, "_defaultlabel")) f.defaultLabel = *label;
    if (Object::Ptr meter = object.getObject("meter")) {
        Array::Ptr inputs = meter->getArray("_input");
        if (inputs && inputs->size() > 0) {
            double loudest = kDhdSilenceDb;
            for (const Var& element : *inputs)
                loudest = std::max(loudest, convertDb(element).value_or(kDhdSilenceDb));
            f.meterDb = loudest;
            f.meterKnown = true;
        }
    }
}

void DhdModel::applySourceList(const Var& value) {
    std::lock_guard guard(lock_);
    applySourceListLocked(value);
}

void DhdModel::applySourceListLocked(const Var& value) {
    if (Object::Ptr list = asObject(value)) {
        for (const auto& [name, entry] : *list) {
            auto index = leadingInteger(name);
            if (!index) continue;
            if (Object::Ptr source = asObject(entry)) applySource(*index, *source);
        }
    } else if (Array::Ptr array = asArray(value)) {
        // The array's size bounds the position, which therefore fits an int.
        for (size_t i = 0; i < array->size(); ++i) {
            if (Object::Ptr source = asObject(array->get(static_cast<unsigned>(i))))
                applySource(static_cast<int>(i), *source);
        }
    }
}

void DhdModel::applySource(int index, const Object& object) {
    DhdSource& s = sourceMap_[index];
    if (object.has("_sourceid")) {
        if (auto id = convert<int>(object.get("_sourceid"))) s.sourceId = std::max(*id, 0);
    }
    if (auto label = member<std::string>(object, "_label")) s.label = *label;
    if (auto label = member<std::string>(object, "_defaultlabel")) s.defaultLabel = *label;
}

void DhdModel::markLoaded(DhdList which) {
    std::lock_guard guard(lock_);
    (which == DhdList::faders ? fadersLoaded_ : sourcesLoaded_) = true;
}

void DhdModel::clear() {
    std::lock_guard guard(lock_);
    faderMap_.clear();
    sourceMap_.clear();
    fadersLoaded_ = sourcesLoaded_ = hasSourceIds_ = false;
}

std::vector<DhdChannel> DhdModel::channels() const {
    std::lock_guard guard(lock_);
    std::vector<DhdChannel> list;
    std::map<int, size_t> position;  // source id -> index into list
    for (const auto& [index, source] : sourceMap_) {
        if (source.sourceId <= 0 || position.count(source.sourceId)) continue;
        position[source.sourceId] = list.size();
        list.push_back({source.sourceId, labelOrDefault(source.label, source.defaultLabel), {}});
    }
    for (const auto& [number, fader] : faderMap_) {
        if (fader.sourceId <= 0) continue;
        const std::string& label = labelOrDefault(fader.label, fader.defaultLabel);
        auto found = position.find(fader.sourceId);
        if (found == position.end()) {
            position[fader.sourceId] = list.size();
            list.push_back({fader.sourceId, label, {number}});
            continue;
        }
        DhdChannel& channel = list[found->second];
        channel.faders.push_back(number);
        if (channel.label.empty()) channel.label = label;
    }
    return list;
}

bool DhdModel::channelsReported() const {
    std::lock_guard guard(lock_);
    return !(fadersLoaded_ && sourcesLoaded_ && !hasSourceIds_ && sourceMap_.empty());
}

std::map<int, int> DhdModel::faders() const {
    std::lock_guard guard(lock_);
    std::map<int, int> map;
    for (const auto& [number, fader] : faderMap_)
        if (fader.sourceId > 0) map.emplace_hint(map.end(), number, fader.sourceId);
    return map;
}

std::vector<DhdStrip> DhdModel::strips() const {
    std::lock_guard guard(lock_);
    std::vector<DhdStrip> list;
    list.reserve(faderMap_.size());
    for (const auto& [number, fader] : faderMap_)
        list.push_back({number, labelOrDefault(fader.label, fader.defaultLabel)});
    return list;
}

namespace {

// Picks the fader that stands for a source among those that carry it: a live one before a
// closed one, then the higher level (the first of equals); the meter is the loudest of them all.
class SourcePick {
public:
    void add(int number, const DhdFader& fader) {
        if (fader.meterKnown) {
            meter_ = std::max(meter_, fader.meterDb);
            meterKnown_ = true;
        }
        const bool better = !best_ || (live(fader) && !live(*best_)) ||
                            (live(fader) == live(*best_) && fader.levelDb > best_->levelDb);
        if (better) {
            best_ = &fader;
            number_ = number;
        }
    }
    DhdSourceState result() const {
        DhdSourceState result;
        if (!best_) return result;
        result.found = true;
        result.fader = number_;
        result.state = *best_;
        result.state.meterDb = meter_;
        result.state.meterKnown = meterKnown_;
        return result;
    }

private:
    const DhdFader* best_ = nullptr;
    int number_ = 0;
    double meter_ = kDhdSilenceDb;
    bool meterKnown_ = false;
};

}  // namespace

DhdSourceState DhdModel::sourceState(int sourceId) const {
    if (sourceId <= 0) return {};
    std::lock_guard guard(lock_);
    SourcePick pick;
    for (const auto& [number, fader] : faderMap_)
        if (fader.sourceId == sourceId) pick.add(number, fader);
    return pick.result();
}

std::map<int, DhdSourceState> DhdModel::sourceStates() const {
    std::map<int, SourcePick> picks;
    std::lock_guard guard(lock_);
    for (const auto& [number, fader] : faderMap_)
        if (fader.sourceId > 0) picks[fader.sourceId].add(number, fader);
    std::map<int, DhdSourceState> states;
    for (const auto& [source, pick] : picks)
        states.emplace_hint(states.end(), source, pick.result());
    return states;
}

DhdFader DhdModel::faderState(int fader) const {
    std::lock_guard guard(lock_);
    auto found = faderMap_.find(fader);
    if (found != faderMap_.end()) return found->second;
    DhdFader unknown;
    unknown.open = true;  // a fader the console never mentioned does not hold a perspective back
    return unknown;
}

void DhdModel::mockFaderState(int fader, bool open, bool on) {
    std::lock_guard guard(lock_);
    DhdFader& f = faderMap_[fader];
    f.open = open;
    f.on = on;
}

void DhdModel::mockMeter(int fader, double meterDb) {
    std::lock_guard guard(lock_);
    DhdFader& f = faderMap_[fader];
    f.meterDb = meterDb;
    f.meterKnown = true;
}

void DhdModel::mockSource(int fader, int sourceId, const std::optional<std::string>& label) {
    std::lock_guard guard(lock_);
    DhdFader& f = faderMap_[fader];
    if (sourceId >= 0) f.sourceId = sourceId;
    if (label) f.label = *label;
}

}  // namespace lumastra
