// One feedback cycle of the OSC server with 16 perspectives, 8 state subscribers and 8 meter
// subscribers (real UDP sends on loopback), beside its parts: the director's snapshot alone and
// the state list built from it. Then the delay from a director cut to the tally change on a
// subscriber's socket, with the server's own feedback thread running (manual time: the delay).

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeSwitcher.h"
#include "osc/OscServer.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timespan.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace lumastra;

struct Studio {
    Studio() {
        Poco::File(folder.path()).createDirectories();
        // The wide shot and 15 speakers.
        std::string channels = R"({"id": "wide", "name": "Wide", "targetScene": "Wide"})";
        for (int i = 2; i <= 16; ++i) {
            channels += ",";
            channels += R"({"id": "p)" + std::to_string(i) + R"(", "name": "Speaker )" + std::to_string(i) +
                        R"(", "dhdFaderId": )" + std::to_string(i) + R"(, "targetScene": "Cam )" +
                        std::to_string(i) + R"("})";
        }
        std::ofstream(folder.path() + "/settings.json")
            << R"({"dhd": {"enabled": false, "host": "127.0.0.1"}, "brightsign": {"enabled": false, "ip": "127.0.0.1"},
              "ptzCameras": [], "obsbotCameras": [], "channels": [)"
            << channels << "]}";
        store = std::make_shared<SettingsStore>(folder.path() + "/settings.json");
        if (!store->load() || store->perspectives().size() != 16)
            throw std::runtime_error("the studio's settings were not taken");
        director = std::make_shared<DirectorEngine>(store, std::make_shared<EventBus>(),
                                                    std::make_shared<DhdClient>("127.0.0.1", 1, ""));
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Wide", "");
        director->setSwitcher(mixer);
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
        if (!store->applyUpdate(R"({"osc": {"enabled": true, "port": )" + std::to_string(port) + "}}"))
            throw std::runtime_error("the OSC settings were refused");
        server->applySettings();
        if (!server->isRunning()) throw std::runtime_error("the OSC server did not start");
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
    std::shared_ptr<test::FakeSwitcher> mixer = std::make_shared<test::FakeSwitcher>();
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

// A subscriber's socket sees "/perspective/<n>/tally" with 1 after a cut to perspective n: the
// time from the cut's return to that datagram's arrival. The feedback thread's 50 ms grid puts the
// expected delay anywhere from 0 to 50 ms.
// GCC 12 at -O2 reports an impossible overlap inside std::string's copy here (its bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
void CutToTallyOnASubscriber(benchmark::State& state) {
    auto& s = studio();
    // One of the eight state subscribers (a ninth would be refused).
    Poco::Net::DatagramSocket& subscriber = s.listeners.front();
    std::vector<char> buffer(65536);
    subscriber.setReceiveTimeout(Poco::Timespan(1, 0));
    // What arrived so far (the levels come every cycle, so there is never a quiet moment to wait for).
    const auto drain = [&] {
        while (subscriber.available() > 0)
            subscriber.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
    };
    drain();
    std::vector<double> delays;
    // Cuts at random moments of the 50 ms grid (right after a datagram every cut would wait a whole cycle).
    std::mt19937 random(7);
    std::uniform_int_distribution<int> offsetUs(0, 49999);
    int n = 1;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(offsetUs(random)));
        drain();
        n = n % 15 + 2;
        const std::string tally = "/perspective/" + std::to_string(n) + "/tally";
        std::string error;
        if (!s.director->manualTake("p" + std::to_string(n), 0, "Cam " + std::to_string(n), &error)) {
            state.SkipWithError(("the cut failed: " + error).c_str());
            break;
        }
        const auto cut = std::chrono::steady_clock::now();
        bool seen = false;
        while (!seen) {
            const int got = subscriber.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
            std::vector<OscMessage> messages;
            parseOscPacket(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<std::size_t>(got),
                           messages);
            for (const auto& m : messages)
                seen = seen || (m.address == tally && m.arguments.at(0).intValue == 1);
        }
        const std::chrono::duration<double> delay = std::chrono::steady_clock::now() - cut;
        state.SetIterationTime(delay.count());
        delays.push_back(delay.count() * 1000.0);
        drain();
    }
    std::sort(delays.begin(), delays.end());
    state.counters["p50_ms"] = delays[delays.size() / 2];
    state.counters["p99_ms"] = delays[std::min(delays.size() - 1, delays.size() * 99 / 100)];
    state.counters["max_ms"] = delays.back();
}
#pragma GCC diagnostic pop
BENCHMARK(CutToTallyOnASubscriber)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
