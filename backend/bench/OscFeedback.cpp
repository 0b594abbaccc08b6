// One feedback cycle of the OSC server with 16 perspectives, 8 state subscribers and 8 meter
// subscribers (real UDP sends on loopback), beside its parts: the director's snapshot alone and
// the state list built from it.

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"
#include "osc/OscServer.h"

#include <Poco/File.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/TemporaryFile.h>

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace lumastra;

struct Studio {
    Studio() {
        Poco::File(folder.path()).createDirectories();
        std::string channels;
        for (int i = 1; i <= 16; ++i) {
            if (i > 1) channels += ",";
            channels += R"({"id": "p)" + std::to_string(i) + R"(", "name": "Speaker )" + std::to_string(i) +
                        R"(", "dhdFaderId": )" + std::to_string(i) + R"(, "targetScene": "Cam )" +
                        std::to_string(i) + R"("})";
        }
        std::ofstream(folder.path() + "/settings.json")
            << R"({"dhd": {"enabled": false, "host": "127.0.0.1"}, "brightsign": {"enabled": false, "ip": "127.0.0.1"},
              "ptzCameras": [], "obsbotCameras": [], "osc": {"enabled": true, "port": 0}, "channels": [)"
            << channels << "]}";
        store = std::make_shared<SettingsStore>(folder.path() + "/settings.json");
        store->load();
        director = std::make_shared<DirectorEngine>(store, std::make_shared<EventBus>(),
                                                    std::make_shared<DhdClient>("127.0.0.1", 1, ""));
        OscServer::Options options;
        options.now = [] { return OscServer::Clock::time_point(std::chrono::hours(1)); };  // nothing expires
        server = std::make_unique<OscServer>(store, director, options);
        for (int i = 0; i < 8; ++i) {
            listeners.emplace_back(Poco::Net::SocketAddress("127.0.0.1", 0));
            listeners.back().setReceiveBufferSize(1 << 22);
        }
        // A port of its own for the server.
        Poco::Net::DatagramSocket probe(Poco::Net::SocketAddress("127.0.0.1", 0));
        const auto port = probe.address().port();
        probe.close();
        store->applyUpdate(R"({"osc": {"enabled": true, "port": )" + std::to_string(port) + "}}");
        server->applySettings();
        for (auto& listener : listeners) {
            const Poco::Net::SocketAddress to = listener.address();
            server->handleMessage({"/subscribe", {}}, to);
            server->handleMessage({"/subscribe/meters", {}}, to);
        }
        server->feedbackCycle();  // the whole lists go out once
    }
    ~Studio() {
        server->shutdown();
        Poco::File(folder.path()).remove(true);
    }
    Poco::TemporaryFile folder;
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<DirectorEngine> director;
    std::unique_ptr<OscServer> server;
    std::vector<Poco::Net::DatagramSocket> listeners;
};

Studio& studio() {
    static Studio s;
    return s;
}

void Snapshot16Perspectives(benchmark::State& state) {
    auto& s = studio();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.director->snapshot());
}
BENCHMARK(Snapshot16Perspectives);

void StateList16Perspectives(benchmark::State& state) {
    const DirectorSnapshot snapshot = studio().director->snapshot();
    for (auto _ : state)
        benchmark::DoNotOptimize(OscServer::stateMessages(snapshot));
}
BENCHMARK(StateList16Perspectives);

// Nothing changes between cycles: the change list is empty, the meters go to all 8.
void FeedbackCycle16Perspectives8And8Subscribers(benchmark::State& state) {
    auto& s = studio();
    for (auto _ : state)
        s.server->feedbackCycle();
}
BENCHMARK(FeedbackCycle16Perspectives8And8Subscribers);

// Every cycle the mode flips, so the state subscribers get three changes each as well.
void FeedbackCycleWithChanges(benchmark::State& state) {
    auto& s = studio();
    bool automatic = false;
    for (auto _ : state) {
        state.PauseTiming();
        s.director->setMode((automatic = !automatic) ? "auto" : "manual");
        state.ResumeTiming();
        s.server->feedbackCycle();
    }
}
BENCHMARK(FeedbackCycleWithChanges);

}  // namespace
