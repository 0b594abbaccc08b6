#pragma once

// The mirror of what the DHD console reports about its mixer 0: one record per fader, one per
// entry of the console's source list, and flags saying how much of it has been read. The console
// link fills it from payloads; the director and the web API read copies of it under its lock.

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumastra {

// A fader counts as open above this level (strictly).
inline constexpr double kDhdOpenThresholdDb = -60.0;
// Silence, or no meter reading.
inline constexpr double kDhdSilenceDb = -160.0;

struct DhdFader {
    bool open = false;
    bool on = true;
    double levelDb = 0.0;
    double meterDb = kDhdSilenceDb;
    bool meterKnown = false;
    int sourceId = 0;  // 0 = none; never negative
    std::string label;
    std::string defaultLabel;
};

struct DhdSource {
    int sourceId = 0;  // 0 = none; never negative
    std::string label;
    std::string defaultLabel;
};

// A console source with the faders that carry it (ascending fader numbers).
struct DhdChannel {
    int sourceId = 0;
    std::string label;
    std::vector<int> faders;
};

struct DhdStrip {
    int fader = 0;
    std::string label;
};

struct DhdSourceState {
    bool found = false;
    int fader = 0;  // the chosen fader's number, 0 when none
    DhdFader state = [] {
        DhdFader f;
        f.on = false;
        return f;
    }();
};

enum class DhdList { faders, sources };

class DhdModel {
public:
    DhdModel() = default;
    DhdModel(const DhdModel&) = delete;
    DhdModel& operator=(const DhdModel&) = delete;

    // Payloads from the console.
    void applyFaders(const Poco::JSON::Object& payload, bool bareFormAllowed);
    void applySourceList(const Poco::Dynamic::Var& value);
    void markLoaded(DhdList which);
    // Empties both maps and clears the three flags.
    void clear();

    // Reads: each a copy taken under the model lock.
    std::vector<DhdChannel> channels() const;
    bool channelsReported() const;
    std::map<int, int> faders() const;  // fader number -> source id, faders that carry a source
    std::vector<DhdStrip> strips() const;
    DhdSourceState sourceState(int sourceId) const;
    // sourceState of every source some fader carries, in one pass (a step reads them all).
    std::map<int, DhdSourceState> sourceStates() const;
    DhdFader faderState(int fader) const;

    // Test injection from the web API.
    void mockFaderState(int fader, bool open, bool on);
    void mockMeter(int fader, double meterDb);
    void mockSource(int fader, int sourceId, const std::optional<std::string>& label);

private:
    // These three expect the caller to hold lock_.
    void applySourceListLocked(const Poco::Dynamic::Var& value);
    void applyFader(int fader, const Poco::JSON::Object& object);
    void applySource(int index, const Poco::JSON::Object& object);

    mutable std::mutex lock_;
    std::map<int, DhdFader> faderMap_;
    std::map<int, DhdSource> sourceMap_;
    bool fadersLoaded_ = false;
    bool sourcesLoaded_ = false;
    bool hasSourceIds_ = false;
};

}  // namespace lumastra
