// The director's cost and reaction time: one director step (levels, gates, decision) with 4, 16,
// 64, 1,000 and 10,000 perspectives (the cost must grow linearly) whose audio comes from console faders or
// console sources, and the time from a meter change on the console to the mixer's cut call in the running
// engine.

#include <benchmark/benchmark.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeSwitcher.h"

namespace {

using namespace lumastra;
using namespace std::chrono_literals;

// A settings file with a wide shot and n speakers on faders (or sources) 1..n, in a folder that
// goes away with the object.
struct StudioSettings {
    explicit StudioSettings(int speakers, bool bySource, const std::string& director = "")
        : dir(Poco::TemporaryFile::tempName()) {
        Poco::File(dir).createDirectories();
        std::string channels =
            R"({"id": "wide", "name": "Wide", "dhdFaderId": 0, "targetScene": "Studio Wide", "targetInput": 1})";
        for (int i = 1; i <= speakers; ++i) {
            const std::string n = std::to_string(i);
            channels += R"(, {"id": "ch-)" + n + R"(", "name": "Speaker )" + n + R"(", ")" +
                        (bySource ? "dhdSourceId" : "dhdFaderId") + R"(": )" + n +
                        R"(, "targetScene": "Cam )" + n + R"(", "targetInput": )" + n + "}";
        }
        path = Poco::Path(Poco::Path(dir).makeDirectory(), "settings.json").toString();
        std::ofstream(path) << R"({"dhd": {"enabled": false, "host": "127.0.0.1"}, "director": {)" << director
                            << R"(}, "channels": [)" << channels << "]}";
    }
    ~StudioSettings() { Poco::File(dir).remove(true); }
    std::string dir;
    std::string path;
};

struct Studio {
    Studio(int speakers, bool bySource, const std::string& director, DirectorEngine::Options options)
        : files(speakers, bySource, director) {
        store = std::make_shared<SettingsStore>(files.path);
        store->load();
        bus = std::make_shared<EventBus>();
        dhd = std::make_shared<DhdClient>("127.0.0.1", 1, "");
        mixer = std::make_shared<test::FakeSwitcher>();
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        for (int fader = 1; fader <= speakers; ++fader) {
            dhd->mockFaderState(fader, true, true);
            dhd->mockMeter(fader, -70.0);
            if (bySource) dhd->mockSource(fader, fader, std::nullopt);
        }
        engine = std::make_unique<DirectorEngine>(store, bus, dhd, std::move(options));
        engine->setSwitcher(mixer);
    }
    StudioSettings files;
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<DhdClient> dhd;
    std::shared_ptr<test::FakeSwitcher> mixer;
    std::unique_ptr<DirectorEngine> engine;
};

// One step of a studio in which speaker 1 talks and is on air while the others are quiet.
void BM_DirectorStep(benchmark::State& state) {
    const int speakers = static_cast<int>(state.range(0));
    const bool bySource = state.range(1) != 0;
    auto clock = DirectorEngine::TimePoint{} + 1000h;
    Studio studio(speakers, bySource, "", DirectorEngine::Options{[&] { return clock; }, {}, {}});
    studio.dhd->mockMeter(1, -20.0);
    for (int i = 0; i < 100; ++i) {  // past the minimum shot: speaker 1 is on air
        clock += 50ms;
        studio.engine->runStep();
    }
    if (studio.engine->currentState().activeSpeakerChId != "ch-1")
        state.SkipWithError("speaker 1 is not on air");
    for (auto _ : state) {
        clock += 50ms;
        studio.engine->runStep();
    }
    state.SetLabel(bySource ? "source-based" : "fader-based");
}
BENCHMARK(BM_DirectorStep)
    ->ArgsProduct({{4, 16, 64, 1000, 10000}, {0, 1}})
    ->ArgNames({"perspectives", "bySource"})
    ->Unit(benchmark::kMicrosecond);

// From raising a quiet speaker's meter to the mixer's cut call, with the engine's own threads and
// clock; the minimum shot time is 0 so that it is always met. Speakers 1 and 2 take turns.
void BM_MeterToCutLatency(benchmark::State& state) {
    Studio studio(2, false, R"("minShotDurationMs": 0)", {});
    studio.engine->start();
    double worstMs = 0;
    int speaker = 1;
    for (auto _ : state) {
        speaker = 3 - speaker;
        for (int fader = 1; fader <= 2; ++fader)
            studio.dhd->mockMeter(fader, -70.0);
        while (studio.engine->currentState().activeSpeakerCount != 0)
            std::this_thread::sleep_for(1ms);
        studio.mixer->clearCalls();
        const auto raised = std::chrono::steady_clock::now();
        studio.dhd->mockMeter(speaker, -20.0);
        if (!studio.mixer->waitForCall("cutToScene:Cam " + std::to_string(speaker), 2s)) {
            state.SkipWithError("no cut within 2 s");
            break;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(studio.mixer->lastCutTime() - raised).count();
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(ms / 1000.0);
    }
    studio.engine->stop();
    state.counters["worst_ms"] = worstMs;
}
BENCHMARK(BM_MeterToCutLatency)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

}  // namespace
