#pragma once

// A director engine wired to real peers for deterministic tests: a settings store on a temporary
// folder, an event bus, a console link fed through its test injection (never connected), a fake
// video mixer and a clock that only moves when the test moves it. Steps run without threads.

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/EventBus.h"
#include "core/SettingsStore.h"
#include "devices/DhdClient.h"
#include "director/DirectorEngine.h"
#include "fakes/FakeSwitcher.h"
#include "fakes/LogCapture.h"
#include "fakes/TestSupport.h"

namespace lumastra::test {

// The lines of one logger, debug lines included, while it lives.
class EngineLog {
public:
    explicit EngineLog(const std::string& loggerName) : capture_(loggerName) {
        Poco::Logger::get(loggerName).setLevel(Poco::Message::PRIO_DEBUG);
    }

    // Texts of the given priority (0: every priority) that begin with the prefix.
    std::vector<std::string> lines(const std::string& prefix = {}, int priority = 0) const {
        std::vector<std::string> out;
        for (const auto& line : capture_.lines())
            if ((priority == 0 || line.priority == priority) && line.text.rfind(prefix, 0) == 0)
                out.push_back(line.text);
        return out;
    }

private:
    LogCapture capture_;
};

struct DirectorHarness {
    using TimePoint = DirectorEngine::TimePoint;

    // settingsJson: a settings document stored before the store loads it ("" for factory settings).
    // The console link always points at loopback and stays disabled.
    explicit DirectorHarness(const std::string& settingsJson = "", DirectorEngine::Options options = {}) {
        writeFile(dir.file("settings.json"), settingsJson.empty() ? std::string("{}") : settingsJson);
        store = std::make_shared<SettingsStore>(dir.file("settings.json"));
        store->load();
        bus = std::make_shared<EventBus>();
        dhd = std::make_shared<DhdClient>("127.0.0.1", 1, "");
        if (!options.now) options.now = [this] { return clock; };
        engine = std::make_unique<DirectorEngine>(store, bus, dhd, std::move(options));
    }

    // Moves the clock on and runs one pass of the run loop.
    void step(std::chrono::milliseconds advance = std::chrono::milliseconds(50)) {
        clock += advance;
        engine->runStep();
    }

    TempDir dir;
    TimePoint clock = TimePoint{} + std::chrono::hours(1000);
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<EventBus> bus;
    std::shared_ptr<DhdClient> dhd;
    std::unique_ptr<DirectorEngine> engine;
};

}  // namespace lumastra::test
