// The device tests through the real router on a loopback listener: PTZ commands read by local UDP
// and TCP listeners (VISCA bytes as sent, OSC through oscdump), BrightSign commands answered by a
// local HTTP player.

#include "api/DeviceTestApi.h"

#include "fakes/ApiTestServer.h"
#include "fakes/FakePlayer.h"
#include "fakes/LogCapture.h"
#include "fakes/OscDump.h"
#include "fakes/PeerListeners.h"
#include "fakes/TestSupport.h"

#include "core/SettingsStore.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lumastra {
namespace {

using namespace std::chrono_literals;
using test::ApiTestServer;
using test::Bytes;
using test::bytesOf;
using test::RawReply;
using Strings = std::vector<std::string>;

std::string port(uint16_t p) {
    return std::to_string(p);
}

// A reply that is not JSON, or whose top level is not an object, throws here and so fails the
// calling test.
Poco::JSON::Object::Ptr parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// A body that a test refuses, and the start of the reason it gives.
struct Refusal {
    std::string body;
    std::string error;
};

// Each body is answered with 200, "ok" false (and "connected" false where the reply has it), a
// reason that begins as expected, and no keys but `keys`.
void expectRefused(const std::function<RawReply(const std::string&)>& post,
                   const std::vector<Refusal>& refusals, const Strings& keys) {
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.body);
        const RawReply reply = post(r.body);
        EXPECT_EQ(reply.status, 200);
        const auto object = parse(reply.body);
        EXPECT_FALSE(object->getValue<bool>("ok"));
        // The fallback false lets one check serve both endpoints: BrightSign refusals have neither
        // "connected" nor "answered", while "ok" must exist, because getValue throws for a missing
        // key.
        EXPECT_FALSE(object->optValue<bool>("connected", false));
        EXPECT_FALSE(object->optValue<bool>("answered", false));
        const std::string error = object->optValue<std::string>("error", "");
        // rfind with position 0 can match at the very start alone, so this is a prefix test. It
        // lets a case such as "port: " leave the rest of the reason open.
        EXPECT_EQ(error.rfind(r.error, 0), 0u) << error;
        // The parsed object keeps its names sorted, so `keys` must be given in alphabetical order
        // whatever order the reply used.
        EXPECT_EQ(object->getNames(), keys) << reply.body;
    }
}

// ---- validUtf8Prefix ----

TEST(ValidUtf8Prefix, KeepsWholeCharactersAndReplacesWhatIsNotUtf8) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string text;
        // Counted in bytes, not characters: the euro sign takes 3 bytes and the character after it
        // 4, so a limit of 6 keeps the euro sign and drops the other whole.
        std::size_t limit;
        std::string expected;
    };
    // Each byte that belongs to no valid character gets its own U+FFFD, so a three-byte overlong
    // form becomes three of them and not one. Valid neighbours stay as they are, and a zero byte
    // counts as a valid character; its row passes the length 8 because the literal would otherwise
    // end at that byte.
    const std::vector<Case> cases = {
        {"plain", 100, "plain"},
        {"plain", 3, "pla"},
        {"", 3, ""},
        {"a\xC3\xA4z", 100, "a\xC3\xA4z"},                    // ä
        {"a\xC3\xA4z", 2, "a"},                               // never half a character
        {"\xE2\x82\xAC\xF0\x9F\x8E\xA4", 6, "\xE2\x82\xAC"},  // € then a 4-byte character cut by the limit
        {"\xF0\x9F\x8E\xA4", 4, "\xF0\x9F\x8E\xA4"},
        {"a\x80z", 100, "a" + r + "z"},            // a lone continuation byte
        {"a\xC3z", 100, "a" + r + "z"},            // a lead byte without its continuation
        {"a\xC3", 100, "a" + r},                   // ... at the very end
        {"\xC0\xAF", 100, r + r},                  // overlong "/"
        {"\xE0\x80\xAF", 100, r + r + r},          // overlong, three bytes
        {"\xED\xA0\x80", 100, r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", 100, r + r + r + r},  // above U+10FFFF
        {"\xFF\xFEok", 100, r + r + "ok"},
        {std::string("nul\0byte", 8), 100, std::string("nul\0byte", 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validUtf8Prefix(c.text, c.limit), c.expected);
    }
}

// ---- PTZ ----

class PtzCommandTest : public ::testing::Test {
protected:
    RawReply post(const std::string& body) { return server_.exchange("POST", "/api/ptz/command", body); }
    // Nothing in the context is filled in: a PTZ command takes its protocol, address and port from
    // the body or from defaults, not from stored settings.
    ApiTestServer server_{ServiceContext{}};
};

// Puts the 8-byte VISCA-over-IP header before the payload: the payload length in the fourth byte
// and sequence number 1 in the last four. The five-byte home command thus starts 01 00 00 05 00 00
// 00 01 and makes a datagram of 13 bytes. The length fills one byte here, so a payload must stay
// below 256 bytes.
Bytes viscaCommand(std::initializer_list<int> payload) {
    Bytes packet = bytesOf({0x01, 0x00, 0x00, static_cast<int>(payload.size()), 0x00, 0x00, 0x00, 0x01});
    for (int b : payload)
        packet.push_back(static_cast<uint8_t>(b));
    return packet;
}

TEST_F(PtzCommandTest, ViscaActionsSendTheirDatagramsFromAFreshClientEachTime) {
    test::UdpRecorder camera;
    camera.setReply(bytesOf({0x90, 0x41, 0xFF}));  // the acknowledgement
    struct Case {
        std::string body;
        Bytes expected;
    };
    // Presets count from 1 in the body and from 0 on the wire: 3 is sent as 02, the text "16" as
    // 0F, and a missing preset means 1, sent as 00. In the home row transport, model and
    // deviceIndex change nothing, and the command still arrives by UDP.
    const std::vector<Case> cases = {
        {R"("action":"preset","preset":3)", viscaCommand({0x81, 0x01, 0x04, 0x3F, 0x02, 0x02, 0xFF})},
        {R"("action":"preset")", viscaCommand({0x81, 0x01, 0x04, 0x3F, 0x02, 0x00, 0xFF})},
        {R"("action":"preset","preset":"16")", viscaCommand({0x81, 0x01, 0x04, 0x3F, 0x02, 0x0F, 0xFF})},
        {R"("action":"home","transport":"tcp","model":"tiny","deviceIndex":4)",
         viscaCommand({0x81, 0x01, 0x06, 0x04, 0xFF})},
    };
    // The recorder keeps the datagrams of earlier rows, so the count runs on through the loop and
    // the newest datagram is the last one.
    std::size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RawReply reply = post(R"({"protocol":"visca","ip":"127.0.0.1","port":)" + port(camera.port()) +
                                    "," + c.body + "}");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"answered":true,"connected":true,"ok":true})");
        const auto got = camera.waitFor(++sent);
        // Must stop the test on a mismatch, because back() on an empty list is undefined.
        ASSERT_EQ(got.size(), sent);
        // Sequence number 1 every time: the request's own client, not the director's.
        EXPECT_EQ(test::hex(got.back().bytes), test::hex(c.expected));
    }
    // A camera that keeps silent, or no camera at all: the command was sent, nothing answered it.
    camera.setReply({});
    const test::ClosedPort closed;
    // UDP has no handshake, so a datagram that could be sent counts as connected even when nobody
    // listens on the port. Just "answered" tells the difference from a camera that replied.
    for (const uint16_t to : {camera.port(), closed.port()}) {
        EXPECT_EQ(post(R"({"protocol":"visca","action":"home","port":)" + port(to) + "}").body,
                  R"({"answered":false,"connected":true,"ok":true})");
    }
    // Of the two sends above one reached the recorder, so the total is five: four from the table
    // and one while it was silent.
    EXPECT_EQ(camera.waitFor(sent + 1).size(), sent + 1);
}

TEST_F(PtzCommandTest, ViscaCheckReportsWhetherTheCameraAnswered) {
    test::UdpRecorder camera;
    camera.setReply(bytesOf({0x90, 0x50, 0x02, 0xFF}));
    // No "ip" is given, and the request still arrives on loopback, so this also pins the default
    // address.
    const std::string body = R"({"protocol":"visca","action":"check","port":)" + port(camera.port()) + "}";
    // Only here did the camera itself reply: every other command is sent and not confirmed.
    EXPECT_EQ(post(body).body, R"({"answered":true,"connected":true,"ok":true})");
    const auto got = camera.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    // A check is an inquiry, not a command: the header begins 01 10 instead of 01 00 and the
    // payload 81 09 instead of 81 01. Length and sequence number sit in the same places as in
    // viscaCommand.
    EXPECT_EQ(
        test::hex(got[0].bytes),
        test::hex(bytesOf({0x01, 0x10, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x81, 0x09, 0x04, 0x00, 0xFF})));

    // Silence makes a check fail altogether, whereas a silent camera still gives "ok" true for a
    // home command, which is done once it is sent.
    camera.setReply({});
    EXPECT_EQ(post(body).body, R"({"answered":false,"connected":false,"ok":false})");
}

// A camera that answers with a VISCA error refused the command: the reply says so with the
// camera's reason, whether the answer came bare or with the VISCA-over-IP header; an
// acknowledgement or a completion is no refusal.
TEST_F(PtzCommandTest, ViscaErrorAnswersAreReportedAsRefusedWithTheirReason) {
    test::UdpRecorder camera;
    struct Case {
        std::string action;
        Bytes answer;
        std::string refused;  // empty: none
    };
    // The byte after 6x selects the text: 02 is a syntax error, 03 a full buffer, 41 not
    // executable, and 7E gets the plain word "error". The second digit of 60, 61 or 62 does not
    // change the text. For a wrapped answer the quoted bytes begin after the 8-byte header, at 90.
    const std::vector<Case> cases = {
        {"preset", bytesOf({0x90, 0x61, 0x41, 0xFF}), "command not executable (90 61 41 FF)"},
        {"home", bytesOf({0x90, 0x60, 0x02, 0xFF}), "syntax error (90 60 02 FF)"},
        {"preset", bytesOf({0x01, 0x11, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x90, 0x62, 0x41, 0xFF}),
         "command not executable (90 62 41 FF)"},
        {"preset", bytesOf({0x90, 0x60, 0x03, 0xFF}), "command buffer full (90 60 03 FF)"},
        {"home", bytesOf({0x90, 0x61, 0x7E, 0xFF}), "error (90 61 7E FF)"},
        {"check", bytesOf({0x90, 0x60, 0x02, 0xFF}), "syntax error (90 60 02 FF)"},
        {"preset", bytesOf({0x90, 0x41, 0xFF}), ""},
        {"home", bytesOf({0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x90, 0x51, 0xFF}), ""},
        {"check", bytesOf({0x90, 0x50, 0x02, 0xFF}), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::hex(c.answer));
        camera.setReply(c.answer);
        const RawReply reply = post(R"({"protocol":"visca","port":)" + port(camera.port()) + R"(,"action":")" +
                                    c.action + R"("})");
        // A refusal adds a key and leaves the other three true, since the camera was reached and
        // did answer. A client has to look at "refused" to learn that the command had no effect.
        EXPECT_EQ(reply.body, c.refused.empty() ? std::string(R"({"answered":true,"connected":true,"ok":true})")
                                                : R"({"answered":true,"connected":true,"ok":true,"refused":")" +
                                                      c.refused + R"("})");
    }
}

TEST_F(PtzCommandTest, ObsbotActionsReachAnOscReceiverAsTheCameraReadsThem) {
    test::OscDump udp(test::OscDump::Transport::Udp);
    struct Case {
        std::string body;  // besides protocol, ip and port
        Strings expected;
    };
    // Presets count from 0 on the wire here too: preset 5 is sent as 4, behind the deviceIndex 2.
    // Without a model a preset goes out as two messages, one for each Tail address, while "tiny"
    // gets one. The models "meet" and "center" share the Tiny addresses for the AI actions, and a
    // missing mode means 1.
    const std::vector<Case> cases = {
        // Only the address given: preset 1 on a Tail Air over UDP.
        {"", {"/OBSBOT/Camera/TailAir/TriggerPreset i 0", "/OBSBOT/Camera/Tail/TriggerPreset i 0"}},
        {R"("action":"preset","preset":5,"model":"tiny","deviceIndex":2)",
         {"/OBSBOT/WebCam/Tiny/TriggerPreset ii 2 4"}},
        {R"("action":"check")", {"/ping"}},
        {R"("action":"reset")", {"/OBSBOT/WebCam/General/ResetGimbal"}},
        {R"("action":"wake")", {"/OBSBOT/WebCam/General/WakeSleep i 1"}},
        {R"("action":"sleep")", {"/OBSBOT/WebCam/General/WakeSleep i 0"}},
        {R"("action":"ai_lock")", {"/OBSBOT/Camera/TailAir/SetAiMode i 1"}},
        {R"("action":"ai_lock","model":"meet")", {"/OBSBOT/WebCam/Tiny/ToggleAILock i 1"}},
        {R"("action":"ai_mode")", {"/OBSBOT/Camera/TailAir/SetAiMode i 1"}},
        {R"("action":"ai_mode","mode":"3","model":"center")", {"/OBSBOT/WebCam/Tiny/SetAiMode i 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Drops the messages of the row before, so that waitFor counts and returns this row's
        // messages alone.
        udp.clear();
        std::string body = R"({"protocol":"obsbot","ip":"127.0.0.1","port":)" + port(udp.port());
        // The comma is added just for a row with keys of its own; in the first row it would leave
        // a trailing comma before the brace.
        if (!c.body.empty()) body += "," + c.body;
        EXPECT_EQ(post(body + "}").body, R"({"answered":false,"connected":true,"ok":true})");
        EXPECT_EQ(udp.waitFor(c.expected.size()), c.expected);
    }
}

TEST_F(PtzCommandTest, ObsbotOverTcpFramesTheMessageAndItsCheckOpensAConnection) {
    test::OscDump tcp(test::OscDump::Transport::Tcp);
    // No protocol is named, so this also pins obsbot as the default. The transport is matched
    // without regard to case, unlike the protocol, where "VISCA" is refused.
    EXPECT_EQ(
        post(R"({"ip":"127.0.0.1","transport":"TCP","action":"wake","port":)" + port(tcp.port()) + "}").body,
        R"({"answered":false,"connected":true,"ok":true})");
    EXPECT_EQ(tcp.waitFor(1), Strings{"/OBSBOT/WebCam/General/WakeSleep i 1"});

    // A raw recorder takes the place of the OSC dump, because the check is expected to send no
    // bytes at all and there would be no message to wait for.
    test::TcpRecorder camera;
    EXPECT_EQ(post(R"({"transport":"tcp","action":"check","port":)" + port(camera.port()) + "}").body,
              R"({"answered":false,"connected":true,"ok":true})");
    const auto got = camera.waitFor(1);
    ASSERT_EQ(got.size(), 1u);
    // Over TCP the opened connection is itself the proof that the camera is there, so no /ping
    // follows as it does over UDP.
    EXPECT_TRUE(got[0].empty()) << test::hex(got[0]);

    const test::ClosedPort closed;
    // A refused TCP connection is noticed, so here "connected" and "ok" are false, where a UDP
    // command to a closed port reports both as true.
    EXPECT_EQ(post(R"({"transport":"tcp","action":"check","port":)" + port(closed.port()) + "}").body,
              R"({"answered":false,"connected":false,"ok":false})");
}

TEST_F(PtzCommandTest, UnknownProtocolsActionsAndEmptyBodiesSendNothing) {
    test::UdpRecorder camera;
    const std::string to = R"("ip":"127.0.0.1","port":)" + port(camera.port());
    // Three bodies hold no JSON object, two name a protocol that does not match, and two ask for
    // an action that belongs to the other protocol: home is VISCA's and reset is OBSBOT's. All are
    // answered alike, without an "error" key.
    for (const std::string& body :
         {std::string(), std::string("[]"), std::string("not json"), R"({"protocol":"VISCA",)" + to + "}",
          R"({"protocol":"osc",)" + to + "}", R"({"protocol":"obsbot","action":"home",)" + to + "}",
          R"({"protocol":"visca","action":"reset",)" + to + "}"}) {
        SCOPED_TRACE(body);
        const RawReply reply = post(body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, R"({"answered":false,"connected":false,"ok":false})");
    }
    // A command sent after them is the first datagram the camera sees: they sent nothing.
    EXPECT_EQ(post(R"({"protocol":"visca","action":"home",)" + to + "}").body,
              R"({"answered":false,"connected":true,"ok":true})");
    const auto got = camera.waitFor(1, 60s);
    ASSERT_FALSE(got.empty());
    // Looks at the front of the list, not the back: a datagram sent by one of the refused bodies
    // would have arrived earlier and stand there.
    EXPECT_EQ(test::hex(got.front().bytes), test::hex(viscaCommand({0x81, 0x01, 0x06, 0x04, 0xFF})));
}

TEST_F(PtzCommandTest, ValuesThatCannotBeUsedRefuseTheTestWithTheirReason) {
    test::UdpRecorder camera;
    test::LogCapture log("AppRequestHandlerFactory");
    const std::string to = R"("port":)" + port(camera.port());
    // The range must be checked before the port is narrowed to 16 bits, where 65536 would become 0
    // and -1 would become 65535. Reasons that end in a colon and a space are prefixes, and the
    // text after them is left open.
    const std::vector<Refusal> refusals = {
        {R"({"protocol":"visca","port":0})", "port 0 is outside 1 to 65535"},
        {R"({"protocol":"visca","port":65536})", "port 65536 is outside 1 to 65535"},
        {R"({"protocol":"obsbot","port":-1})", "port -1 is outside 1 to 65535"},
        {R"({"protocol":"obsbot","port":1e30})", "port 1e+30 is outside 1 to 65535"},
        {R"({"protocol":"visca","port":"x"})", "port: "},
        {R"({"protocol":"visca","port":null})", "port: null is not a value"},
        // Every key is read whatever the protocol.
        {R"({"protocol":"visca","deviceIndex":"abc",)" + to + "}", "deviceIndex: "},
        {R"({"protocol":"visca","preset":1e20,)" + to + "}", "preset: "},
        {R"({"protocol":"visca","preset":true,)" + to + "}", "preset: true or false is not a number"},
        {R"({"protocol":"obsbot","ip":null,)" + to + "}", "ip: null is not a value"},
        {R"({"protocol":"obsbot","ip":["127.0.0.1"],)" + to + "}", "ip: a list or object is not a value"},
        {R"({"protocol":"obsbot","action":"ai_mode","mode":{},)" + to + "}", "mode: "},
    };
    // Unlike a BrightSign refusal, a PTZ refusal keeps "answered" and "connected" beside the
    // reason.
    expectRefused([&](const std::string& body) { return post(body); }, refusals,
                  {"answered", "connected", "error", "ok"});
    // A command sent after them is the first datagram the camera sees: they sent nothing.
    EXPECT_EQ(post(R"({"protocol":"visca","action":"home",)" + to + "}").body,
              R"({"answered":false,"connected":true,"ok":true})");
    const auto got = camera.waitFor(1, 60s);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(test::hex(got.front().bytes), test::hex(viscaCommand({0x81, 0x01, 0x06, 0x04, 0xFF})));
    // One warning per window, however often a test fails.
    EXPECT_EQ(log.countStartingWith("PTZ command failed: "), 1) << log.dump();
    // The first refusal in the table, port 0, is the one that gets logged; the eleven after it add
    // no warning. Moving another case to the front changes the text expected here.
    EXPECT_TRUE(log.contains("PTZ command failed: port 0 is outside 1 to 65535")) << log.dump();
}

// ---- BrightSign ----

class BrightSignCommandTest : public ::testing::Test {
protected:
    // The player settings as stored: enabled, on loopback, at `playerPort`.
    void useSettings(int playerPort) {
        // The file has to exist before the store is built on it and loaded, and the port is known
        // only once the test has chosen one.
        test::writeFile(dir_.file("settings.json"),
                        R"({"dhd": {"enabled": false, "host": "127.0.0.1"},)"
                        R"( "ptzCameras": [], "obsbotCameras": [],)"
                        R"( "brightsign": {"enabled": true, "ip": "127.0.0.1", "port": )" +
                            std::to_string(playerPort) + "}}");
        ServiceContext context;
        context.settingsStore = std::make_shared<SettingsStore>(dir_.file("settings.json"));
        ASSERT_TRUE(context.settingsStore->load());
        // The tests rely on the player being on loopback. With another stored address the helper
        // ends here, before a server is started that would send commands there.
        ASSERT_EQ(context.settingsStore->brightSign().ip, "127.0.0.1");
        server_ = std::make_unique<ApiTestServer>(context);
    }
    RawReply post(const std::string& body) {
        return server_->exchange("POST", "/api/brightsign/command", body);
    }
    // The player's address as the replies quote it in "url", and also the form that an absolute
    // command URL must have to be accepted.
    std::string base() const { return "http://127.0.0.1:" + port(player_.port()); }

    test::TempDir dir_;
    test::FakePlayer player_;
    // Null until useSettings has run, so each test calls that before post. Declared last and
    // therefore destroyed first: the server is gone before the player it asks and the directory
    // that holds its settings.
    std::unique_ptr<ApiTestServer> server_;
};

TEST_F(BrightSignCommandTest, CommandsGoToThePlayersApiAndItsAnswerComesBack) {
    useSettings(player_.port());
    player_.setReply(200, R"({"applied":["zone1"],"other":1})");
    struct Case {
        std::string body;
        std::string path;  // as the player received it
    };
    // A bare command gets "/api?" put before it, one that starts with "?" gets "/api", and a path
    // is used as it is. No body, an empty object and a missing command all ask for plain "/api".
    const std::vector<Case> cases = {
        {"", "/api"},
        {"{}", "/api"},
        {R"({"command":"play=intro"})", "/api?play=intro"},
        {R"({"command":"?play=intro"})", "/api?play=intro"},
        {R"({"command":"/api?play=outro"})", "/api?play=outro"},
        {R"({"command":")" + base() + R"(/other?x=1"})", "/other?x=1"},  // the player itself, unchanged
    };
    std::size_t received = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const RawReply reply = post(c.body);
        EXPECT_EQ(reply.status, 200);
        // The answer comes back twice: as text in "body", 31 bytes long, and with its "applied"
        // list lifted to the top level. The key "other" is not lifted and appears in the text
        // alone.
        EXPECT_EQ(reply.body,
                  R"({"applied":["zone1"],"body":"{\"applied\":[\"zone1\"],\"other\":1}","bodyBytes":31,)"
                  R"("ok":true,"statusCode":200,"url":")" +
                      base() + c.path + R"("})");
        // The count is checked before back() is used, and it also shows that each command made
        // exactly one request.
        ASSERT_EQ(player_.waitFor(++received).size(), received);
        EXPECT_EQ(player_.requests().back(), c.path);
    }
}

TEST_F(BrightSignCommandTest, TheBodyNamesThePlayerInPlaceOfTheSettings) {
    const test::ClosedPort closed;
    // The settings name a port where nothing listens, so an answer can come only if the port in
    // the body took precedence.
    useSettings(closed.port());
    player_.setReply(200, R"({"targets":{"a":1},"ignored":[],"applied":[]})");
    // A port given as a text of digits counts as that number.
    const RawReply reply =
        post(R"({"ip":"127.0.0.1","port":")" + port(player_.port()) + R"(","command":"x=1"})");
    // "applied", "ignored" and "targets" are lifted to the top level, the empty lists included: an
    // empty list is passed on and not treated as missing.
    EXPECT_EQ(reply.body,
              R"({"applied":[],"body":"{\"targets\":{\"a\":1},\"ignored\":[],\"applied\":[]}",)"
              R"("bodyBytes":45,"ignored":[],"ok":true,"statusCode":200,"targets":{"a":1},"url":")" +
                  base() + R"(/api?x=1"})");
    EXPECT_EQ(player_.requests(), Strings{"/api?x=1"});
}

TEST_F(BrightSignCommandTest, AnAbsoluteUrlNamingAnotherHostIsRefusedAndNothingIsSent) {
    useSettings(player_.port());
    const Strings commands = {"http://192.0.2.7/api?x", "https://example.invalid/",
                              "http://localhost:" + port(player_.port()) + "/api", "http://[::1/"};
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        const RawReply reply = post(R"({"command":")" + command + R"("})");
        // This refusal has status 400, whereas values of a wrong type or range are answered with
        // 200 and "ok" false.
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 400 Bad Request");
        EXPECT_EQ(reply.body, R"({"error":"command URL must point at the BrightSign player","ok":false})");
    }
    EXPECT_TRUE(player_.requests().empty());
}

TEST_F(BrightSignCommandTest, FailedAndUnusualAnswersAreReportedAsTheFetchSawThem) {
    useSettings(player_.port());
    player_.setReply(404, "no such command");
    // For an error status the reply names the status alone; the text that the player sent with it
    // is not passed on.
    EXPECT_EQ(post("").body,
              R"({"error":"HTTP 404","ok":false,"statusCode":404,"url":")" + base() + R"(/api"})");

    // 2xx other than 200: not "ok", yet the fetch itself succeeded.
    player_.setReply(201, "[1,2]");
    // There is no "error" key here, so "ok" false does not imply that a reason is given. The
    // answer is a list and not an object, so nothing is lifted from it.
    EXPECT_EQ(post("").body,
              R"({"body":"[1,2]","bodyBytes":5,"ok":false,"statusCode":201,"url":")" + base() + R"(/api"})");

    // A player that is not there.
    const test::ClosedPort closed;
    const auto refused = parse(post(R"({"port":)" + port(closed.port()) + "}").body);
    EXPECT_FALSE(refused->getValue<bool>("ok"));
    // Status 0 means that no HTTP answer arrived, which sets this failure apart from an error
    // status sent by the player.
    EXPECT_EQ(refused->getValue<int>("statusCode"), 0);
    EXPECT_EQ(refused->getValue<std::string>("error").rfind("request failed: ", 0), 0u)
        << refused->getValue<std::string>("error");
}

TEST_F(BrightSignCommandTest, ALongOrBrokenAnswerIsShownCutAndAsValidUtf8) {
    useSettings(player_.port());
    // Bytes that are no UTF-8 first, then a two-byte character across the cut.
    std::string answer = "bad \xFF\xC3 end ";
    // Fills the answer up to one byte short of the limit. The first byte of the two-byte character
    // then falls just inside and the second just outside, so the whole character has to go.
    answer += std::string(kPlayerAnswerShown - answer.size() - 1, 'x');
    answer += "\xC3\xA4";
    answer += std::string(5000, 'y');
    player_.setReply(200, answer);
    const RawReply reply = post("");
    const auto object = parse(reply.body);  // would throw for text that is not UTF-8
    const std::string shown = object->getValue<std::string>("body");
    // The start takes 15 bytes once repaired: 4 for "bad ", 3 for each of the two replaced bytes
    // and 5 for " end ".
    EXPECT_EQ(shown.substr(0, 15), "bad \xEF\xBF\xBD\xEF\xBF\xBD end ");
    // The limit applies to the player's bytes before the repair, so the text shown may be longer
    // than the limit: two bad bytes grow from 1 to 3 each, which adds 4.
    EXPECT_EQ(shown.size(), kPlayerAnswerShown - 1 + 4);  // cut before the "ä"; each bad byte became 3
    EXPECT_EQ(shown.back(), 'x');
    // Tells the full length as received, neither cut nor repaired, so a client can see that more
    // came than is shown.
    EXPECT_EQ(object->getValue<std::size_t>("bodyBytes"), answer.size());
    EXPECT_TRUE(object->getValue<bool>("ok"));
}

TEST_F(BrightSignCommandTest, ASlowPlayerIsGivenUpAfterTheFetchTimeOut) {
    useSettings(player_.port());
    // Has to come before the request, so that the player is already holding its answer when the
    // fetch arrives.
    player_.hold();
    const auto start = std::chrono::steady_clock::now();
    const RawReply reply = post("");
    // Measured before release(), so that the time covers the request alone and the player cannot
    // answer while the clock runs.
    const auto took = std::chrono::steady_clock::now() - start;
    player_.release();
    const auto object = parse(reply.body);
    EXPECT_FALSE(object->getValue<bool>("ok"));
    EXPECT_EQ(object->getValue<int>("statusCode"), 0);
    EXPECT_EQ(object->getValue<std::string>("error").rfind("request failed: ", 0), 0u)
        << object->getValue<std::string>("error");
    // The 3 s receive time-out ended it, not the player's answer after its hold: no status came.
    EXPECT_GE(took, 2900ms);
}

TEST_F(BrightSignCommandTest, BodyValuesThatCannotBeUsedAreRefusedWithoutAnyRequest) {
    useSettings(player_.port());
    // These values are read more strictly than with bodyInt, which turns true into 1 and replaces
    // null by its default: here both are refused, so a mistyped key cannot quietly send the
    // command to the default port.
    const std::vector<Refusal> refusals = {
        {R"({"port":0})", "port 0 is outside 1 to 65535"},
        {R"({"port":70000})", "port 70000 is outside 1 to 65535"},
        {R"({"port":-9090})", "port -9090 is outside 1 to 65535"},
        {R"({"port":"abc"})", "port: "},
        {R"({"port":null})", "port: null is not a value"},
        {R"({"port":true})", "port: true or false is not a number"},
        {R"({"ip":null})", "ip: null is not a value"},
        {R"({"command":{"play":1}})", "command: a list or object is not a value"},
    };
    expectRefused([&](const std::string& body) { return post(body); }, refusals, {"error", "ok"});
    EXPECT_TRUE(player_.requests().empty());
}

TEST(DeviceTestApi, OnlyPostIsServed) {
    test::FakePlayer player;
    ApiTestServer server{ServiceContext{}};
    for (const std::string path : {"/api/ptz/command", "/api/brightsign/command"}) {
        // HTTP method names are case-sensitive, so "Post" is a different method from "POST" and is
        // turned away like the others.
        for (const std::string method : {"GET", "HEAD", "PUT", "Post"}) {
            SCOPED_TRACE(method + " " + path);
            // The body would be valid for the BrightSign command and names the live player, so a
            // method let through by mistake would show up in its requests.
            const RawReply reply =
                server.exchange(method, path, R"({"ip":"127.0.0.1","port":)" + port(player.port()) + "}");
            EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
            EXPECT_EQ(reply.body, "");
        }
    }
    EXPECT_TRUE(player.requests().empty());
}

}  // namespace
}  // namespace lumastra
