// The control vocabulary against a running server: real UDP on 127.0.0.1, a director with a fake
// mixer behind it.

#include "osc/OscAddressSpace.h"
#include "osc/OscPacketCases.h"
#include "osc/OscStudio.h"

#include "fakes/FileSaves.h"
#include "fakes/PeerListeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace lumastra::test {
namespace {

using namespace std::chrono_literals;

TEST(OscAddressSpaceRules, TriggerRule) {
    struct Case {
        std::vector<OscArgument> arguments;
        bool triggers;
    };
    const Case cases[] = {
        {{}, true},
        {{makeOscInt(1)}, true},
        {{makeOscInt(-1)}, true},
        {{oscTrue()}, true},
        {{makeOscString("0")}, true},
        {{makeOscFloat(std::numeric_limits<float>::quiet_NaN())}, true},
        {{makeOscInt(0)}, false},
        {{makeOscFloat(0.0f)}, false},
        {{makeOscFloat(-0.0f)}, false},
        {{oscFalse()}, false},
        {{makeOscInt(0), makeOscInt(1)}, false},  // only the first argument counts
    };
    for (const auto& c : cases) {
        const OscMessage m{"/go", c.arguments};
        EXPECT_EQ(oscMessageTriggers(m), c.triggers) << describeOsc(m);
    }
}

TEST(OscAddressSpaceRules, IndexParsing) {
    struct Case {
        const char* text;
        bool ok;
        int n;
        const char* rest;
    };
    const Case cases[] = {
        {"1", true, 1, ""},
        {"12/take", true, 12, "take"},
        {"9999/level/db", true, 9999, "level/db"},
        {"3/", true, 3, ""},
        {"0/take", false, 0, ""},
        {"03/take", false, 0, ""},
        {"12345/take", false, 0, ""},
        {"x/take", false, 0, ""},
        {"/take", false, 0, ""},
        {"", false, 0, ""},
        {"1x/take", false, 0, ""},
        {"-1/take", false, 0, ""},
        {"123456789012345678901234567890/take", false, 0, ""},
    };
    for (const auto& c : cases) {
        int n = -7;
        std::string rest = "untouched";
        EXPECT_EQ(parseOscIndex(c.text, n, rest), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(n, c.n) << c.text;
            EXPECT_EQ(rest, c.rest) << c.text;
        }
    }
}

TEST(OscAddressSpace, QueriesAreAnsweredToTheSenderByteForByte) {
    OscStudio studio;
    OscController controller(studio.port());

    controller.send("/info", {makeOscInt(5), makeOscString("ignored")});
    auto got = controller.datagrams(3000ms, [](const auto& d) { return !d.empty(); });
    ASSERT_EQ(got.size(), 1u);
    // A bundle of one message with the time tag 1, built by hand.
    const std::string info = OscBytes().str("/info").str(",ss").str("Quenfeld Lumastra").str("35.1210").bytes;
    EXPECT_EQ(got[0], OscBytes().raw(std::string("#bundle\0", 8)).u64(1).u32(info.size()).raw(info).bytes);

    controller.send("/mode");
    got = controller.datagrams(3000ms, [](const auto& d) { return !d.empty(); });
    ASSERT_EQ(got.size(), 1u);
    const std::string mode = OscBytes().str("/mode").str(",s").str("manual").bytes;
    EXPECT_EQ(got[0], OscBytes().raw(std::string("#bundle\0", 8)).u64(1).u32(mode.size()).raw(mode).bytes);

    controller.send("/record");
    got = controller.datagrams(3000ms, [](const auto& d) { return !d.empty(); });
    ASSERT_EQ(got.size(), 1u);
    const std::string record = OscBytes().str("/record").str(",i").u32(0).bytes;
    EXPECT_EQ(got[0],
              OscBytes().raw(std::string("#bundle\0", 8)).u64(1).u32(record.size()).raw(record).bytes);

    studio.mixer->setRecordState(RecordState{true, true});
    for (const char* query :
         {"/record", "/pacing", "/perspective/2/name", "/perspective/1/tally", "/perspective/3/cued",
          "/perspective/2/speaking", "/perspective/2/level/db", "/ui/show_configuration"})
        controller.send(query);
    EXPECT_EQ(controller.messages(8), (std::vector<std::string>{
                                          "/record i 1",
                                          "/pacing s normal",
                                          "/perspective/2/name s Host",
                                          "/perspective/1/tally i 1",
                                          "/perspective/3/cued i 0",
                                          "/perspective/2/speaking i 0",
                                          "/perspective/2/level/db f -160",
                                          "/ui/show_configuration i 1",
                                      }));
}

TEST(OscAddressSpace, ADatagramGetsOneAnswerPerQueryAddressHoweverOftenItAsks) {
    OscStudio studio;
    OscController controller(studio.port());
    // A full datagram of queries: /info, /mode and a perspective's name, over and over.
    const std::vector<std::string> queries = {encodeOscMessage({"/info", {}}), encodeOscMessage({"/mode", {}}),
                                              encodeOscMessage({"/perspective/2/name", {}})};
    std::vector<std::string> elements;
    std::size_t size = 16;  // the bundle's head
    for (std::size_t i = 0; size + 4 + queries[i % 3].size() <= 65000; ++i) {
        elements.push_back(queries[i % 3]);
        size += 4 + queries[i % 3].size();
    }
    ASSERT_GT(elements.size(), 2000u);
    controller.sendRaw(bundleOf(elements));
    controller.send("/pacing");  // a datagram of its own, answered after the bundle was handled
    const auto got = controller.messages(4, 10000ms);
    EXPECT_EQ(got, (std::vector<std::string>{"/info s Quenfeld Lumastra s 35.1210", "/mode s manual",
                                             "/perspective/2/name s Host", "/pacing s normal"}));
    // The next datagram is answered again.
    controller.sendRaw(bundleOf({queries[0], queries[0]}));
    EXPECT_EQ(controller.messages(1), std::vector<std::string>{"/info s Quenfeld Lumastra s 35.1210"});
    EXPECT_TRUE(controller.datagrams(100ms).empty());
}

// A datagram that changes what it asks about is answered again, in wire order, with the state each
// query saw; an answer equal to the last one sent for its address is not sent again.
TEST(OscAddressSpace, AQueryIsAnsweredAgainWithinADatagramOnlyWhenItsAnswerChanged) {
    OscStudio studio;
    OscController controller(studio.port());
    const auto m = [](const std::string& address, std::vector<OscArgument> arguments = {}) {
        return encodeOscMessage({address, std::move(arguments)});
    };
    std::vector<std::string> fullOfInfo(4061, m("/info"));  // a datagram of 64,992 bytes
    struct Case {
        const char* what;
        std::vector<std::string> elements;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"switched between two queries",
         {m("/mode"), m("/mode", {makeOscString("auto")}), m("/mode")},
         {"/mode s manual", "/mode s auto"}},
        {"switched there and back",
         {m("/mode/auto"), m("/mode"), m("/mode/manual"), m("/mode")},
         {"/mode s auto", "/mode s manual"}},
        {"switched there and back between two queries: the same answer again",
         {m("/mode"), m("/mode/auto"), m("/mode/manual"), m("/mode")},
         {"/mode s manual"}},
        {"asked again without a change",
         {m("/mode"), m("/pacing"), m("/mode"), m("/mode/manual"), m("/pacing"), m("/mode")},
         {"/mode s manual", "/pacing s normal"}},
        {"a UI switch",
         {m("/ui/show_configuration"), m("/ui/show_configuration/toggle"), m("/ui/show_configuration"),
          m("/ui/show_configuration/toggle"), m("/ui/show_configuration")},
         {"/ui/show_configuration i 1", "/ui/show_configuration i 0", "/ui/show_configuration i 1"}},
        {"a full datagram of /info", fullOfInfo, {"/info s Quenfeld Lumastra s 35.1210"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(studio.director->setMode("manual"));
        controller.sendRaw(bundleOf(c.elements));
        controller.send("/pacing");  // a datagram of its own, answered after the bundle was handled
        std::vector<std::string> expected = c.answers;
        expected.push_back("/pacing s normal");
        EXPECT_EQ(controller.messages(expected.size(), 60000ms), expected);  // ends once all came
        EXPECT_TRUE(controller.datagrams(100ms).empty());
    }

    // A datagram that switches back and forth has many answers: they travel together, packed.
    std::vector<std::string> switching;
    std::vector<std::string> expected;
    for (int i = 0; i < 50; ++i) {
        switching.insert(switching.end(), {m("/mode/auto"), m("/mode"), m("/mode/manual"), m("/mode")});
        expected.insert(expected.end(), {"/mode s auto", "/mode s manual"});
    }
    controller.sendRaw(bundleOf(switching));
    const auto got = controller.datagrams(60000ms, [&](const auto& d) {
        return OscController::describeAll(d).size() >= expected.size();
    });
    EXPECT_EQ(OscController::describeAll(got), expected);
    EXPECT_EQ(got.size(), 2u) << "a datagram of 1400 bytes holds 57 of the 24-byte answers";
}

TEST(OscAddressSpace, TriggersActOnlyWithoutArgumentOrWithANonZeroOne) {
    OscStudio studio;
    OscController controller(studio.port());
    struct Case {
        std::vector<OscArgument> arguments;
        const char* mode;  // afterwards
    };
    const Case cases[] = {
        {{}, "auto"},
        {{makeOscInt(1)}, "auto"},
        {{oscTrue()}, "auto"},
        {{makeOscString("whatever")}, "auto"},
        {{makeOscInt(0)}, "manual"},
        {{makeOscFloat(0.0f)}, "manual"},
        {{oscFalse()}, "manual"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(studio.director->setMode("manual"));
        controller.send("/mode/auto", c.arguments);
        controller.send("/mode");  // answered after the first is handled
        EXPECT_EQ(controller.messages(1), std::vector<std::string>{std::string("/mode s ") + c.mode})
            << describeOsc({"/mode/auto", c.arguments});
    }

    // "/go" takes the cued perspective; with 0 it does nothing.
    studio.director->manualPreview("guest", "", 0, "");
    studio.mixer->clearCalls();
    controller.send("/go", {makeOscInt(0)});
    controller.send("/go", {oscFalse()});
    controller.send("/info");
    controller.messages(1);
    EXPECT_TRUE(studio.mixer->calls().empty());
    controller.send("/go");
    EXPECT_TRUE(studio.mixer->waitForCall("cutToScene:Cam Guest", 3000ms));
}

TEST(OscAddressSpace, ModeAndPacingWordsAndTheirTable) {
    OscStudio studio;
    OscController controller(studio.port());
    controller.send("/mode", {makeOscString("AUTO")});
    controller.send("/pacing/fast");
    controller.send("/mode");
    controller.send("/pacing");
    EXPECT_EQ(controller.messages(2), (std::vector<std::string>{"/mode s auto", "/pacing s fast"}));

    controller.send("/pacing", {makeOscString("Relaxed")});
    controller.send("/mode/manual", {makeOscFloat(0.5f)});
    controller.send("/mode");
    controller.send("/pacing");
    EXPECT_EQ(controller.messages(2), (std::vector<std::string>{"/mode s manual", "/pacing s relaxed"}));

    controller.send("/mode", {makeOscInt(1)});
    EXPECT_TRUE(studio.waitForWarning("OSC: /mode takes a string"));
    studio.nextWarningWindow();
    controller.send("/pacing", {oscTrue()});
    EXPECT_TRUE(studio.waitForWarning("OSC: /pacing takes a string"));
    controller.send("/mode", {makeOscString("auto ")});  // refused by the director
    controller.send("/mode");
    EXPECT_EQ(controller.messages(1), std::vector<std::string>{"/mode s manual"});
}

// A mixer whose recording answer waits until the test lets it go, and whose cuts take a while.
class SlowMixer : public FakeSwitcher {
public:
    bool setRecording(bool on) override {
        {
            std::unique_lock lock(gateMutex_);
            ++waiting;
            gateChanged_.wait(lock, [this] { return open_; });
        }
        return FakeSwitcher::setRecording(on);
    }
    bool cutToScene(const std::string& scene) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(cutDelayMs.load()));
        return FakeSwitcher::cutToScene(scene);
    }
    void open() {
        std::lock_guard lock(gateMutex_);
        open_ = true;
        gateChanged_.notify_all();
    }
    std::atomic<int> cutDelayMs{0};
    std::atomic<int> waiting{0};  // recording calls that reached the gate

private:
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool open_ = false;
};

TEST(OscAddressSpace, RecordingCommandsQueueForTheirOwnThreadUpToEight) {
    auto mixer = std::make_shared<SlowMixer>();
    mixer->acceptRecording(true);
    OscStudio studio(OscStudio::studioSettings(), mixer);
    OscController controller(studio.port());

    controller.send("/record", {makeOscString("1")});
    EXPECT_TRUE(studio.waitForWarning("OSC: /record takes 1 or 0"));
    EXPECT_TRUE(studio.mixer->calls().empty());

    // The first is taken at once and waits in the mixer; eight wait in the queue; the tenth is refused.
    controller.send("/record/start");
    ASSERT_TRUE(waitUntil([&] { return mixer->waiting == 1; }));
    studio.nextWarningWindow();
    const std::vector<OscMessage> queued{
        {"/record", {makeOscInt(0)}},       {"/record", {makeOscInt(7)}},  {"/record", {oscFalse()}},
        {"/record", {makeOscFloat(0.5f)}},  {"/record/stop", {}},          {"/record/toggle", {}},
        {"/record/start", {makeOscInt(0)}},  // does not trigger
        {"/record", {oscTrue()}},           {"/record", {makeOscInt(-1)}}, {"/record/stop", {}}};
    for (const auto& m : queued)
        controller.send(m);
    EXPECT_TRUE(studio.waitForWarning("OSC: /record ignored -- 8 recording commands are waiting already"));
    controller.send("/record");  // the receive thread never waits for the mixer
    EXPECT_EQ(controller.messages(1), std::vector<std::string>{"/record i 0"});

    mixer->open();
    ASSERT_TRUE(waitUntil([&] { return mixer->calls().size() == 9; })) << mixer->calls().size();
    // In arrival order; the toggle reads the state when it runs (stopped then, so it starts).
    EXPECT_EQ(mixer->calls(),
              (std::vector<std::string>{"setRecording:1", "setRecording:0", "setRecording:1",
                                        "setRecording:0", "setRecording:1", "setRecording:0",
                                        "setRecording:1", "setRecording:1", "setRecording:1"}));
}

TEST(OscAddressSpace, TheUiSwitch) {
    OscStudio studio;
    OscController controller(studio.port());
    const auto value = [&] { return studio.h.store->uiSwitches().show_configuration; };
    ASSERT_TRUE(value());

    struct Case {
        const char* address;
        std::vector<OscArgument> arguments;
        bool after;
    };
    const Case cases[] = {
        {"/ui/show_configuration", {makeOscInt(0)}, false},
        {"/ui/show_configuration", {oscTrue()}, true},
        {"/ui/show_configuration", {makeOscFloat(0.0f)}, false},
        {"/ui/show_configuration", {makeOscInt(1)}, true},
        {"/ui/show_configuration/toggle", {}, false},
        {"/ui/show_configuration/on", {makeOscInt(0)}, false},  // does not trigger
        {"/ui/show_configuration/on", {}, true},
        {"/ui/show_configuration/off", {makeOscString("x")}, false},
    };
    for (const auto& c : cases) {
        controller.send(c.address, c.arguments);
        controller.send("/ui/show_configuration");
        EXPECT_EQ(controller.messages(1),
                  std::vector<std::string>{std::string("/ui/show_configuration i ") + (c.after ? "1" : "0")})
            << describeOsc({c.address, c.arguments});
        EXPECT_EQ(value(), c.after);
    }

    const std::pair<OscMessage, std::string> refusals[] = {
        {{"/ui/show_configuration", {makeOscInt(2)}}, "OSC: /ui/show_configuration takes 1 or 0"},
        {{"/ui/show_configuration", {makeOscString("1")}}, "OSC: /ui/show_configuration takes 1 or 0"},
        {{"/ui/show_configuration/", {}}, "OSC: unknown address /ui/show_configuration/"},
        {{"/ui/showKebabRemote", {}}, "OSC: unknown address /ui/showKebabRemote"},
        {{"/ui/show_configuration/flip", {}}, "OSC: unknown address /ui/show_configuration/flip"},
    };
    for (const auto& [message, warning] : refusals) {
        studio.nextWarningWindow();
        controller.send(message);
        EXPECT_TRUE(studio.waitForWarning(warning)) << studio.log.dump();
    }
    EXPECT_FALSE(value());
}

TEST(OscAddressSpace, PerspectivesByIndex) {
    auto mixer = std::make_shared<SlowMixer>();
    OscStudio studio(OscStudio::studioSettings(), mixer);
    OscController controller(studio.port());

    controller.send("/perspective/3/take");
    EXPECT_TRUE(mixer->waitForCall("cutToScene:Cam Guest", 3000ms));
    controller.send("/perspective/2/preview", {makeOscInt(0)});  // does not trigger
    controller.send("/perspective/2/preview");
    EXPECT_TRUE(mixer->waitForCall("previewSceneWithStudioMode:Cam Host", 3000ms));
    const auto calls = mixer->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "previewSceneWithStudioMode:Cam Host"), 1);

    // A query with an argument is dropped; the reply that follows is the next query's.
    controller.send("/perspective/2/tally", {makeOscInt(1)});
    controller.send("/perspective/3/tally");
    EXPECT_EQ(controller.messages(1), std::vector<std::string>{"/perspective/3/tally i 1"});

    const std::pair<const char*, std::string> refusals[] = {
        {"/perspective/4/take", "OSC: there is no perspective 4"},
        {"/perspective/9999/name", "OSC: there is no perspective 9999"},
        {"/perspective/3", "OSC: unknown address /perspective/3"},
        {"/perspective/3/foo", "OSC: unknown address /perspective/3/foo"},
        {"/perspective/0/take", "OSC: unknown address /perspective/0/take"},
        {"/perspective/03/take", "OSC: unknown address /perspective/03/take"},
        // Never wrapped into a valid index.
        {"/perspective/4294967297/take", "OSC: unknown address /perspective/4294967297/take"},
        {"/perspective/123456789012345678901234567890/take",
         "OSC: unknown address /perspective/123456789012345678901234567890/take"},
        {"/nothing/here", "OSC: unknown address /nothing/here"},
    };
    for (const auto& [address, warning] : refusals) {
        studio.nextWarningWindow();
        controller.send(address);
        EXPECT_TRUE(studio.waitForWarning(warning)) << studio.log.dump();
    }
    // Text from the network is made safe for the log.
    studio.nextWarningWindow();
    controller.send(std::string("/evil\nline"));
    EXPECT_TRUE(studio.waitForWarning("OSC: unknown address /evil\\x0Aline")) << studio.log.dump();
}

TEST(OscAddressSpace, ATakeHoldsTheReceiveThreadAndWhatArrivesMeanwhileIsReadAfterInOrder) {
    auto mixer = std::make_shared<SlowMixer>();
    mixer->cutDelayMs = 400;
    OscStudio studio(OscStudio::studioSettings(), mixer);
    OscController controller(studio.port());
    controller.send("/perspective/2/take");
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        const char* query = i % 2 ? "/mode" : "/perspective/1/name";
        controller.send(query);
        expected.push_back(i % 2 ? "/mode s manual" : "/perspective/1/name s Wide");
    }
    EXPECT_EQ(controller.messages(200, 60000ms), expected);  // ends once all came
    EXPECT_EQ(mixer->program(), "Cam Host");
}

TEST(OscAddressSpace, CameraPresetsSendTheExactViscaBytes) {
    UdpRecorder camera;
    const std::string cameras = R"("ptzCameras": [{"name": "ptz-a", "ip": "127.0.0.1", "port": 9},
    {"name": "ptz-b", "ip": "127.0.0.1", "port": )" +
                                std::to_string(camera.port()) + R"(}],
  "obsbotCameras": [{"name": "bot", "ip": "127.0.0.1", "port": 9, "enabled": false}],)";
    OscStudio studio(OscStudio::studioSettings(cameras));
    studio.director->reloadPtzClients();
    OscController controller(studio.port());

    // Not sent: no number from 1 to 255.
    for (const auto& args : std::vector<std::vector<OscArgument>>{
             {}, {makeOscInt(0)}, {makeOscInt(256)}, {makeOscString("5")}, {makeOscFloat(0.99f)}})
        controller.send("/camera/2/preset", args);
    controller.send("/camera/2/preset", {makeOscFloat(5.9f)});
    const auto got = camera.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    // VISCA over IP: command type 0x0100, payload length 7, sequence 1, then recall preset 5 (index 4).
    EXPECT_EQ(hex(got[0].bytes), hex(bytesOf({0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x81, 0x01,
                                              0x04, 0x3F, 0x02, 0x04, 0xFF})));

    const std::pair<OscMessage, std::string> refusals[] = {
        {{"/camera/4/preset", {makeOscInt(5)}}, "OSC: there is no camera 4"},
        {{"/camera/99/zoom", {makeOscInt(5)}}, "OSC: unknown address /camera/99/zoom"},
        {{"/camera/00/preset", {makeOscInt(5)}}, "OSC: unknown address /camera/00/preset"},
    };
    for (const auto& [message, warning] : refusals) {
        studio.nextWarningWindow();
        controller.send(message);
        EXPECT_TRUE(studio.waitForWarning(warning)) << studio.log.dump();
    }
    // The third camera is the disabled OBSBOT one: the director refuses it with its own warning.
    LogCapture director("DirectorEngine");
    controller.send("/camera/3/preset", {makeOscInt(5)});
    EXPECT_TRUE(waitUntil([&] {
        return director.contains("PTZ preset not recalled: no active camera named bot");
    })) << director.dump();
    EXPECT_EQ(camera.received().size(), 1u);
}

TEST(OscAddressSpace, AHandlerThatThrowsEndsItsDatagramOnly) {
    // A settings store whose file cannot be written makes the UI switch fail inside the store,
    // which reports it itself; a director exception is simulated by a mixer that throws.
    struct ThrowingMixer : FakeSwitcher {
        bool cutToScene(const std::string&) override { throw std::runtime_error("mixer exploded"); }
    };
    auto mixer = std::make_shared<ThrowingMixer>();
    OscStudio studio(OscStudio::studioSettings(), mixer);
    OscController controller(studio.port());
    const std::string first = encodeOscMessage({"/mode/auto", {}});
    const std::string second = encodeOscMessage({"/perspective/2/take", {}});
    const std::string third = encodeOscMessage({"/pacing/fast", {}});
    controller.sendRaw(bundleOf({first, second, third}));
    EXPECT_TRUE(studio.waitForWarning("OSC: receive failed: mixer exploded")) << studio.log.dump();
    controller.send("/mode");
    controller.send("/pacing");
    EXPECT_EQ(controller.messages(2), (std::vector<std::string>{"/mode s auto", "/pacing s normal"}));
}

TEST(OscAddressSpace, AFloodOfBadMessagesGivesOneWarningPer10Seconds) {
    OscStudio studio;
    OscController controller(studio.port());
    std::vector<std::string> bad;
    for (int i = 0; i < 100; ++i)
        bad.push_back(encodeOscMessage({"/bad/" + std::to_string(i), {}}));
    for (int i = 0; i < 100; ++i)
        controller.sendRaw(bundleOf(bad));  // 10,000 messages
    controller.send("/info");
    // The reply comes after all of them were handled (one receive thread, in order).
    ASSERT_EQ(controller.messages(1, 10000ms).size(), 1u);
    EXPECT_EQ(studio.log.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"OSC: unknown address /bad/0"});
    studio.nextWarningWindow();
    controller.send("/bad/again");
    ASSERT_TRUE(studio.waitForWarning("OSC: unknown address /bad/again"));
    EXPECT_EQ(studio.log.texts(Poco::Message::PRIO_WARNING).back(),
              "OSC: unknown address /bad/again (9999 more since the last report)");
}

// The largest datagram of changes a controller (or a forged sender) can send: mode, pacing and
// the UI switch back and forth, about 2,200 messages in 65,000 bytes.
struct ChangeFlood {
    std::string datagram;
    std::string lastMode;
    std::string lastPacing;
    bool showConfiguration = true;  // after the toggles, from the factory setting on
    std::size_t messages = 0;

    ChangeFlood() {
        const OscMessage round[] = {
            {"/mode", {makeOscString("auto")}},
            {"/pacing", {makeOscString("fast")}},
            {"/ui/show_configuration/toggle", {}},
            {"/mode", {makeOscString("manual")}},
            {"/pacing", {makeOscString("relaxed")}},
            {"/ui/show_configuration/toggle", {}},
        };
        std::vector<std::string> elements;
        std::size_t size = 16;
        for (std::size_t i = 0;; ++i) {
            const OscMessage& m = round[i % std::size(round)];
            std::string element = encodeOscMessage(m);
            if (size + 4 + element.size() > 65000) break;
            size += 4 + element.size();
            elements.push_back(std::move(element));
            if (m.address == "/mode") lastMode = m.arguments[0].text;
            if (m.address == "/pacing") lastPacing = m.arguments[0].text;
            if (m.address == "/ui/show_configuration/toggle") showConfiguration = !showConfiguration;
        }
        messages = elements.size();
        datagram = bundleOf(elements);
    }
};

// One datagram of thousands of changes: each takes effect, the settings file is written once at
// once and once more at the end of the save window (with the last state), and each kind of line
// is written once.
TEST(OscAddressSpace, AFloodOfChangesWritesTheSettingsOnceAWindowAndOneLineOfEachKind) {
    OscStudio studio;
    EngineLog director("DirectorEngine");
    EngineLog store("SettingsStore");
    test::FileSaves saves(studio.h.dir.file("settings.json"));
    OscController controller(studio.port());
    const ChangeFlood flood;
    ASSERT_GT(flood.messages, 2000u);

    controller.sendRaw(flood.datagram);
    controller.send("/mode");  // answered once the flood was handled
    EXPECT_EQ(controller.messages(1, 60000ms), std::vector<std::string>{"/mode s " + flood.lastMode});
    EXPECT_EQ(saves.count(), 1) << "the first change is written at once, the rest wait for the window";
    EXPECT_EQ(studio.h.engine->currentState().pacing, flood.lastPacing);
    EXPECT_EQ(studio.h.store->uiSwitches().show_configuration, flood.showConfiguration);
    EXPECT_EQ(director.lines("Director mode set to: "),
              std::vector<std::string>{"Director mode set to: auto"});
    EXPECT_EQ(director.lines("Director pacing set to: "),
              std::vector<std::string>{"Director pacing set to: fast"});
    EXPECT_EQ(store.lines("ui switches: ").size(), 1u);

    // Once the window is over the last state is written, without any further datagram.
    studio.skewMs += std::chrono::milliseconds(OscServer::kSaveWindow).count();
    EXPECT_TRUE(waitUntil([&] { return saves.count() == 2; }, 30000ms)) << saves.count();
    SettingsStore reread(studio.h.dir.file("settings.json"));
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.director().mode, flood.lastMode);
    EXPECT_EQ(reread.director().pacing, flood.lastPacing);
    EXPECT_EQ(reread.uiSwitches().show_configuration, flood.showConfiguration);

    // Nothing is left to write: a later datagram writes nothing.
    studio.skewMs += 10000;
    controller.send("/mode");
    ASSERT_EQ(controller.messages(1).size(), 1u);
    controller.send("/pacing");
    ASSERT_EQ(controller.messages(1).size(), 1u);
    EXPECT_EQ(saves.count(), 2);
}

// A change still waiting for its window is written when the server stops.
TEST(OscAddressSpace, AChangeWaitingForItsWindowIsWrittenAtStop) {
    OscStudio studio;
    test::FileSaves saves(studio.h.dir.file("settings.json"));
    OscController controller(studio.port());
    const ChangeFlood flood;
    controller.sendRaw(flood.datagram);
    controller.send("/mode");
    ASSERT_EQ(controller.messages(1, 60000ms).size(), 1u);
    EXPECT_EQ(saves.count(), 1);
    studio.server->shutdown();
    EXPECT_EQ(saves.count(), 2);
    SettingsStore reread(studio.h.dir.file("settings.json"));
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.director().mode, flood.lastMode);
    EXPECT_EQ(reread.director().pacing, flood.lastPacing);
    EXPECT_EQ(reread.uiSwitches().show_configuration, flood.showConfiguration);
}

// Setting what is in force already changes nothing and writes nothing, however often.
TEST(OscAddressSpace, AChangeThatChangesNothingWritesNothing) {
    OscStudio studio;  // manual, normal, the switch on
    // The stored shot times are not the normal profile's until the profile is set once.
    ASSERT_TRUE(studio.h.engine->setPacing("normal"));
    test::FileSaves saves(studio.h.dir.file("settings.json"));
    OscController controller(studio.port());
    std::vector<std::string> same;
    for (int i = 0; i < 500; ++i) {  // 2,000 messages in 54,000 bytes
        same.push_back(encodeOscMessage({"/mode", {makeOscString("manual")}}));
        same.push_back(encodeOscMessage({"/mode/manual", {}}));
        same.push_back(encodeOscMessage({"/pacing/normal", {}}));
        same.push_back(encodeOscMessage({"/ui/show_configuration/on", {}}));
    }
    controller.sendRaw(bundleOf(same));
    controller.send("/mode");
    EXPECT_EQ(controller.messages(1, 60000ms), std::vector<std::string>{"/mode s manual"});
    studio.server->shutdown();
    EXPECT_EQ(saves.count(), 0);
}

// A mixer whose cut takes 100 ms of the server's clock.
class ClockMixer : public FakeSwitcher {
public:
    bool cutToScene(const std::string& scene) override {
        if (skewMs) *skewMs += 100;
        return FakeSwitcher::cutToScene(scene);
    }
    std::atomic<int64_t>* skewMs = nullptr;
};

// A datagram starts no message once it has held the receive thread for its budget: the rest of
// it is dropped with a warning, and the next datagram is handled as usual.
TEST(OscAddressSpace, ADatagramStartsNoMessageOnceItsTimeIsUsedUp) {
    auto mixer = std::make_shared<ClockMixer>();
    OscStudio studio(OscStudio::studioSettings(), mixer);
    mixer->skewMs = &studio.skewMs;
    OscController controller(studio.port());
    std::vector<std::string> takes{encodeOscMessage({"/perspective/2/preview", {}})};
    for (int i = 0; i < 20; ++i)
        takes.push_back(encodeOscMessage({"/go", {}}));  // back and forth: each one cuts
    controller.sendRaw(bundleOf(takes));
    controller.send("/mode");
    ASSERT_EQ(controller.messages(1, 60000ms).size(), 1u);
    const auto calls = mixer->calls();
    const auto cuts = std::count_if(calls.begin(), calls.end(),
                                    [](const std::string& c) { return c.rfind("cutToScene:", 0) == 0; });
    ASSERT_EQ(OscServer::kDatagramBudget, 500ms);
    EXPECT_EQ(cuts, 5) << "takes at 0, 100, 200, 300 and 400 ms; none from 500 ms on";
    EXPECT_EQ(studio.log.texts(Poco::Message::PRIO_WARNING),
              std::vector<std::string>{"OSC: datagram from " + controller.address() +
                                       " cut short after 500 ms: 15 of its 21 messages dropped"});
}

}  // namespace
}  // namespace lumastra::test
