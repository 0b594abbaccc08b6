// The cost of the director's two state views with 16 and 64 perspectives: the telemetry text,
// built every 50 ms while a browser listens (the director's state lock is held while it is
// written; target under 50 us for 16 perspectives), and the snapshot the OSC feedback reads every
// 50 ms.

#include <benchmark/benchmark.h>

#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeSwitcher.h"

namespace {

using namespace lumastra;

// A studio of n perspectives on console faders after one director step, with a connected mixer
// of n scenes that records, and one perspective in preview.
struct Studio {
    explicit Studio(int perspectives) : dir(Poco::TemporaryFile::tempName()) {
        Poco::File(dir).createDirectories();
        std::string channels =
            R"({"id": "wide", "name": "Wide", "targetScene": "Studio Wide", "targetInput": 1})";
        std::vector<std::string> scenes{"Studio Wide"};
        for (int i = 1; i < perspectives; ++i) {
            const std::string n = std::to_string(i);
            channels += R"(, {"id": "ch-)" + n + R"(", "name": "Speaker )" + n + R"(", "dhdFaderId": )" + n +
                        R"(, "targetScene": "Cam )" + n + R"(", "targetInput": )" + n + "}";
            scenes.push_back("Cam " + n);
        }
        const std::string path = Poco::Path(Poco::Path(dir).makeDirectory(), "settings.json").toString();
        std::ofstream(path) << R"({"dhd": {"enabled": false, "host": "127.0.0.1"}, "channels": [)" << channels
                            << "]}";
        store = std::make_shared<SettingsStore>(path);
        store->load();
        dhd = std::make_shared<DhdClient>("127.0.0.1", 1, "");
        for (int fader = 1; fader < perspectives; ++fader) {
            dhd->mockFaderState(fader, true, true);
            dhd->mockMeter(fader, fader == 1 ? -20.5 : -63.25);
        }
        mixer = std::make_shared<test::FakeSwitcher>();
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        mixer->setSceneList(scenes);
        mixer->setRecordState({true, true});
        engine = std::make_unique<DirectorEngine>(store, std::make_shared<EventBus>(), dhd);
        engine->setSwitcher(mixer);
        engine->runStep();
        engine->manualPreview("ch-1", "", 0, "");
    }
    ~Studio() { Poco::File(dir).remove(true); }

    std::string dir;
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<DhdClient> dhd;
    std::shared_ptr<test::FakeSwitcher> mixer;
    std::unique_ptr<DirectorEngine> engine;
};

void BM_TelemetryJson(benchmark::State& state) {
    Studio studio(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = studio.engine->telemetryJson();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TelemetryJson)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_Snapshot(benchmark::State& state) {
    Studio studio(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const DirectorSnapshot snap = studio.engine->snapshot();
        benchmark::DoNotOptimize(snap.perspectives.data());
    }
}
BENCHMARK(BM_Snapshot)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
