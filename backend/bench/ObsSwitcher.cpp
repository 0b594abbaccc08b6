// The OBS link's hot paths: one meter event of 64 inputs handled as the client thread does (the
// parse and the level update), and a waited cut's round trip against the scripted fake server.

#include "devices/ObsSwitcher.h"
#include "fakes/FakeObsServer.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// An InputVolumeMeters event as OBS sends it: per input, two channels of
// [magnitude, peak, input peak] multipliers.
std::string meterEvent(int inputs) {
    std::ostringstream out;
    out << R"({"op":5,"d":{"eventType":"InputVolumeMeters","eventIntent":65536,"eventData":{"inputs":[)";
    for (int i = 0; i < inputs; ++i) {
        if (i) out << ',';
        const double a = 0.01 + 0.015 * i;
        out << R"({"inputName":"Input )" << i << R"(","inputUuid":"00000000-0000-4000-8000-)"
            << 100000000000 + i << R"(","inputLevelsMul":[[)" << a << ',' << a * 1.3 << ',' << a * 1.3
            << "],[" << a * 0.9 << ',' << a * 1.1 << ',' << a * 1.1 << "]]}";
    }
    out << "]}}}";
    return out.str();
}

void BM_MeterEvent64Inputs(benchmark::State& state) {
    lumastra::ObsSwitcher switcher("127.0.0.1", 4455, "");
    const std::string text = meterEvent(64);
    for (auto _ : state) {
        switcher.handleMessage(text);
    }
    lumastra::AudioInputInfo info;
    if (!switcher.audioInput("Input 63", info) || !info.active)
        state.SkipWithError("meters were not applied");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MeterEvent64Inputs);

void BM_WaitedCutRoundTrip(benchmark::State& state) {
    lumastra::test::FakeObsServer obs;
    obs.setScenes({"Wide", "Host"}, "Wide");
    lumastra::ObsSwitcher switcher("127.0.0.1", obs.port(), "");
    switcher.start();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!switcher.sceneState().known && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    if (!switcher.isConnected()) {
        state.SkipWithError("no connection to the fake server");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        if (!switcher.cutToScene(++i % 2 ? "Host" : "Wide")) {
            state.SkipWithError(switcher.lastError().c_str());
            break;
        }
    }
    switcher.stop();
}
BENCHMARK(BM_WaitedCutRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
