// The console views and the mock injection through the real router on a loopback listener: the
// views against a console link connected to the fake console, the mock against the link's mirror
// and against a director that must cut when the mock makes a perspective speak.

#include "api/DhdApi.h"

#include "fakes/ApiTestServer.h"
#include "fakes/DirectorHarness.h"
#include "fakes/FakeDhdConsole.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumastra {
namespace {

using test::ApiTestServer;
using test::RawReply;

// A settings store whose console is at host:port; nothing else is configured off loopback.
struct DhdSettings {
    // Writes the file before loading it, so the store reads the console from disk as it would from
    // a saved file. The host is pasted into the JSON unescaped and must not contain quotes or
    // backslashes.
    DhdSettings(const std::string& host, int port) {
        test::writeFile(dir.file("settings.json"),
                        test::withLoopbackDevices(R"({"dhd": {"enabled": true, "host": ")" + host +
                                                  R"(", "port": )" + std::to_string(port) + "}}"));
        store = std::make_shared<SettingsStore>(dir.file("settings.json"));
        store->load();
    }
    // Declared before the store, so the folder exists when the constructor body writes into it and
    // outlives the fixture's own pointer to the store.
    test::TempDir dir;
    std::shared_ptr<SettingsStore> store;
};

// A console link connected to the fake console, and the API in front of it.
class DhdChannelsTest : public ::testing::Test {
protected:
    // Builds the chain from fake console to link to API. The tests fill the console first, then
    // call this. The server comes last because it takes its copy of the context, client included,
    // once the link is up.
    void connect() {
        client_ = std::make_shared<DhdClient>("127.0.0.1", console_.port(), "");
        client_->start();
        ASSERT_TRUE(test::waitUntil([&] { return client_->isConnected(); }));
        ServiceContext context;
        context.settingsStore = settings_.store;
        context.dhdClient = client_;
        server_ = std::make_unique<ApiTestServer>(context);
    }
    // The link is shut down here, while the fake console is still alive; the members themselves
    // are destroyed after this returns. The null check covers a test that ended before it
    // connected.
    void TearDown() override {
        if (client_) client_->shutdown();
    }
    // The channels reply once `done` holds for it.
    std::string channelsWhen(const std::function<bool(const std::string&)>& done) {
        // Polled because the console's data reaches the link's mirror some time after the
        // connection stands. The last body is returned even when the wait failed, so the caller's
        // own expectation can show what came instead.
        std::string body;
        test::waitUntil([&] {
            body = server_->exchange("GET", "/api/dhd/channels").body;
            return done(body);
        });
        return body;
    }

    // Must stay above the settings: their initializer asks this console for its port, and members
    // are initialized in the order of declaration.
    test::FakeDhdConsole console_;
    DhdSettings settings_{"127.0.0.1", console_.port()};
    std::shared_ptr<DhdClient> client_;
    std::unique_ptr<ApiTestServer> server_;
};

// Console keys count from 0 and the API's faders from 1, so source 9 on keys "0" and "3" is listed
// with faders 1 and 4. Source 9 has no label and shows its default one; source 12 is missing from
// the source list and takes the label of its fader. Source 7 keeps "Mic Host" although its fader
// says "Host".
TEST_F(DhdChannelsTest, ChannelsListTheConsolesSourcesWithTheFadersThatCarryThem) {
    console_.setSourceList(
        R"([{"_sourceid":7,"_label":"Mic Host"},{"_sourceid":9,"_defaultlabel":"Mic 2"}])");
    console_.setFaders(R"({"0":{"fader":-10,"sourceid":9},"1":{"fader":-70,"sourceid":7,"label":"Host"},)"
                       R"("3":{"fader":-10,"sourceid":9},"4":{"fader":-10,"sourceid":12,"label":"Phone"}})");
    connect();
    const std::string expected =
        "{\"channels\":[{\"faders\":[2],\"id\":7,\"label\":\"Mic Host\"},"
        "{\"faders\":[1,4],\"id\":9,\"label\":\"Mic 2\"},{\"faders\":[5],\"id\":12,\"label\":\"Phone\"}],"
        "\"channelsReported\":true,\"connected\":true,\"enabled\":true,\"endpoint\":\"127.0.0.1:" +
        std::to_string(console_.port()) + "\",\"ok\":true,\"strips\":[]}";
    // Waits for the complete text, since an early poll may see just part of the faders. Comparing
    // the result again prints the difference when the wait ran out.
    EXPECT_EQ(channelsWhen([&](const std::string& body) { return body == expected; }), expected);
}

// No fader here names a source, so the reply falls back to strips. Their numbers count from 1, and
// the label goes from the console's label to its default label to an empty text, as key "2" shows
// with number 3.
TEST_F(DhdChannelsTest, AConsoleWithoutChannelsShowsEveryStripWithItsLabel) {
    console_.setFaders(R"({"0":{"fader":-10,"label":"Desk 1"},"1":{"fader":-70,"_defaultlabel":"Fader 2"},)"
                       R"("2":{"fader":-70}})");
    connect();
    // The flag is true when there is no link, so false is what tells that the console's faders
    // have been read and found to carry no sources.
    const std::string body = channelsWhen(
        [](const std::string& b) { return b.find(R"("channelsReported":false)") != std::string::npos; });
    EXPECT_NE(body.find(R"("channels":[],"channelsReported":false,"connected":true)"), std::string::npos)
        << body;
    EXPECT_NE(body.find(R"("strips":[{"label":"Desk 1","number":1},{"label":"Fader 2","number":2},)"
                        R"({"label":"","number":3}])"),
              std::string::npos)
        << body;
}

TEST(DhdChannels, WithoutAConsoleLinkTheSettingsStillShow) {
    DhdSettings settings("10.0.0.5", 80);  // shown only: no link is made
    ServiceContext context;
    context.settingsStore = settings.store;
    ApiTestServer server(context);
    EXPECT_EQ(server.exchange("GET", "/api/dhd/channels").body,
              R"({"channels":[],"channelsReported":true,"connected":false,"enabled":true,)"
              R"("endpoint":"10.0.0.5:80","ok":true,"strips":[]})");

    // With no settings store either, "enabled" and "endpoint" are left out of the reply instead of
    // being sent empty.
    ApiTestServer bare{ServiceContext{}};
    EXPECT_EQ(bare.exchange("GET", "/api/dhd/channels").body,
              R"({"channels":[],"channelsReported":true,"connected":false,"ok":true,"strips":[]})");
}

// HEAD is not accepted in place of GET, and method names are compared with their case, so "post"
// is refused like PUT. The client is never started; it serves as a mirror to look at afterwards.
TEST(DhdApi, EachPathServesOnlyItsOwnMethod) {
    ServiceContext context;
    context.dhdClient = std::make_shared<DhdClient>("127.0.0.1", 1, "");
    ApiTestServer server(context);
    struct Case {
        std::string method;
        std::string path;
    };
    for (const Case& c : std::vector<Case>{{"HEAD", "/api/dhd/channels"},
                                           {"POST", "/api/dhd/channels"},
                                           {"GET", "/api/dhd/mock"},
                                           {"PUT", "/api/dhd/mock"},
                                           {"post", "/api/dhd/mock"}}) {
        SCOPED_TRACE(c.method + " " + c.path);
        // The body would be a valid injection for fader 1. If a refused method still reached the
        // mock, the meter check after the loop would notice.
        const RawReply reply = server.exchange(c.method, c.path, R"({"faderId":1,"levelDb":-20})");
        EXPECT_EQ(reply.statusLine, "HTTP/1.1 405 Method Not Allowed");
        EXPECT_EQ(reply.body, "");
    }
    EXPECT_FALSE(context.dhdClient->faderState(1).meterKnown);
}

// What a fader of the mirror holds, for comparison.
struct FaderView {
    bool open;
    bool on;
    double meterDb;
    // False means that no level has arrived, in which case the meter holds kDhdSilenceDb. It tells
    // an unmetered fader from one that was measured at that very level.
    bool meterKnown;
    int sourceId;
    std::string label;
    // Compares the level as an exact double. That works because the mock stores the number it was
    // given, such as -20.5, without arithmetic on it.
    bool operator==(const FaderView&) const = default;
};
// Used by the test library to print a mismatch. A "?" after the level marks a meter that is not
// known.
std::ostream& operator<<(std::ostream& os, const FaderView& f) {
    return os << "open " << f.open << " on " << f.on << " meter " << f.meterDb << (f.meterKnown ? "" : "?")
              << " source " << f.sourceId << " label \"" << f.label << "\"";
}
FaderView view(const DhdFader& f) {
    return {f.open, f.on, f.meterDb, f.meterKnown, f.sourceId, f.label};
}

// Every row starts from the same fader 2 and posts one body. A key that is absent leaves its value
// alone, while one that is present but unusable writes a default: -125 for the level, 0 for the
// source, closed for "open".
TEST(DhdMock, BodiesSetTheMirrorAsTheConsoleWouldAndBadValuesTakeTheirDefaults) {
    // Fader 2 as the console reported it before each case: closed, off, source 7, "Host", no meter.
    const FaderView before{false, false, kDhdSilenceDb, false, 7, "Host"};
    struct Case {
        std::string body;
        bool ok;
        int fader;  // the fader that must have changed
        FaderView after;
    };
    // "open" without "on" also switches the fader on, which is why "on" goes from false to true in
    // the {"open":true} row. "on" by itself is refused. The fader 1 rows show an untouched fader's
    // values: closed, on, source 0, empty label.
    const std::vector<Case> cases = {
        {R"({"faderId":2,"levelDb":-20})", true, 2, {false, false, -20.0, true, 7, "Host"}},
        {R"({"faderId":2,"levelDb":"-20.5"})", true, 2, {false, false, -20.5, true, 7, "Host"}},
        {R"({"faderId":2,"levelDb":"loud"})", true, 2, {false, false, -125.0, true, 7, "Host"}},
        {R"({"faderId":2,"levelDb":null})", true, 2, {false, false, -125.0, true, 7, "Host"}},
        {R"({"faderId":2,"open":true})", true, 2, {true, true, kDhdSilenceDb, false, 7, "Host"}},
        {R"({"faderId":2,"open":true,"on":false})", true, 2, {true, false, kDhdSilenceDb, false, 7, "Host"}},
        {R"({"faderId":2,"open":1,"on":"FALSE"})", true, 2, {true, false, kDhdSilenceDb, false, 7, "Host"}},
        // The library would read these texts as true; they keep the defaults (closed, on).
        {R"({"faderId":2,"open":"no","on":"off"})", true, 2, {false, true, kDhdSilenceDb, false, 7, "Host"}},
        {R"({"faderId":2,"open":[true]})", true, 2, {false, true, kDhdSilenceDb, false, 7, "Host"}},
        {R"({"faderId":2,"sourceId":-4})", true, 2, {false, false, kDhdSilenceDb, false, 0, "Host"}},
        {R"({"faderId":2,"sourceId":11,"label":"Guest"})",
         true,
         2,
         {false, false, kDhdSilenceDb, false, 11, "Guest"}},
        {R"({"faderId":2,"label":"Guest"})", true, 2, {false, false, kDhdSilenceDb, false, 7, "Guest"}},
        {R"({"faderId":2,"label":null})", true, 2, {false, false, kDhdSilenceDb, false, 7, ""}},
        {R"({"faderId":2,"sourceId":1e300})", true, 2, {false, false, kDhdSilenceDb, false, 0, "Host"}},
        {R"({"faderId":"2","sourceId":"12"})", true, 2, {false, false, kDhdSilenceDb, false, 12, "Host"}},
        {R"({"faderId":2,"sourceId":5,"open":true,"levelDb":-30})",
         true,
         2,
         {true, true, -30.0, true, 5, "Host"}},
        // "faderId" present but unusable: fader 1.
        {R"({"faderId":null,"levelDb":-30})", true, 1, {false, true, -30.0, true, 0, ""}},
        {R"({"faderId":99999999999,"levelDb":-30})", true, 1, {false, true, -30.0, true, 0, ""}},
        {R"({"faderId":{"n":2},"levelDb":-30})", true, 1, {false, true, -30.0, true, 0, ""}},
        // Refused: nothing changes.
        {R"({"levelDb":-30})", false, 2, before},
        {R"({"faderId":2})", false, 2, before},
        {R"({"faderId":2,"on":false})", false, 2, before},
        {"", false, 2, before},
        {"[1,2]", false, 2, before},
        {"faderId=2&levelDb=-30", false, 2, before},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A new client for each row keeps one row's injection out of the next one's starting
        // state.
        ServiceContext context;
        context.dhdClient = std::make_shared<DhdClient>("127.0.0.1", 1, "");
        context.dhdClient->mockSource(2, 7, std::string("Host"));
        // A new fader is on, so it is switched off here. Otherwise the rows in which "on" falls
        // back to true would look the same as rows that leave it alone.
        context.dhdClient->mockFaderState(2, false, false);
        ApiTestServer server(context);
        const RawReply reply = server.exchange("POST", "/api/dhd/mock", c.body);
        // A refusal also answers 200; the "ok" in the body is what tells the two apart.
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.ok ? R"({"ok":true})" : R"({"ok":false})");
        EXPECT_EQ(view(context.dhdClient->faderState(c.fader)), c.after);
        // For the rows that fall back to fader 1, fader 2 must have been left untouched as well.
        if (c.fader != 2) {
            EXPECT_EQ(view(context.dhdClient->faderState(2)), before);
        }
    }
}

// A whole number outside 1 to 256 is refused with a reason, unlike the unusable ids above that
// fall back to fader 1. So 2147483647 gets the range error, while 99999999999 in the other test
// ended up on fader 1.
TEST(DhdMock, OnlyTheConsolesNumbersAndShortLabelsAreTaken) {
    ServiceContext context;
    context.dhdClient = std::make_shared<DhdClient>("127.0.0.1", 1, "");
    ApiTestServer server(context);
    const std::string faderRange = R"({"error":"faderId must be 1 to 256","ok":false})";
    const std::string sourceRange = R"({"error":"sourceId must be at most 65535","ok":false})";
    const std::string longLabel = R"({"error":"label must be at most 256 bytes","ok":false})";
    const std::string taken = R"({"ok":true})";
    // The order matters for fader 4: its refused body carries a level and comes first, the
    // accepted one carries a label alone. A known meter afterwards could therefore come only from
    // the refused body.
    const struct {
        std::string body;
        std::string reply;
    } cases[] = {
        {R"({"faderId":0,"levelDb":-20})", faderRange},
        {R"({"faderId":-3,"open":true})", faderRange},
        {R"({"faderId":257,"levelDb":-20})", faderRange},
        {R"({"faderId":2147483647,"label":"x"})", faderRange},
        {R"({"faderId":256,"levelDb":-20})", taken},
        {R"({"faderId":3,"sourceId":65536})", sourceRange},
        {R"({"faderId":3,"sourceId":65535})", taken},
        {R"({"faderId":4,"label":")" + std::string(257, 'x') + R"(","levelDb":-20})", longLabel},
        {R"({"faderId":4,"label":")" + std::string(256, 'x') + R"("})", taken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(server.exchange("POST", "/api/dhd/mock", c.body).body, c.reply);
    }
    // A refused body changes nothing, not even what it would have changed within the bounds.
    EXPECT_FALSE(context.dhdClient->faderState(4).meterKnown);
    EXPECT_EQ(context.dhdClient->faderState(4).label, std::string(256, 'x'));

    // A flood of new faders, some with 100 KB labels: the mirror and the channels reply stay small.
    const std::string hugeLabel(100 * 1024, 'y');
    // Faders 1, 6, 11 and so on up to 996. Multiples of 4 among them, such as 16, 36 and 256, send
    // the huge label.
    for (int fader = 1; fader <= 1000; fader += 5) {
        const bool huge = fader % 4 == 0;
        const std::string reply =
            server.exchange("POST", "/api/dhd/mock",
                            R"({"faderId":)" + std::to_string(fader) + R"(,"sourceId":)" +
                                std::to_string(fader) + R"(,"label":")" + (huge ? hugeLabel : "Mic") + R"("})")
                .body;
        // The fader's range is checked before the label: 16 with a huge label gets the label
        // error, but 276, also huge, gets the range error.
        EXPECT_EQ(reply, fader > 256 ? faderRange : huge ? longLabel : taken) << fader;
    }
    EXPECT_LE(context.dhdClient->strips().size(), 256u);
    std::size_t labelBytes = 0;
    for (const DhdStrip& strip : context.dhdClient->strips())
        labelBytes += strip.label.size();
    // The limits multiply: 256 faders with at most 256 bytes each give 65536 bytes of labels.
    EXPECT_LE(labelBytes, 256u * 256u);
    EXPECT_LT(server.exchange("GET", "/api/dhd/channels").body.size(), 64u * 1024u);
}

TEST(DhdMock, WithoutAConsoleLinkNothingIsDone) {
    // Set up before the request, so that the empty dump covers all that this source logs while
    // answering it.
    test::LogCapture log("AppRequestHandlerFactory");
    ApiTestServer server{ServiceContext{}};
    EXPECT_EQ(server.exchange("POST", "/api/dhd/mock", R"({"faderId":1,"levelDb":-20})").body,
              R"({"ok":false})");
    EXPECT_EQ(log.dump(), "");
}

TEST(DhdMock, AVoiceInjectedOnAPerspectivesFaderMakesTheDirectorCutToIt) {
    // Factory perspectives: fader 1 carries the host ("Cam Host"), the wide shot is "Studio Wide".
    test::DirectorHarness h(R"({"dhd": {"enabled": false, "host": "127.0.0.1"}})");
    auto mixer = std::make_shared<test::FakeSwitcher>();
    mixer->setConnected(true, 1);
    mixer->setScenes(true, "Studio Wide", "");
    h.engine->setSwitcher(mixer);
    ServiceContext context;
    context.settingsStore = h.store;
    // The API writes to the very client the harness gives its director. That shared mirror is the
    // path from the HTTP body to the cut.
    context.dhdClient = h.dhd;
    ApiTestServer server(context);
    // The mixer records other calls too, so this keeps those that begin with "cutToScene:", in the
    // order they were made.
    const auto cuts = [&] {
        std::vector<std::string> list;
        for (const std::string& call : mixer->calls())
            if (call.rfind("cutToScene:", 0) == 0) list.push_back(call);
        return list;
    };
    const auto mock = [&](const std::string& body) {
        return server.exchange("POST", "/api/dhd/mock", body).body == R"({"ok":true})";
    };
    // All four faders are open and on but at -70 dB, so an open fader alone gives the director no
    // reason to cut.
    for (const std::string fader : {"1", "2", "3", "4"})
        ASSERT_TRUE(mock(R"({"faderId":)" + fader + R"(,"open":true,"on":true,"levelDb":-70})"));

    // Quiet faders: the director holds the wide shot for a while.
    for (int step = 0; step < 100; ++step)
        h.step();
    ASSERT_EQ(cuts(), std::vector<std::string>{});

    // Sends the level alone. Fader 1 stays open and on from the loop above, which leaves the voice
    // as the one thing that changed.
    ASSERT_TRUE(mock(R"({"faderId":1,"levelDb":-20})"));
    int steps = 0;
    // Stops at the first cut, or after 400 steps so that a director that never reacts fails the
    // test instead of hanging it.
    while (cuts().empty() && steps < 400) {
        h.step();
        ++steps;
    }
    EXPECT_EQ(cuts(), std::vector<std::string>{"cutToScene:Cam Host"}) << "after " << steps << " steps";
    EXPECT_EQ(h.engine->currentState().activeScene, "Cam Host");
}

}  // namespace
}  // namespace lumastra
