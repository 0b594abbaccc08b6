#pragma once

// A director engine wired to real peers for deterministic tests: a settings store on a temporary
// folder, an event bus, a console link fed through its test injection (never connected), a fake
// video mixer and a clock that only moves when the test moves it. Steps run without threads.

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <sstream>
#include <stdexcept>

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

// The settings document with every camera and the player on 127.0.0.1: the factory settings name
// devices on 192.168.x.x, and a cut sends the perspective's camera to its preset. Lists and the
// player address that the document gives are kept; missing ones get the factory camera names on
// the discard port of 127.0.0.1.
inline std::string withLoopbackDevices(const std::string& settingsJson) {
    Poco::JSON::Object::Ptr root;
    try {
        root = Poco::JSON::Parser()
                   .parse(settingsJson.empty() ? std::string("{}") : settingsJson)
                   .extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
        return settingsJson;  // a document the test breaks on purpose; checked after loading
    }
    auto camera = [](const std::string& name) {
        Poco::JSON::Object::Ptr c = new Poco::JSON::Object;
        c->set("name", name);
        c->set("ip", "127.0.0.1");
        c->set("port", 9);
        return c;
    };
    if (!root->has("ptzCameras")) {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        list->add(camera("Studio PTZ 1 (Main)"));
        list->add(camera("Studio PTZ 2 (Guests)"));
        root->set("ptzCameras", list);
    }
    if (!root->has("obsbotCameras")) {
        Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
        list->add(camera("OBSBOT Tail Air"));
        root->set("obsbotCameras", list);
    }
    Poco::JSON::Object::Ptr player = root->getObject("brightsign");
    if (!player) {
        player = new Poco::JSON::Object;
        root->set("brightsign", player);
    }
    if (!player->has("ip")) player->set("ip", "127.0.0.1");
    std::ostringstream out;
    root->stringify(out);
    return out.str();
}

// Refuses settings that would let a test talk to a device outside 127.0.0.0/8.
inline void requireLoopbackDevices(const SettingsStore& store) {
    auto check = [](const std::string& address, const std::string& what) {
        if (!address.empty() && address.rfind("127.", 0) != 0)
            throw std::logic_error("test settings put " + what + " on " + address + ", outside 127.0.0.0/8");
    };
    for (const auto& c : store.ptzCameras())
        check(c.ip, "PTZ camera " + c.name);
    for (const auto& c : store.obsbotCameras())
        check(c.ip, "OBSBOT camera " + c.name);
    check(store.brightSign().ip, "the BrightSign player");
}

struct DirectorHarness {
    using TimePoint = DirectorEngine::TimePoint;

    // settingsJson: a settings document stored before the store loads it ("" for factory settings).
    // The console link always points at loopback and stays disabled.
    explicit DirectorHarness(const std::string& settingsJson = "", DirectorEngine::Options options = {}) {
        writeFile(dir.file("settings.json"), withLoopbackDevices(settingsJson));
        store = std::make_shared<SettingsStore>(dir.file("settings.json"),
                                                std::string(DataProtection::kDefaultMachineIdPath),
                                                [this] { return clock; });
        store->load();
        requireLoopbackDevices(*store);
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
