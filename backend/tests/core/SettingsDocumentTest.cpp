/*
 * Checks that settings survive the way from records to JSON text and back, and that bad input is
 * refused or replaced by known values. A table of documents drives most of it: one document is
 * read leniently, as for a stored file, and strictly, as for an update, from the same starting
 * settings, and the two results are compared with the expected records, messages and refusal.
 * Separate tests cover the written layout, the round trip and the protection of the two secrets,
 * for which a temporary folder holds the key material and two machine ids. The last tests call the
 * small parsing helpers directly.
 */
#include "core/SettingsDocument.h"

#include "fakes/TestSupport.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace lumastra {
namespace {

using test::TempDir;
using test::writeFile;
using Mode = SettingsReading::Mode;

// A JSON text in one canonical form (keys sorted, no blanks), so that documents compare as JSON.
std::string canonical(const std::string& json) {
    // Poco keeps the members of a parsed object in key order by default, so parsing and condensing
    // is enough to make two texts comparable. A text that does not parse throws, which fails the
    // calling test.
    Poco::JSON::Parser parser;
    std::ostringstream out;
    Poco::JSON::Stringifier::condense(parser.parse(json), out);
    return out.str();
}

// The extraction throws if the root is not an object, so a document with the wrong root fails the
// test here. The returned pointer shares ownership of the object, which therefore outlives the
// local parser.
Poco::JSON::Object::Ptr parseObject(const std::string& json) {
    Poco::JSON::Parser parser;
    return parser.parse(json).extract<Poco::JSON::Object::Ptr>();
}

// Drops the priorities and keeps the order, so comparing the result with an expected list checks
// the number, the sequence and the exact wording of the messages in one step.
std::vector<std::string> texts(const std::vector<SettingsMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.text);
    return out;
}

// Gives each test its own folder and its own protection object, so that nothing sealed or written
// in one test can reach another.
class SettingsDocumentTest : public ::testing::Test {
protected:
    // This body runs after the members are built, so the machine id file appears after the
    // construction of secrets but before any test body uses it. The second id stands for another
    // computer and is used by the test that moves a document there.
    SettingsDocumentTest() {
        writeFile(dir.file("machine-id"), "0123456789abcdef0123456789abcdef\n");
        writeFile(dir.file("other-machine-id"), "fedcba9876543210fedcba9876543210\n");
    }

    // Without a third argument the reading starts from the factory settings. A test passes its own
    // when it must tell a held value from a factory default.
    SettingsReading read(const std::string& text, Mode mode,
                         const Settings& current = factorySettings()) const {
        return readSettingsDocument(text, current, mode, secrets);
    }

    // Must stay declared before secrets, whose initialiser asks it for the folder and the machine
    // id path. Members are built in declaration order and destroyed in reverse, so the folder also
    // outlives the protection object.
    TempDir dir;
    DataProtection secrets{dir.path(), dir.file("machine-id")};
};

// ---- Writer ---------------------------------------------------------------------------------------------

TEST_F(SettingsDocumentTest, WriterGivesTheWholeDocumentSortedAndIndented) {
    // The factory settings are the base, so changing a factory value means changing the expected
    // text below as well.
    Settings s = factorySettings();
    s.channels[1].targetCameraId.clear();  // written as the perspective's id
    auto doc = writeSettingsDocument(s, secrets);
    EXPECT_TRUE(doc.messages.empty());

    // Spliced into the four commands below by closing and reopening the raw string. The raw
    // strings need the J delimiter because names such as "Host (Moderator)" contain a closing
    // parenthesis followed by a quote, which would end a plain raw string.
    const std::string graphics = "overlay=https://graphics.studio.local";
    const std::string expected = R"J({
      "brightsign": {"enabled": false, "executeAtPreview": false, "ip": "192.168.1.50", "port": 9090},
      "channels": [
        {"brightsignCommand": "", "dhdFaderId": 0, "dhdSourceId": 0, "enabled": true, "id": "wide",
         "name": "Studio Wide", "obsAudioSource": "", "priority": 5, "ptzCameraId": "", "ptzPreset": 1,
         "targetCameraId": "cam-wide", "targetInput": 4, "targetScene": "Studio Wide"},
        {"brightsignCommand": ")J" +
                                 graphics + R"J(/host", "dhdFaderId": 1, "dhdSourceId": 0, "enabled": true,
         "id": "ch-1", "name": "Host (Moderator)", "obsAudioSource": "", "priority": 10,
         "ptzCameraId": "Studio PTZ 1 (Main)", "ptzPreset": 1, "targetCameraId": "ch-1", "targetInput": 1,
         "targetScene": "Cam Host"},
        {"brightsignCommand": ")J" +
                                 graphics + R"J(/cohost", "dhdFaderId": 2, "dhdSourceId": 0, "enabled": true,
         "id": "ch-2", "name": "Co-Host", "obsAudioSource": "", "priority": 8,
         "ptzCameraId": "Studio PTZ 1 (Main)", "ptzPreset": 2, "targetCameraId": "cam-2", "targetInput": 2,
         "targetScene": "Cam CoHost"},
        {"brightsignCommand": ")J" +
                                 graphics + R"J(/guest1", "dhdFaderId": 3, "dhdSourceId": 0, "enabled": true,
         "id": "ch-3", "name": "Guest 1", "obsAudioSource": "", "priority": 6,
         "ptzCameraId": "Studio PTZ 2 (Guests)", "ptzPreset": 1, "targetCameraId": "cam-3", "targetInput": 3,
         "targetScene": "Cam Guest 1"},
        {"brightsignCommand": ")J" +
                                 graphics + R"J(/guest2", "dhdFaderId": 4, "dhdSourceId": 0, "enabled": true,
         "id": "ch-4", "name": "Guest 2", "obsAudioSource": "", "priority": 5,
         "ptzCameraId": "Studio PTZ 2 (Guests)", "ptzPreset": 2, "targetCameraId": "cam-4", "targetInput": 4,
         "targetScene": "Cam Guest 2"}
      ],
      "dhd": {"enabled": true, "host": "192.168.2.100", "port": 80, "token": "", "useFaderStates": true},
      "director": {"attackMs": 80, "crossGateRejectionDb": 8, "discussionHoldMs": 1200,
        "gateCloseThresholdDb": -40, "gateOpenThresholdDb": -34, "maxShotDurationMs": 25000,
        "minShotDurationMs": 3000, "mode": "auto", "musicCameraId": "cam-wide", "pacing": "normal",
        "pgmStreamUrl": "obs", "pvwStreamUrl": "obs", "releaseMs": 300, "silenceHoldMs": 2500,
        "wideCameraId": "cam-wide", "wideInput": 4, "widePerspectiveId": "wide", "wideScene": "Studio Wide"},
      "httpPort": 9161,
      "obsbotCameras": [{"deviceIndex": 0, "enabled": true, "ip": "192.168.1.160", "model": "tail_air",
                         "name": "OBSBOT Tail Air", "port": 57110, "transport": "udp"}],
      "osc": {"enabled": false, "port": 9161, "targets": []},
      "ptzCameras": [{"ip": "192.168.1.210", "name": "Studio PTZ 1 (Main)", "port": 52381},
                     {"ip": "192.168.1.211", "name": "Studio PTZ 2 (Guests)", "port": 52381}],
      "remote": {"allow": []},
      "switcher": {"activeType": "obs", "obsHost": "127.0.0.1", "obsPassword": "", "obsPort": 4455},
      "ui": {"showKebabRemote": false, "show_configuration": true},
      "uiLocale": ""
    })J";
    // Both sides go through the same canonical form, so the line breaks and blanks of the expected
    // text do not matter here. This comparison covers names and values, and the checks after it
    // cover the layout.
    EXPECT_EQ(canonical(doc.text), canonical(expected));

    // The layout itself: sorted keys, two spaces per level, ": ", doubles in their shortest form,
    // and no line break after the closing brace.
    EXPECT_EQ(doc.text.rfind("{\n  \"brightsign\": {\n    \"enabled\": false,\n", 0), 0u)
        << doc.text.substr(0, 80);
    // The comma directly after the number is part of the check: -34.0 would not match.
    EXPECT_NE(doc.text.find("\n    \"gateOpenThresholdDb\": -34,\n"), std::string::npos);
    EXPECT_EQ(doc.text.back(), '}');
    // The last member in key order must be followed by one line break and the closing brace, with
    // no comma between them.
    EXPECT_NE(doc.text.find("\n  \"uiLocale\": \"\"\n}"), std::string::npos);
}

// ---- Readings: one document, both readings ---------------------------------------------------------------

struct ReadingCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    std::string document;
    // Runs after each reading that applies, so it may test only what the two readings agree on. If
    // one of them refuses the document, it sees just the other's result.
    std::function<void(const Settings&)> check;  // for both readings, when the reading applies
    // Compared as a whole list, so an empty list demands that the lenient reading says nothing.
    std::vector<std::string> lenientMessages;    // empty refusal: lenient applies
    // The exact refusal text. When it is set, the strict messages and strictOnly of the case are
    // not looked at.
    std::string strictRefusal;                   // empty: strict applies
    // This and the members after it have defaults, so a row may stop early. Rows fill members by
    // position, so a later one needs placeholders such as {} or nullptr for those before it.
    std::vector<std::string> strictMessages = {};
    // Used where the held value must differ from the factory one. With httpPort held at 8080, for
    // instance, a result of 9161 shows that the reading falls back to the fixed default and does
    // not keep what was held.
    std::function<void(Settings&)> prepare = nullptr;  // the settings held before, from the factory ones
    // For members that the two readings treat differently, such as director.mode: the lenient one
    // turns "Auto" into "manual", while the strict one keeps the held "auto".
    std::function<void(const Settings&)> lenientOnly = nullptr;
    std::function<void(const Settings&)> strictOnly = nullptr;
    std::string lenientRefusal = {};
};

// Cases show by name in test output.
void PrintTo(const ReadingCase& c, std::ostream* os) {
    *os << c.name;
}

// Expected from the strict reading when the document's value differs from the held one or cannot
// be read as a switch. A value equal to the held one gives no warning, as the case with 1.0 shows.
const std::string kUiUpdateWarning =
    "Settings: ui.show_configuration is not set by a settings update -- ignored (it is set over OSC, "
    "/ui/show_configuration, or in settings.json while the service is stopped)";

// Each row is one document with its expected outcome, and several rows put a good member beside a
// bad one to show that the lenient reading still takes the good one. The expected messages stand
// in the order in which the reading gives them, which need not be that of the document.
std::vector<ReadingCase> readingCases() {
    return {
        {"ModeIsReadFromTheStoredFileOnly",
         R"({"director": {"mode": "Auto"}})",
         nullptr,
         {},
         "",
         {},
         nullptr,
         [](const Settings& s) { EXPECT_EQ(s.director.mode, "manual"); },
         [](const Settings& s) { EXPECT_EQ(s.director.mode, "auto"); }},
        {"UnknownPacingIsRefusedOrKept",
         R"({"director": {"pacing": "slow", "minShotDurationMs": 4000}})",
         [](const Settings& s) {
             // The lenient reading keeps the held pacing without a message and still takes the
             // valid time beside it. The strict reading refuses the whole document, so neither
             // member would be changed by such an update.
             EXPECT_EQ(s.director.pacing, "normal");
             EXPECT_EQ(s.director.minShotDurationMs, 4000);
         },
         {},
         "Settings refused: pacing \"slow\""},
        {"PacingWordAndTimesComeFromTheirOwnKeys",
         R"({"director": {"pacing": "fast", "minShotDurationMs": 4000}})",
         [](const Settings& s) {
             EXPECT_EQ(s.director.pacing, "fast");
             EXPECT_EQ(s.director.minShotDurationMs, 4000);
             // The pacing word brings no times with it: the silence time is still the factory
             // 2500, and the shot time is the 4000 that the document gives.
             EXPECT_EQ(s.director.silenceHoldMs, 2500);
         },
         {},
         ""},
        {"HttpPortThatIsNoNumberFallsBackTo9161",
         R"({"httpPort": "abc"})",
         [](const Settings& s) { EXPECT_EQ(s.httpPort, 9161); },
         {},
         "",
         {},
         [](Settings& s) { s.httpPort = 8080; }},
        {"HttpPortOutOfRangeIsNeverCutTo16Bits",
         R"({"httpPort": 65536})",
         [](const Settings& s) { EXPECT_EQ(s.httpPort, 9161); },
         {"Stored HTTP port 65536 is outside 1 to 65535 -- using 9161"},
         "Settings refused: HTTP port 65536",
         {},
         [](Settings& s) { s.httpPort = 8080; }},
        {"HttpPortAsTextAndAtTheTop",
         R"({"httpPort": "65535"})",
         [](const Settings& s) { EXPECT_EQ(s.httpPort, 65535); },
         {},
         ""},
        {"DevicePortsOutOfRangeKeepTheirValues",
         R"({"switcher": {"obsPort": 70000, "obsHost": "127.0.0.2"}, "dhd": {"port": -1},
             "brightsign": {"port": -1}})",
         [](const Settings& s) {
             // A port cut to 16 bits would show here: 70000 would become 4464 and -1 would become
             // 65535. The host beside the bad port is still taken.
             EXPECT_EQ(s.switcher.obsPort, 4455);
             EXPECT_EQ(s.switcher.obsHost, "127.0.0.2");
             EXPECT_EQ(s.dhd.port, 80);
             // The range for this port starts at 0, unlike the other ports of the document, so -1
             // is outside it while 0 would be a valid value.
             EXPECT_EQ(s.brightsign.port, 9090);
         },
         {"Stored OBS port 70000 is outside 1 to 65535 -- using 4455",
          "Stored DHD port -1 is outside 1 to 65535 -- using 80",
          "Stored BrightSign port -1 is outside 0 to 65535 -- using 9090"},
         "Settings refused: OBS port 70000"},
        {"BrightSignPortZeroMeansThePlayersDefaultAndIsKept",
         R"({"brightsign": {"port": 0}})",
         [](const Settings& s) { EXPECT_EQ(s.brightsign.port, 0); },
         {},
         ""},
        {"BrightSignPortAbove16BitsIsRefused",
         R"({"brightsign": {"port": 65536}})",
         [](const Settings& s) { EXPECT_EQ(s.brightsign.port, 9090); },
         {"Stored BrightSign port 65536 is outside 0 to 65535 -- using 9090"},
         "Settings refused: BrightSign port 65536"},
        {"OscPortOutOfRange",
         R"({"osc": {"port": 0, "enabled": true}})",
         [](const Settings& s) {
             // The held port is 9000 in this case, so 9161 proves that the fallback is the fixed
             // default. The switch in the same object is still read.
             EXPECT_EQ(s.osc.port, 9161);
             EXPECT_TRUE(s.osc.enabled);
         },
         {"Stored OSC port 0 is outside 1 to 65535 -- using 9161"},
         "Settings refused: OSC port 0",
         {},
         [](Settings& s) { s.osc.port = 9000; }},
        {"CameraPortOutOfRangeTakesTheReadingDefault",
         R"({"ptzCameras": [{"name": "A", "port": 99999999999}], "obsbotCameras": [{"name": "B", "port": 1.5e6}]})",
         [](const Settings& s) {
             // The assertion guards the indexing below it. It leaves just this lambda when it
             // fails, and the calling test goes on to its next step. The size of 1 also shows that
             // a given list replaces the two factory cameras.
             ASSERT_EQ(s.ptzCameras.size(), 1u);
             EXPECT_EQ(s.ptzCameras[0].port, 52381);
             ASSERT_EQ(s.obsbotCameras.size(), 1u);
             // The value 1.5e6 is a number too large for a port, and the message shows it written
             // out as 1500000. The PTZ port is larger than 32 bits can hold and still appears
             // undamaged in its message.
             EXPECT_EQ(s.obsbotCameras[0].port, 57110);
         },
         {"Stored PTZ camera 1 port 99999999999 is outside 1 to 65535 -- using 52381",
          "Stored OBSBOT camera 1 port 1500000 is outside 1 to 65535 -- using 57110"},
         "Settings refused: PTZ camera 1 port 99999999999"},
        {"PerspectiveNumberAsTextIsRefusedOrRead",
         R"({"httpPort": 8081, "channels": [{"id": "a"}, {"id": "b", "ptzPreset": "3"}]})",
         [](const Settings& s) {
             // Two perspectives give three entries, because neither is called "wide" and one with
             // that id is inserted at the front. The document's first element is therefore at
             // index 1, and its second at index 2. The refusal counts the document's elements from
             // 1, before any insertion.
             ASSERT_EQ(s.channels.size(), 3u);
             EXPECT_EQ(s.channels[2].ptzPreset, 3);
             EXPECT_EQ(s.httpPort, 8081);
         },
         {},
         "Settings refused: perspective 2: \"ptzPreset\" is not a whole number"},
        {"PerspectiveNumberChecksInStrictReading",
         R"({"channels": [{"priority": true}, {"targetInput": 3.0}]})",
         [](const Settings& s) {
             ASSERT_EQ(s.channels.size(), 3u);
             // A boolean converts to 1 in the lenient reading. The strict refusal names the 3.0 in
             // the second element and not this one in the first, so a number with a decimal point
             // is what the strict reading rejects here.
             EXPECT_EQ(s.channels[1].priority, 1);
             EXPECT_EQ(s.channels[2].targetInput, 3);
         },
         {},
         "Settings refused: perspective 2: \"targetInput\" is not a whole number"},
        {"PerspectiveNullNumberIsRefused",
         R"({"channels": [{"dhdFaderId": null}]})",
         [](const Settings& s) { EXPECT_EQ(s.channels[1].dhdFaderId, 1); },
         {},
         "Settings refused: perspective 1: \"dhdFaderId\" is not a whole number"},
        {"UnreadableNumberTakesTheReadingDefault",
         R"({"channels": [{"id": "a"}, {"id": "b", "ptzPreset": "x", "targetInput": "y"}]})",
         [](const Settings& s) {
             // Text that is no number gives the default for the element's position: the second
             // element gets preset 2 and input 2. The strict refusal names targetInput although
             // ptzPreset comes first in the text, so the order of the checks does not follow the
             // document.
             EXPECT_EQ(s.channels[2].ptzPreset, 2);
             EXPECT_EQ(s.channels[2].targetInput, 2);
         },
         {},
         "Settings refused: perspective 2: \"targetInput\" is not a whole number"},
        {"ObsAudioSourceMustBeText",
         R"({"channels": [{"obsAudioSource": 5}, {"obsAudioSource": "Mic/Aux"}]})",
         [](const Settings& s) {
             // A number is not turned into text for this member, unlike musicCameraId in a later
             // case, where 12 is read as "12". The lenient reading leaves it empty and says
             // nothing.
             EXPECT_EQ(s.channels[1].obsAudioSource, "");
             EXPECT_EQ(s.channels[2].obsAudioSource, "Mic/Aux");
         },
         {},
         "Settings refused: perspective 1: \"obsAudioSource\" is not a text"},
        {"EmptyChannelListLeavesTheInsertedWidePerspective",
         R"({"channels": []})",
         [](const Settings& s) {
             // An empty list is a valid value that removes the five factory perspectives. The wide
             // one is then inserted, so the list is never left empty by it, and its camera and
             // input come from the director's held wide members.
             ASSERT_EQ(s.channels.size(), 1u);
             EXPECT_EQ(s.channels[0].id, "wide");
             EXPECT_EQ(s.channels[0].name, "Studio Wide");
             EXPECT_EQ(s.channels[0].targetCameraId, "cam-wide");
             EXPECT_EQ(s.channels[0].targetInput, 4);
             // The inserted perspective has no microphone, so it must not count as a source of
             // sound.
             EXPECT_FALSE(s.channels[0].hasAudio());
         },
         {},
         ""},
        {"SkippedElementsAreStillCounted",
         R"({"channels": [5, {}]})",
         [](const Settings& s) {
             // The number 5 is no object and gives no perspective, but it still uses up position
             // 1. The empty object is thus number 2, and its id, name, fader, input, scene and
             // preset are formed from that 2.
             ASSERT_EQ(s.channels.size(), 2u);
             EXPECT_EQ(s.channels[0].id, "wide");
             const Perspective& p = s.channels[1];
             EXPECT_EQ(p.id, "ch-2");
             EXPECT_EQ(p.name, "Mic 2");
             EXPECT_EQ(p.dhdFaderId, 2);
             EXPECT_EQ(p.dhdSourceId, 0);
             EXPECT_EQ(p.targetInput, 2);
             EXPECT_EQ(p.targetScene, "Scene 2");
             EXPECT_EQ(p.ptzPreset, 2);
             // With no camera id given, the perspective's own id is used, here the generated
             // "ch-2".
             EXPECT_EQ(p.targetCameraId, "ch-2");
             EXPECT_EQ(p.priority, 5);
             EXPECT_TRUE(p.enabled);
         },
         {},
         ""},
        {"SourceOrFaderNeverBoth",
         R"({"channels": [{"id": "wide"}, {"dhdSourceId": 0}, {}, {"dhdSourceId": 7, "dhdFaderId": 2},
                          {"dhdFaderId": -3}, {"dhdSourceId": -2, "targetCameraId": ""}]})",
         [](const Settings& s) {
             // One element has the id "wide", so nothing is inserted and the document's element n
             // is at index n - 1.
             ASSERT_EQ(s.channels.size(), 6u);
             // Giving the source, even as 0, switches off the default fader, so this perspective
             // has no audio. The empty element after it gives neither and gets fader 3 from its
             // position.
             EXPECT_EQ(s.channels[1].dhdFaderId, 0);
             EXPECT_FALSE(s.channels[1].hasAudio());
             EXPECT_EQ(s.channels[2].dhdFaderId, 3);
             // When both are given, the source wins and the fader is set to 0.
             EXPECT_EQ(s.channels[3].dhdSourceId, 7);
             EXPECT_EQ(s.channels[3].dhdFaderId, 0);
             // Negative numbers become 0 for fader and source alike. In the last element the
             // negative source still counts as given, so the fader does not take the default 6
             // either.
             EXPECT_EQ(s.channels[4].dhdFaderId, 0);
             EXPECT_EQ(s.channels[5].dhdSourceId, 0);
             EXPECT_EQ(s.channels[5].dhdFaderId, 0);
             EXPECT_EQ(s.channels[5].targetCameraId, "ch-6");
         },
         {},
         ""},
        {"WideFixUpFindsThePerspectiveCalledWide",
         R"({"director": {"widePerspectiveId": "w1", "wideInput": 2, "wideCameraId": "x"},
             "channels": [{"id": "a"}, {"id": "b"}, {"id": "wide", "targetInput": 9, "targetScene": "W",
                           "targetCameraId": "cam-w"}]})",
         [](const Settings& s) {
             // No perspective has the id "w1", so the one with the id "wide" is used, and nothing
             // needs to be inserted.
             ASSERT_EQ(s.channels.size(), 3u);
             EXPECT_EQ(s.director.widePerspectiveId, "wide");
             // The director gets the perspective's id here, not its target camera "cam-w" and not
             // the "x" from the document. Input and scene are copied from the perspective too, so
             // 9 replaces the 2 given for the director.
             EXPECT_EQ(s.director.wideCameraId, "wide");
             EXPECT_EQ(s.director.wideInput, 9);
             EXPECT_EQ(s.director.wideScene, "W");
         },
         {},
         ""},
        {"WideFixUpPrefersTheNamedPerspective",
         R"({"director": {"widePerspectiveId": "b"}, "channels": [{"id": "wide"}, {"id": "b", "targetInput": 7}]})",
         [](const Settings& s) {
             // The id named by the director comes before the id "wide", although the perspective
             // with that id stands first in the list.
             EXPECT_EQ(s.director.widePerspectiveId, "b");
             EXPECT_EQ(s.director.wideCameraId, "b");
             EXPECT_EQ(s.director.wideInput, 7);
         },
         {},
         ""},
        {"InsertedWidePerspectiveTakesTheDirectorsWideMembers",
         R"({"director": {"wideCameraId": "cam-x", "wideInput": 7, "wideScene": "Total"}, "channels": [{"id": "a"}]})",
         [](const Settings& s) {
             ASSERT_EQ(s.channels.size(), 2u);
             EXPECT_EQ(s.channels[0].id, "wide");
             // Two steps follow each other: the inserted perspective first takes camera, input and
             // scene from the director, and then the director's camera id is set to the
             // perspective's id. In the reverse order the "cam-x" given here would be lost.
             EXPECT_EQ(s.channels[0].targetCameraId, "cam-x");
             EXPECT_EQ(s.channels[0].targetInput, 7);
             EXPECT_EQ(s.channels[0].targetScene, "Total");
             EXPECT_EQ(s.channels[1].id, "a");
             EXPECT_EQ(s.director.wideCameraId, "wide");
             EXPECT_EQ(s.director.wideScene, "Total");
         },
         {},
         ""},
        {"CameraNamesAreMadeUniqueAcrossBothLists",
         R"({"ptzCameras": [{"name": "Cam"}, 7, {"name": " cam "}, {}], "obsbotCameras": [{"name": "PTZ 4"}]})",
         [](const Settings& s) {
             // The 7 is skipped but counted, so the empty object is number 4 and is called "PTZ
             // 4".
             ASSERT_EQ(s.ptzCameras.size(), 3u);
             EXPECT_EQ(s.ptzCameras[0].name, "Cam");
             // Names are trimmed and compared without regard to case, so " cam " clashes with
             // "Cam". The later camera gets the suffix and keeps its own spelling.
             EXPECT_EQ(s.ptzCameras[1].name, "cam (2)");
             EXPECT_EQ(s.ptzCameras[2].name, "PTZ 4");
             EXPECT_EQ(s.ptzCameras[2].ip, "192.168.1.203");
             EXPECT_EQ(s.ptzCameras[2].port, 52381);
             ASSERT_EQ(s.obsbotCameras.size(), 1u);
             const ObsbotCameraConfig& o = s.obsbotCameras[0];
             // The PTZ list has first claim on a name, even when that name was generated, as "PTZ
             // 4" was. The OBSBOT camera is the one renamed.
             EXPECT_EQ(o.name, "PTZ 4 (2)");
             EXPECT_EQ(o.ip, "192.168.1.160");
             EXPECT_EQ(o.port, 57110);
             EXPECT_EQ(o.transport, "udp");
             EXPECT_EQ(o.deviceIndex, 0);
             EXPECT_EQ(o.model, "tail_air");
             EXPECT_TRUE(o.enabled);
         },
         {},
         ""},
        {"PerspectivesFollowACameraIdToItsName",
         R"({"ptzCameras": [{"id": "p1", "name": "Studio"}, {"id": "p2", "name": "studio"}, {"id": "p3"}],
             "channels": [{"id": "a", "ptzCameraId": "p1"}, {"id": "b", "ptzCameraId": "p2"},
                          {"id": "c", "ptzCameraId": "p3"}, {"id": "d", "ptzCameraId": "Other"}]})",
         [](const Settings& s) {
             // The camera ids in the document serve as links: a perspective that refers to one
             // ends up with the camera's final name. All indexes of the perspectives are one
             // higher than in the document, because the wide one is inserted.
             ASSERT_EQ(s.ptzCameras.size(), 3u);
             EXPECT_EQ(s.ptzCameras[1].name, "studio (2)");
             EXPECT_EQ(s.ptzCameras[2].name, "p3");
             EXPECT_EQ(s.channels[1].ptzCameraId, "Studio");
             // The link must be resolved to the name after the duplicates are renamed. Otherwise
             // this perspective would point to "studio", which matches the first camera when case
             // is ignored.
             EXPECT_EQ(s.channels[2].ptzCameraId, "studio (2)");
             EXPECT_EQ(s.channels[3].ptzCameraId, "p3");
             // A text that matches no camera id is left as it is, so a perspective may also refer
             // to a camera directly by name.
             EXPECT_EQ(s.channels[4].ptzCameraId, "Other");
         },
         {},
         ""},
        {"OnlyObsbotCamerasGivenClashWithTheHeldPtzNames",
         R"J({"obsbotCameras": [{"name": "studio ptz 1 (MAIN)"}], "ptzCameras": "none"})J",
         [](const Settings& s) {
             // The wrong type leaves the held PTZ cameras in place, and their names still count
             // when the OBSBOT names are made unique. Only the lenient reading reports the wrong
             // type; the strict one applies the document without a message.
             ASSERT_EQ(s.ptzCameras.size(), 2u);
             EXPECT_EQ(s.ptzCameras[0].name, "Studio PTZ 1 (Main)");
             ASSERT_EQ(s.obsbotCameras.size(), 1u);
             EXPECT_EQ(s.obsbotCameras[0].name, "studio ptz 1 (MAIN) (2)");
         },
         {"Stored \"ptzCameras\" is not an array -- using the defaults"},
         ""},
        {"OscTargetsThatAreNotHostPort",
         R"({"osc": {"targets": ["studio-pc.local:9000", "nocolon", "127.0.0.1:0"]}})",
         [](const Settings& s) {
             // Bad targets are dropped one by one with a message for each, while the good one
             // stays. The strict reading refuses the document at the first bad target.
             EXPECT_EQ(s.osc.targets, std::vector<std::string>{"studio-pc.local:9000"});
         },
         {"Stored OSC feedback target \"nocolon\" dropped: not host:port",
          "Stored OSC feedback target \"127.0.0.1:0\" dropped: not host:port"},
         "Settings refused: OSC feedback target \"nocolon\""},
        {"AllowRulesAreTrimmedAndTested",
         R"({"remote": {"allow": ["  10.0.0.* ", "", 5]}})",
         [](const Settings& s) { EXPECT_TRUE(s.remoteAllow.empty()); },
         {"Stored allow list has a rule that can never match (\"5\") -- admitting this computer only"},
         "Settings refused: allow rule \"5\" can never match",
         {},
         [](Settings& s) { s.remoteAllow = {"192.168.1.*"}; }},
        {"GoodAllowRulesReplaceTheList",
         R"({"remote": {"allow": ["  10.0.0.* ", "", "fe80::*"]}})",
         [](const Settings& s) {
             // Blanks are trimmed, the empty rule is dropped and the held rule is gone. In the
             // case before this one, a single rule that can never match empties the whole list in
             // the lenient reading, so not even its good rule admits another computer.
             EXPECT_EQ(s.remoteAllow, (std::vector<std::string>{"10.0.0.*", "fe80::*"}));
         },
         {},
         "",
         {},
         [](Settings& s) { s.remoteAllow = {"192.168.1.*"}; }},
        {"AllowWithoutAnArrayEmptiesTheList",
         R"({"remote": {"allow": "10.0.0.1"}})",
         [](const Settings& s) { EXPECT_TRUE(s.remoteAllow.empty()); },
         {"Stored \"remote.allow\" is not an array -- using the defaults"},
         "",
         {},
         [](Settings& s) { s.remoteAllow = {"192.168.1.*"}; }},
        {"UiSwitchAsNumber",
         R"({"ui": {"show_configuration": 0, "showKebabRemote": true}})",
         [](const Settings& s) { EXPECT_TRUE(s.ui.showKebabRemote); },
         {},
         "",
         {kUiUpdateWarning},
         nullptr,
         [](const Settings& s) { EXPECT_FALSE(s.ui.show_configuration); },
         [](const Settings& s) { EXPECT_TRUE(s.ui.show_configuration); }},
        {"UiSwitchAsTextKeepsItsDefault",
         R"({"ui": {"show_configuration": "0"}})",
         nullptr,
         {"Stored ui.show_configuration is not true, false, 1 or 0 -- it keeps its default (1)"},
         "",
         {kUiUpdateWarning},
         [](Settings& s) { s.ui.show_configuration = false; },
         [](const Settings& s) { EXPECT_TRUE(s.ui.show_configuration); },
         [](const Settings& s) { EXPECT_FALSE(s.ui.show_configuration); }},
        {"UiSwitchEqualToTheHeldValueIsQuiet",
         R"({"ui": {"show_configuration": 1.0}})",
         [](const Settings& s) { EXPECT_TRUE(s.ui.show_configuration); },
         {},
         ""},
        {"WrongTypedGroupsAreNamed",
         R"({"dhd": "127.0.0.1:8080", "ptzCameras": {}, "switcher": null, "channels": 5,
             "osc": {"targets": "127.0.0.1:9000"}, "director": {"mode": "auto"}})",
         [](const Settings& s) {
             // A group of the wrong type counts as not given, and null is a wrong type too. The
             // messages name the top-level groups in key order and then the nested osc.targets,
             // whatever their order in the document. The strict reading ignores the same groups
             // without a message.
             const Settings factory = factorySettings();
             EXPECT_EQ(s.dhd.host, factory.dhd.host);
             EXPECT_EQ(s.ptzCameras.size(), factory.ptzCameras.size());
             EXPECT_EQ(s.channels.size(), factory.channels.size());
             EXPECT_TRUE(s.osc.targets.empty());
         },
         {"Stored \"channels\" is not an array -- using the defaults",
          "Stored \"dhd\" is not an object -- using the defaults",
          "Stored \"ptzCameras\" is not an array -- using the defaults",
          "Stored \"switcher\" is not an object -- using the defaults",
          "Stored \"osc.targets\" is not an array -- using the defaults"},
         ""},
        {"UiThatIsNoObject",
         R"({"ui": [true]})",
         [](const Settings& s) { EXPECT_TRUE(s.ui.showKebabRemote); },
         {"Stored \"ui\" is not an object -- the web UI keeps its defaults"},
         "",
         {},
         [](Settings& s) { s.ui.showKebabRemote = true; }},
        {"KebabFlagMustBeTrueOrFalse",
         R"({"ui": {"showKebabRemote": 1}})",
         [](const Settings& s) { EXPECT_FALSE(s.ui.showKebabRemote); },
         {"Stored ui.showKebabRemote is not true or false -- ignored"},
         "Settings refused: ui.showKebabRemote is not true or false"},
        {"LastOfTwiceGivenKeysCounts",
         R"({"httpPort": 1000, "httpPort": 2000})",
         [](const Settings& s) { EXPECT_EQ(s.httpPort, 2000); },
         {},
         ""},
        {"LocaleOnlyFromTheList",
         R"({"uiLocale": "fr", "director": {"musicCameraId": 12, "attackMs": "120", "releaseMs": true,
             "gateOpenThresholdDb": "-20.5", "crossGateRejectionDb": 6, "minShotDurationMs": 99999999999},
             "dhd": {"enabled": 0, "useFaderStates": "false"}, "switcher": {"activeType": "other"}})",
         [](const Settings& s) {
             EXPECT_EQ(s.uiLocale, "fr");
             // Many members outside the perspectives convert between types in both readings: a
             // number becomes text, a numeric text becomes a number, true becomes 1, and 0 or
             // "false" switches off. The strict reading therefore applies this document as well.
             EXPECT_EQ(s.director.musicCameraId, "12");
             EXPECT_EQ(s.director.attackMs, 120);
             EXPECT_EQ(s.director.releaseMs, 1);
             EXPECT_DOUBLE_EQ(s.director.gateOpenThresholdDb, -20.5);
             EXPECT_DOUBLE_EQ(s.director.crossGateRejectionDb, 6.0);
             EXPECT_EQ(s.director.minShotDurationMs, 3000);  // outside int32: the held value
             EXPECT_FALSE(s.dhd.enabled);
             EXPECT_FALSE(s.dhd.useFaderStates);
             // The held value is "x" and the document says "other", so "obs" is neither of them:
             // an unknown type falls back to the fixed default.
             EXPECT_EQ(s.switcher.activeType, "obs");
         },
         {},
         "",
         {},
         [](Settings& s) { s.switcher.activeType = "x"; }},
        {"UnknownLocaleIsIgnored",
         R"({"uiLocale": "xx", "unknownMember": 1})",
         [](const Settings& s) { EXPECT_EQ(s.uiLocale, "de"); },
         {},
         "",
         {},
         [](Settings& s) { s.uiLocale = "de"; }},
        {"NullElementInAllowRefusesTheText",
         R"({"remote": {"allow": ["10.0.0.1", null]}})",
         nullptr,
         {},
         "JSON parse error in settings: Invalid access: Can not convert empty value.",
         {},
         nullptr,
         nullptr,
         nullptr,
         "JSON parse error in settings: Invalid access: Can not convert empty value."},
    };
}

// Joins the fixture with the table parameter, so each case runs as a test of its own with a fresh
// folder and protection object.
class SettingsReadingTable : public SettingsDocumentTest,
                             public ::testing::WithParamInterface<ReadingCase> {};

// The two readings start from the same prepared settings, and the strict one does not see the
// result of the lenient one. A case can thus show both behaviours for one input without depending
// on their order.
TEST_P(SettingsReadingTable, BothReadings) {
    const ReadingCase& c = GetParam();
    // A copy per case, so that prepare can change the held values freely.
    Settings current = factorySettings();
    if (c.prepare) c.prepare(current);

    auto lenient = read(c.document, Mode::Lenient, current);
    if (c.lenientRefusal.empty()) {
        // Must stop the test on failure, because the settings are dereferenced below and a refused
        // reading need not have any. The refusal text is printed to show the reason.
        ASSERT_TRUE(lenient.applied()) << lenient.refusal;
        EXPECT_EQ(texts(lenient.messages), c.lenientMessages);
        if (c.check) c.check(*lenient.settings);
        if (c.lenientOnly) c.lenientOnly(*lenient.settings);
    } else {
        EXPECT_FALSE(lenient.applied());
        // The refusal is compared in full, so a case whose document is refused for another reason
        // does not pass.
        EXPECT_EQ(lenient.refusal, c.lenientRefusal);
    }

    auto strict = read(c.document, Mode::Strict, current);
    if (c.strictRefusal.empty()) {
        ASSERT_TRUE(strict.applied()) << strict.refusal;
        EXPECT_EQ(texts(strict.messages), c.strictMessages);
        if (c.check) c.check(*strict.settings);
        if (c.strictOnly) c.strictOnly(*strict.settings);
    } else {
        EXPECT_FALSE(strict.applied());
        EXPECT_EQ(strict.refusal, c.strictRefusal);
        // Stops the test before back() is called on an empty list, which would be undefined.
        ASSERT_FALSE(strict.messages.empty());
        // The refusal must be the last message. Others may come before it, and their texts are not
        // checked here.
        EXPECT_EQ(strict.messages.back().text, c.strictRefusal);
        // A text that cannot be read as JSON counts as an error, while a readable document with a
        // bad value is a warning. The two are told apart by the beginning of the expected refusal,
        // which is why a new refusal text must not start with "JSON" unless it is a parse error.
        EXPECT_EQ(strict.messages.back().priority, c.strictRefusal.rfind("JSON", 0) == 0
                                                       ? Poco::Message::PRIO_ERROR
                                                       : Poco::Message::PRIO_WARNING);
    }
}

// The case name replaces the running number in the test name, so a single case can be picked with
// a filter and keeps its name when rows are added or moved.
INSTANTIATE_TEST_SUITE_P(Documents, SettingsReadingTable, ::testing::ValuesIn(readingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsDocumentTest, TextsThatAreNoJsonObjectAreRefusedByBothReadings) {
    // The list mixes broken JSON with valid JSON whose root is no object, such as "[]", "null" and
    // "5". Text after a complete object is refused too, so the part before it is never applied by
    // itself.
    for (const char* text : {"", "   ", "not json", "[]", "null", "5", "{\"a\": 1} trailing", "{\"a\": }"}) {
        for (auto mode : {Mode::Lenient, Mode::Strict}) {
            auto r = read(text, mode);
            EXPECT_FALSE(r.applied()) << text;
            // Exactly one message, so a failure to parse is not reported a second time as a
            // refusal. The assertion also guards the access to the first message.
            ASSERT_EQ(r.messages.size(), 1u) << text;
            EXPECT_EQ(r.messages[0].priority, Poco::Message::PRIO_ERROR);
            EXPECT_EQ(r.messages[0].text.rfind("JSON parse error in settings: ", 0), 0u)
                << r.messages[0].text;
            // The caller of an update and the log get the same text.
            EXPECT_EQ(r.refusal, r.messages[0].text);
        }
    }
}

TEST_F(SettingsDocumentTest, OutsideTextInMessagesIsMadeSafeForTheLog) {
    // The doubled backslashes leave JSON escapes in the text, so the parser turns them into a real
    // control character and a real line break before the target is checked.
    auto r = read("{\"osc\": {\"targets\": [\"evil\\u0001\\nline\"]}}", Mode::Lenient);
    ASSERT_TRUE(r.applied());
    ASSERT_EQ(r.messages.size(), 1u);
    // The two characters must appear as visible escapes. A raw line break would let text from a
    // document start a new line in the log.
    EXPECT_EQ(r.messages[0].text, "Stored OSC feedback target \"evil\\x01\\x0Aline\" dropped: not host:port");
}

TEST_F(SettingsDocumentTest, EmptyUpdateChangesOnlyWhatTheWideFixUpSets) {
    for (auto mode : {Mode::Lenient, Mode::Strict}) {
        // An empty object is a valid document in both readings: members that are missing keep the
        // held values, and the wide fix-up still runs.
        auto r = read("{}", mode);
        ASSERT_TRUE(r.applied()) << r.refusal;
        EXPECT_TRUE(r.messages.empty());
        Settings expected = factorySettings();
        // The factory value is "cam-wide", and the fix-up replaces it with the id of the wide
        // perspective.
        expected.director.wideCameraId = "wide";
        // The records are compared through their written form, which covers the members that reach
        // the document. The factory secrets are empty and are written as empty texts, so sealing
        // brings no difference.
        EXPECT_EQ(canonical(writeSettingsDocument(*r.settings, secrets).text),
                  canonical(writeSettingsDocument(expected, secrets).text));
    }
}

// Changes values away from the factory ones before writing. The text is then read with the factory
// settings as the held ones, so a member that was lost on the way would fall back to its factory
// value and show up as a difference.
TEST_F(SettingsDocumentTest, WrittenDocumentReadsBackToTheSameRecords) {
    Settings s = factorySettings();
    s.director.wideCameraId = "wide";  // as after any reading
    s.director.mode = "manual";
    // A value with no exact binary form, so it tests that the shortest written form reads back to
    // the same number.
    s.director.gateOpenThresholdDb = -33.3;
    s.uiLocale = "de";
    s.httpPort = 65535;
    s.brightsign.port = 0;  // the player's default port
    s.osc = OscConfig{true, 9000, {"127.0.0.1:9000", "studio:9001"}};
    s.remoteAllow = {"10.0.0.*", "::1"};
    s.ui = UiSwitches{true, false};
    s.switcher.obsPassword = "obs pw";
    s.dhd.token = "dhd token";
    s.obsbotCameras[0].transport = "TCP";
    s.channels[2].obsAudioSource = "Mic 2";
    // A source goes with fader 0, because the reading sets the fader to 0 whenever a source is
    // given. Leaving the factory fader here would make the two documents differ.
    s.channels[3].dhdSourceId = 12;
    s.channels[3].dhdFaderId = 0;

    auto first = writeSettingsDocument(s, secrets);
    EXPECT_TRUE(first.messages.empty());
    // Has to be the lenient reading: the strict one does not take the mode or
    // ui.show_configuration from a document.
    auto r = read(first.text, Mode::Lenient);
    ASSERT_TRUE(r.applied()) << r.refusal;
    EXPECT_TRUE(r.messages.empty());
    auto second = writeSettingsDocument(*r.settings, secrets);

    // Equal documents apart from the protected members, which are sealed anew at every writing.
    auto a = parseObject(first.text), b = parseObject(second.text);
    // The same password gives different sealed texts, so two protected documents must not be
    // compared as plain text.
    EXPECT_NE(a->getObject("switcher")->getValue<std::string>("obsPassword"),
              b->getObject("switcher")->getValue<std::string>("obsPassword"));
    // Blanks the secrets in both parsed documents so that the rest can be compared. The records
    // are checked for the secrets at the end.
    for (auto* doc : {&a, &b}) {
        (*doc)->getObject("switcher")->set("obsPassword", "");
        (*doc)->getObject("dhd")->set("token", "");
    }
    std::ostringstream ta, tb;
    a->stringify(ta);
    b->stringify(tb);
    EXPECT_EQ(ta.str(), tb.str());
    // These checks replace the comparison that was left out above: the blanked members still have
    // to open to their original values.
    EXPECT_EQ(r.settings->switcher.obsPassword, "obs pw");
    EXPECT_EQ(r.settings->dhd.token, "dhd token");
}

// ---- Secrets
// -----------------------------------------------------------------------------------------------

TEST_F(SettingsDocumentTest, SecretsAreNeverWrittenInTheClear) {
    // The two secrets share the beginning "hunter2", so one search finds either of them anywhere
    // in a text, including in the messages.
    Settings s = factorySettings();
    s.switcher.obsPassword = "hunter2-obs";
    s.dhd.token = "hunter2-dhd";
    auto doc = writeSettingsDocument(s, secrets);
    EXPECT_EQ(doc.text.find("hunter2"), std::string::npos);
    auto root = parseObject(doc.text);
    // The search above would also pass if the secrets were simply left out, so their presence in
    // protected form is checked separately.
    EXPECT_TRUE(
        DataProtection::isProtected(root->getObject("switcher")->getValue<std::string>("obsPassword")));
    EXPECT_TRUE(DataProtection::isProtected(root->getObject("dhd")->getValue<std::string>("token")));

    // Without a usable key a changed secret cannot be written at all: the document fails, naming the
    // first such secret, and never carries the value.
    DataProtection broken(dir.file("no/such/folder"), dir.file("machine-id"));
    auto failed = writeSettingsDocument(s, broken);
    EXPECT_EQ(failed.text.find("hunter2"), std::string::npos);
    // Stops the test before the missing failure text is dereferenced below.
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->rfind("Secret dhd.token cannot be protected (", 0), 0u) << *failed.failure;
    // The warnings are searched too, since they go to the log and must not carry the value any
    // more than the document does.
    for (const auto& m : failed.messages)
        EXPECT_EQ(m.text.find("hunter2"), std::string::npos);

    // While a secret still has the value it was stored with, its stored text is written back as it
    // was: the protected form, the plain text it was stored as, or a protected form that could not
    // be opened (whatever the value held for it).
    const StoredSecrets stored{{"lumastra-protected:v1:c2VhbGVk", "hunter2-obs", true},
                               {"lumastra-protected:v1:b3RoZXI=", "", false}};
    // Pairs the two records above with matching settings. The password still has its stored value,
    // while the token is empty because its stored text could not be opened, which the last member
    // of its record says.
    Settings same = s;
    same.dhd.token.clear();
    auto kept = writeSettingsDocument(same, broken, stored);
    // The same unusable key made the writing fail above. It succeeds here because both stored
    // texts can be written back without sealing anything.
    EXPECT_FALSE(kept.failure);
    auto keptRoot = parseObject(kept.text);
    EXPECT_EQ(keptRoot->getObject("switcher")->getValue<std::string>("obsPassword"), stored.obsPassword.text);
    EXPECT_EQ(keptRoot->getObject("dhd")->getValue<std::string>("token"), stored.dhdToken.text);
    // The result also reports the stored form of the secrets as they now stand in the document,
    // which after this writing is unchanged.
    EXPECT_EQ(kept.written, stored);
    // Writing back an old text still gives a warning for the password that could not be sealed,
    // followed by the advice about the key file. The token adds no message, as no attempt is made
    // to protect a text that was never opened.
    ASSERT_EQ(kept.messages.size(), 2u);
    EXPECT_EQ(kept.messages[0].text.rfind("Secret switcher.obsPassword cannot be protected (", 0), 0u);
    EXPECT_EQ(kept.messages[1].text.rfind("Repair the key file " + broken.keyFilePath() + ": ", 0), 0u);

    // The unopened one is kept even with a usable key; the other is protected anew.
    auto resealed = writeSettingsDocument(same, secrets, stored);
    EXPECT_TRUE(resealed.messages.empty());
    // Protecting the empty value that is held for this token would overwrite a secret that may
    // still be opened with the right key.
    EXPECT_EQ(resealed.written.dhdToken, stored.dhdToken);
    // A usable key replaces the old text even though the value is unchanged, so the password is
    // sealed again while its value in the record stays the same.
    EXPECT_NE(resealed.written.obsPassword.text, stored.obsPassword.text);
    EXPECT_TRUE(DataProtection::isProtected(resealed.written.obsPassword.text));
    EXPECT_EQ(resealed.written.obsPassword.value, "hunter2-obs");
}

// Follows one password and one token from a plain stored file through writing, three updates and a
// move to another computer.
TEST_F(SettingsDocumentTest, ProtectedSecretRoundTrip) {
    // A stored file with a plain password is read unchanged and written protected.
    auto stored =
        read(R"({"switcher": {"obsPassword": "plain-pw"}, "dhd": {"token": "tok"}})", Mode::Lenient);
    ASSERT_TRUE(stored.applied());
    EXPECT_EQ(stored.settings->switcher.obsPassword, "plain-pw");
    // Serves as the held settings of all three updates below. None of them changes it, so each
    // starts from the same two secrets.
    Settings held = *stored.settings;
    auto doc = writeSettingsDocument(held, secrets);
    auto root = parseObject(doc.text);
    const std::string sealedPw = root->getObject("switcher")->getValue<std::string>("obsPassword");
    const std::string sealedToken = root->getObject("dhd")->getValue<std::string>("token");
    ASSERT_TRUE(DataProtection::isProtected(sealedPw));

    // An update that sends the protected form back unchanged keeps the password.
    auto same = read(R"({"switcher": {"obsPassword": ")" + sealedPw + R"("}})", Mode::Strict, held);
    // A client that got the document and sends it back does not know the plain password. The
    // sealed text must therefore open to the held value and not be taken as a new password.
    ASSERT_TRUE(same.applied());
    EXPECT_TRUE(same.messages.empty());
    EXPECT_EQ(same.settings->switcher.obsPassword, "plain-pw");

    // An update with a new plain password sets it.
    auto changed = read(R"({"switcher": {"obsPassword": "new-pw"}})", Mode::Strict, held);
    ASSERT_TRUE(changed.applied());
    EXPECT_EQ(changed.settings->switcher.obsPassword, "new-pw");

    // A protected text moved to the other secret's member does not open: the value held stays.
    auto swapped = read(R"({"dhd": {"token": ")" + sealedPw + R"("}})", Mode::Strict, held);
    ASSERT_TRUE(swapped.applied());
    // The sealed text is valid but belongs to the password. It must neither open here nor be
    // stored as the token's plain text, so the update applies and the token stays "tok".
    EXPECT_EQ(swapped.settings->dhd.token, "tok");
    ASSERT_EQ(swapped.messages.size(), 1u);
    EXPECT_NE(swapped.messages[0].text.find("dhd.token"), std::string::npos);

    // The file taken to another computer: at start-up the secrets keep the empty factory values, with a
    // warning per member that never shows the value.
    DataProtection elsewhere(dir.path(), dir.file("other-machine-id"));
    // Calls the reading directly, because the fixture's helper would use its own protection object
    // with the first machine id.
    auto moved = readSettingsDocument(doc.text, factorySettings(), Mode::Lenient, elsewhere);
    ASSERT_TRUE(moved.applied());
    EXPECT_EQ(moved.settings->switcher.obsPassword, "");
    EXPECT_EQ(moved.settings->dhd.token, "");
    ASSERT_EQ(moved.messages.size(), 2u);
    EXPECT_EQ(moved.messages[0].priority, Poco::Message::PRIO_WARNING);
    EXPECT_EQ(moved.messages[0].text.rfind("Secret switcher.obsPassword cannot be unprotected", 0), 0u)
        << moved.messages[0].text;
    EXPECT_EQ(moved.messages[1].text.rfind("Secret dhd.token cannot be unprotected", 0), 0u);
    // The messages may show neither the plain password nor the sealed token, since a sealed text
    // in a log could be copied as well.
    for (const auto& m : moved.messages) {
        EXPECT_EQ(m.text.find("plain-pw"), std::string::npos);
        EXPECT_EQ(m.text.find(sealedToken), std::string::npos);
    }
}

// ---- Pieces
// ------------------------------------------------------------------------------------------------

TEST(SettingsDocumentPieces, IsHostPort) {
    // The accepted form is a host that is not empty, one colon and a port of digits from 1 to
    // 65535. The rows sit on the edges: 65535 passes and 65536 does not, and a sign, a blank in
    // the host, a second colon or a bracketed IPv6 address is refused.
    struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"127.0.0.1:9000", true},
        {"studio-pc.local:65535", true},
        {"a:1", true},
        {"host:0", false},
        {"host:65536", false},
        {"host:123456", false},
        {"host:", false},
        {":9000", false},
        {"host", false},
        {"host:90:00", false},
        {"[::1]:9000", false},
        {"ho st:9000", false},
        {"host:+900", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHostPort(c.text), c.ok) << c.text;
}

TEST(SettingsDocumentPieces, ParseUiSwitchValue) {
    using Poco::Dynamic::Var;
    // The result has three states: true, false and not a switch value. The empty one lets the
    // caller tell an unusable value from a false one.
    struct {
        Var value;
        std::optional<bool> expected;
    } cases[] = {
        {Var(true), true},
        {Var(false), false},
        {Var(1), true},
        {Var(0), false},
        {Var(1.0), true},
        {Var(0.0), false},
        {Var(2), std::nullopt},
        {Var(0.5), std::nullopt},
        {Var(std::string("1")), std::nullopt},
        {Var(std::string("true")), std::nullopt},
        {Var(), std::nullopt},
    };
    // An empty optional is not equal to one that holds false, so a value such as 2 or "1" cannot
    // pass as switched off.
    for (const auto& c : cases)
        EXPECT_EQ(parseUiSwitchValue(c.value), c.expected) << c.value.toString();
}

TEST(SettingsDocumentPieces, ReadStringListTrimsAndDropsEmptyTexts) {
    Poco::JSON::Parser parser;
    // In the raw string the escapes reach the parser as JSON escapes. The third element is thus a
    // tab and a vertical tab, which trimming reduces to an empty text.
    auto array =
        parser.parse(R"([" a ", "", "\t\u000b", 5, true, [1], "b"])").extract<Poco::JSON::Array::Ptr>();
    auto list = readStringList(array);
    // Seven elements less the two that are empty after trimming leave five, and the rest keep
    // their order.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0], "a");
    EXPECT_EQ(list[1], "5");
    EXPECT_EQ(list[2], "true");
    // An element that is not plain text is kept as its JSON text. It goes through the canonical
    // form so that blanks inside the brackets do not matter.
    EXPECT_EQ(canonical(list[3]), "[1]");
    EXPECT_EQ(list[4], "b");
    // A null array gives an empty list, so a caller may pass on an array that was not found.
    EXPECT_TRUE(readStringList(nullptr).empty());
}

}  // namespace
}  // namespace lumastra
