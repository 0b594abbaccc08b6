// The director's PTZ camera clients: rebuilt from the settings, recalled by camera name, and sent
// to their presets when a perspective goes on air. The cameras are recorders on 127.0.0.1.

#include <gtest/gtest.h>

#include "devices/ObsbotOscClient.h"
#include "devices/ViscaPtzClient.h"
#include "fakes/DirectorHarness.h"
#include "fakes/PeerListeners.h"

namespace lumastra {
namespace {

using test::Bytes;
using test::DirectorHarness;
using test::EngineLog;
using test::FakeSwitcher;
using test::TcpRecorder;
using test::UdpRecorder;

constexpr int kWarn = Poco::Message::PRIO_WARNING;

Bytes viscaRecall(uint32_t sequence, uint8_t index) {
    const uint8_t payload[] = {0x81, 0x01, 0x04, 0x3F, 0x02, index, 0xFF};
    return buildViscaPacket(kViscaCommand, sequence, payload, sizeof payload);
}

// A message as it travels over TCP: its length (4 bytes, big-endian), then the message.
Bytes framed(const Bytes& message) {
    const auto n = static_cast<uint32_t>(message.size());
    // Sized once and filled in place: inserting into a 4-byte vector makes GCC 12 at -O2 report
    // reads and writes past it that never happen.
    Bytes out(4 + message.size());
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

std::string port(uint16_t p) {
    return std::to_string(p);
}

// Everything the recorder got before a marker datagram that the test sends now: a datagram that a
// call sent earlier is already in the recorder's queue, so it comes before the marker.
std::vector<Bytes> receivedBefore(UdpRecorder& recorder) {
    const std::size_t before = recorder.received().size();
    Poco::Net::DatagramSocket socket;
    const Bytes marker = {'E', 'N', 'D'};
    socket.sendTo(marker.data(), static_cast<int>(marker.size()),
                  Poco::Net::SocketAddress("127.0.0.1", recorder.port()));
    std::vector<Bytes> out;
    for (std::size_t n = before + 1;; ++n) {
        const auto got = recorder.waitFor(n);
        if (got.size() < n) {
            std::string all;
            for (const auto& d : got)
                all += "[" + test::hex(d.bytes) + "] ";
            ADD_FAILURE() << "the marker datagram did not arrive; received: " << all;
            return out;
        }
        if (got.back().bytes == marker) break;
    }
    for (const auto& d : recorder.received())
        if (d.bytes != marker) out.push_back(d.bytes);
    return out;
}

// A VISCA camera, an OBSBOT camera over TCP and a disabled OBSBOT camera, each on a recorder; the
// host perspective uses the VISCA camera, guest 1 the OBSBOT one, guest 2 the disabled one, guests
// 3 and 4 the VISCA camera with presets 0 and -1.
struct Cameras {
    UdpRecorder visca;
    TcpRecorder desk;
    UdpRecorder off;

    std::string settings(const std::string& extra = "") const {
        return R"({"dhd": {"enabled": false, "host": "127.0.0.1"},
          "ptzCameras": [{"name": "Main", "ip": "127.0.0.1", "port": )" +
               port(visca.port()) + R"(}],
          "obsbotCameras": [
            {"name": "Desk", "ip": "127.0.0.1", "port": )" +
               port(desk.port()) + R"(, "transport": "TCP", "model": "meet", "deviceIndex": 2},
            {"name": "Off", "ip": "127.0.0.1", "port": )" +
               port(off.port()) + R"(, "model": "tiny", "enabled": false}],
          "channels": [
            {"id": "wide", "name": "Wide", "targetScene": "Studio Wide", "targetInput": 4},
            {"id": "ch-1", "name": "Host", "dhdFaderId": 1, "targetCameraId": "cam-1", "targetScene": "Cam Host",
             "ptzCameraId": "Main", "ptzPreset": 5},
            {"id": "ch-2", "name": "Guest 1", "dhdFaderId": 2, "targetScene": "Cam Guest 1",
             "ptzCameraId": "Desk", "ptzPreset": 3},
            {"id": "ch-3", "name": "Guest 2", "dhdFaderId": 3, "targetScene": "Cam Guest 2",
             "ptzCameraId": "Off", "ptzPreset": 1},
            {"id": "ch-4", "name": "Guest 3", "dhdFaderId": 4, "targetScene": "Cam Guest 3",
             "ptzCameraId": "Main", "ptzPreset": 0},
            {"id": "ch-5", "name": "Guest 4", "dhdFaderId": 5, "targetScene": "Cam Guest 4",
             "ptzCameraId": "Main", "ptzPreset": -1}]
          )" + extra +
               "}";
    }
};

TEST(PtzPresets, ClientsAreBuiltPerCameraNameAndRecalledByIt) {
    Cameras cams;
    EngineLog log("DirectorEngine");
    DirectorHarness h(cams.settings());
    // The constructor builds the clients; a disabled OBSBOT camera gets none.
    EXPECT_EQ(log.lines("Reloaded "), std::vector<std::string>{"Reloaded 2 PTZ/OBSBOT camera clients"});

    EXPECT_TRUE(h.engine->recallPtzPreset("Main", 300));
    const auto datagrams = cams.visca.waitFor(1);
    ASSERT_EQ(datagrams.size(), 1u);
    EXPECT_EQ(test::hex(datagrams[0].bytes), test::hex(viscaRecall(1, 43)));  // (300 - 1) & 0xFF

    // Model, device index and transport reach the OBSBOT client.
    EXPECT_TRUE(h.engine->recallPtzPreset("Desk", 3));
    const auto connections = cams.desk.waitFor(1);
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(test::hex(connections[0]),
              test::hex(framed(buildObsbotOscMessage("/OBSBOT/WebCam/Tiny/TriggerPreset", 2, 2))));

    // Names compare byte for byte; a disabled or unknown camera has no client.
    for (const std::string name : {"Off", "main", "Main ", ""}) {
        h.clock += std::chrono::seconds(10);  // each refusal's line in a window of its own
        EXPECT_FALSE(h.engine->recallPtzPreset(name, 1)) << name;
        EXPECT_EQ(log.lines("PTZ preset not recalled: ", kWarn).back(),
                  "PTZ preset not recalled: no active camera named " + name);
    }
    EXPECT_EQ(log.lines("PTZ preset not recalled: ", kWarn).size(), 4u);
    EXPECT_TRUE(receivedBefore(cams.off).empty());
}

TEST(PtzPresets, ReloadRebuildsTheClientsFromTheSettings) {
    Cameras cams;
    UdpRecorder moved;
    EngineLog log("DirectorEngine");
    DirectorHarness h(cams.settings());
    // The VISCA camera is renamed and moves to another port; the OBSBOT camera is switched on.
    ASSERT_TRUE(h.store->applyUpdate(R"({"ptzCameras": [{"name": "Main 2", "ip": "127.0.0.1", "port": )" +
                                     port(moved.port()) + R"(}],
        "obsbotCameras": [{"name": "Off", "ip": "127.0.0.1", "port": )" +
                                     port(cams.off.port()) + R"(, "model": "tiny", "enabled": true}]})"));
    // Nothing changes until the reload.
    EXPECT_TRUE(h.engine->recallPtzPreset("Main", 1));
    ASSERT_EQ(cams.visca.waitFor(1).size(), 1u);

    h.engine->reloadPtzClients();
    EXPECT_EQ(log.lines("Reloaded ").back(), "Reloaded 2 PTZ/OBSBOT camera clients");
    EXPECT_FALSE(h.engine->recallPtzPreset("Main", 1));
    EXPECT_FALSE(h.engine->recallPtzPreset("Desk", 1));
    EXPECT_TRUE(h.engine->recallPtzPreset("Main 2", 2));
    EXPECT_TRUE(h.engine->recallPtzPreset("Off", 4));
    // A new client starts its own sequence.
    const auto atMoved = moved.waitFor(1);
    ASSERT_EQ(atMoved.size(), 1u);
    EXPECT_EQ(test::hex(atMoved[0].bytes), test::hex(viscaRecall(1, 1)));
    const auto atOff = cams.off.waitFor(1);
    ASSERT_EQ(atOff.size(), 1u);
    EXPECT_EQ(test::hex(atOff[0].bytes),
              test::hex(buildObsbotOscMessage("/OBSBOT/WebCam/Tiny/TriggerPreset", 3)));
    EXPECT_EQ(receivedBefore(cams.visca).size(), 1u);

    // No cameras at all.
    ASSERT_TRUE(h.store->applyUpdate(R"({"ptzCameras": [], "obsbotCameras": []})"));
    h.engine->reloadPtzClients();
    EXPECT_EQ(log.lines("Reloaded ").back(), "Reloaded 0 PTZ/OBSBOT camera clients");
    EXPECT_FALSE(h.engine->recallPtzPreset("Main 2", 1));
}

TEST(PtzPresets, RecallFailsWhenTheClientCannotSend) {
    // The OBSBOT camera over TCP has nobody listening: its client reports, the recall is false.
    const test::ClosedPort gone;
    const std::string settings = R"({"dhd": {"enabled": false, "host": "127.0.0.1"}, "ptzCameras": [],
        "obsbotCameras": [{"name": "Gone", "ip": "127.0.0.1", "port": )" +
                                 port(gone.port()) + R"(, "transport": "tcp", "model": "tiny"}]})";
    DirectorHarness h(settings);
    EngineLog log("DirectorEngine");
    EXPECT_FALSE(h.engine->recallPtzPreset("Gone", 1));
    EXPECT_TRUE(log.lines("PTZ preset not recalled: ").empty());  // the client had it
}

struct PtzCutFixture : ::testing::Test {
    Cameras cams;
    DirectorHarness h{cams.settings()};
    std::shared_ptr<FakeSwitcher> mixer = std::make_shared<FakeSwitcher>();

    void SetUp() override {
        mixer->setConnected(true, 1);
        mixer->setScenes(true, "Studio Wide", "");
        h.engine->setSwitcher(mixer);
        h.step();  // takes the mixer's shots over
    }
};

TEST_F(PtzCutFixture, TheCameraOfThePerspectiveGoingOnAirGoesToItsPreset) {
    // Found by perspective id.
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    // Already on air: no second recall.
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "manual", "ch-1"));
    EXPECT_EQ(receivedBefore(cams.visca), std::vector<Bytes>{viscaRecall(1, 4)});

    ASSERT_TRUE(h.engine->executeCut("ch-2", 2, "Cam Guest 1", "speaker", "ch-2"));
    const auto desk = cams.desk.waitFor(1);
    ASSERT_EQ(desk.size(), 1u);
    EXPECT_EQ(test::hex(desk[0]),
              test::hex(framed(buildObsbotOscMessage("/OBSBOT/WebCam/Tiny/TriggerPreset", 2, 2))));

    // Found by camera reference (a manual take of a shot with no perspective id).
    ASSERT_TRUE(h.engine->executeCut("cam-1", 1, "Cam Host", "manual", ""));
    EXPECT_EQ(receivedBefore(cams.visca), (std::vector<Bytes>{viscaRecall(1, 4), viscaRecall(2, 4)}));

    // A perspective naming a disabled camera recalls nothing; the wide shot names no camera.
    ASSERT_TRUE(h.engine->executeCut("ch-3", 3, "Cam Guest 2", "speaker", "ch-3"));
    ASSERT_TRUE(h.engine->executeCut("wide", 4, "Studio Wide", "wide", ""));
    EXPECT_TRUE(receivedBefore(cams.off).empty());
    EXPECT_EQ(receivedBefore(cams.visca).size(), 2u);

    // Preset 0 is sent; a negative preset ("no preset") leaves the camera where it is, since
    // index 0 on the wire would be preset 1.
    ASSERT_TRUE(h.engine->executeCut("ch-4", 4, "Cam Guest 3", "speaker", "ch-4"));
    ASSERT_TRUE(h.engine->executeCut("ch-5", 5, "Cam Guest 4", "speaker", "ch-5"));
    EXPECT_EQ(receivedBefore(cams.visca),
              (std::vector<Bytes>{viscaRecall(1, 4), viscaRecall(2, 4), viscaRecall(3, 0)}));
}

TEST_F(PtzCutFixture, AFailedCutMovesNoCamera) {
    mixer->refuseCuts(true, "busy");
    EXPECT_FALSE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    EXPECT_TRUE(receivedBefore(cams.visca).empty());
    mixer->refuseCuts(false);
    ASSERT_TRUE(h.engine->executeCut("ch-1", 1, "Cam Host", "speaker", "ch-1"));
    EXPECT_EQ(receivedBefore(cams.visca), std::vector<Bytes>{viscaRecall(1, 4)});
}

TEST_F(PtzCutFixture, APreviewSendsTheCameraToItsPresetAhead) {
    EngineLog log("DirectorEngine");
    const std::string info = "Recalling PTZ preset ";
    // Each preview in a window of its own: its lines are not held back.
    const auto preview = [&](const std::string& perspective, const std::string& camera, int input,
                             const std::string& scene) {
        h.clock += std::chrono::seconds(10);
        return h.engine->manualPreview(perspective, camera, input, scene);
    };
    // By perspective id; preset 0 is passed on; a negative preset recalls nothing.
    EXPECT_TRUE(preview("ch-1", "", 0, ""));
    EXPECT_EQ(log.lines(info, Poco::Message::PRIO_INFORMATION),
              std::vector<std::string>{"Recalling PTZ preset 5 on camera Main for preview"});
    EXPECT_TRUE(preview("ch-4", "", 0, ""));
    EXPECT_EQ(log.lines(info).back(), "Recalling PTZ preset 0 on camera Main for preview");
    EXPECT_TRUE(preview("ch-5", "", 0, ""));
    EXPECT_EQ(log.lines(info).size(), 2u);
    // By camera reference, without a perspective id.
    EXPECT_TRUE(preview("", "cam-1", 0, ""));
    EXPECT_EQ(log.lines(info).size(), 3u);
    // A perspective id that names no perspective previews the shot as given, with no camera.
    EXPECT_TRUE(preview("nobody", "cam-1", 2, "Cam Host"));
    EXPECT_EQ(receivedBefore(cams.visca),
              (std::vector<Bytes>{viscaRecall(1, 4), viscaRecall(2, 0), viscaRecall(3, 4)}));

    // A camera without a client is warned about; the preview itself happens.
    EXPECT_TRUE(preview("ch-3", "", 0, ""));
    EXPECT_EQ(log.lines("PTZ client not found for id: ", kWarn),
              std::vector<std::string>{"PTZ client not found for id: Off"});
    EXPECT_EQ(h.engine->currentState().previewScene, "Cam Guest 2");
    EXPECT_TRUE(receivedBefore(cams.off).empty());
}

}  // namespace
}  // namespace lumastra
