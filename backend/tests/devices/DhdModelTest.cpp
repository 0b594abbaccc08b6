/*
 * Feeds console JSON into a DhdModel and checks what the model then reports about faders, sources
 * and channels. Text goes through parse or parseObject, mostly wrapped by mixerPayload and applied
 * by applyMixer, and results are read back with faderState, sourceState, channels, strips and
 * similar calls. JSON members count faders from 0 while the model numbers them from 1, so member
 * "3" is read back as fader 4. Updates add to what a model already holds, so several tests apply
 * payloads in sequence and check what an earlier one left behind. The last test reads from a
 * second thread while messages are applied.
 */
#include "devices/DhdModel.h"

#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumastra {
namespace {

// Returns the untyped Var because a source list may be an array as well as an object; parseObject
// narrows it where only an object will do.
Poco::Dynamic::Var parse(const std::string& text) {
    return Poco::JSON::Parser().parse(text);
}

// extract throws when the text holds anything but a JSON object, so a mistyped payload fails the
// test instead of being applied as nothing.
Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    return parse(text).extract<Poco::JSON::Object::Ptr>();
}

// Wraps a fader list into the mixer path the console uses in updates.
std::string mixerPayload(const std::string& faders, const std::string& sourceList = "") {
    std::string mixer = "\"faders\":" + faders;
    // The source list sits beside the faders inside mixer "0". Without one the member is left out
    // altogether, so the model sees an update that says nothing about sources.
    if (!sourceList.empty()) mixer += ",\"sourcelist\":" + sourceList;
    return "{\"audio\":{\"mixers\":{\"0\":{" + mixer + "}}}}";
}

void applyMixer(DhdModel& model, const std::string& faders, const std::string& sourceList = "") {
    // The false forbids a bare fader list, so these payloads can only be found through the
    // audio/mixers/0/faders path.
    model.applyFaders(*parseObject(mixerPayload(faders, sourceList)), false);
}

// Keeps the order of strips(), so comparing with a sorted vector checks the ascending order as
// well as the numbers.
std::vector<int> faderNumbers(const DhdModel& model) {
    std::vector<int> numbers;
    for (const auto& strip : model.strips())
        numbers.push_back(strip.fader);
    return numbers;
}

TEST(DhdModel, FaderLevelDecidesOpenStrictlyAboveMinusSixty) {
    struct Case {
        const char* fader;
        bool open;
        double level;
    };
    // The limit itself is closed: -60 gives closed, -59.999 gives open. Levels are stored as sent
    // and not clamped, so -60.0001 and -160 come back unchanged.
    const Case cases[] = {
        {"-59.5", true, -59.5},     {"-60", false, -60.0}, {"-60.0001", false, -60.0001},
        {"-59.999", true, -59.999}, {"0", true, 0.0},      {"\"-12.5\"", true, -12.5},  // numeric text serves
        {"-160", false, -160.0},
    };
    for (const auto& c : cases) {
        DhdModel model;
        applyMixer(model, std::string("{\"3\":{\"fader\":") + c.fader + "}}");
        DhdFader f = model.faderState(4);
        EXPECT_EQ(f.open, c.open) << c.fader;
        EXPECT_DOUBLE_EQ(f.levelDb, c.level) << c.fader;
    }
}

TEST(DhdModel, UnusableLevelKeepsOldLevelAndRecomputesOpen) {
    // "nan" and "inf" are here because common number parsers accept them as text, yet neither can
    // serve as a level.
    for (const char* bad : {"\"loud\"", "null", "\"nan\"", "\"inf\"", "{}", "[1]"}) {
        DhdModel model;
        applyMixer(model, R"({"0":{"fader":-70}})");
        model.mockFaderState(1, true, true);  // open although the level says closed
        // The unusable value still counts as a level report: open is worked out again from the
        // stored -70, which undoes the open state set by the mock.
        applyMixer(model, std::string("{\"0\":{\"fader\":") + bad + "}}");
        DhdFader f = model.faderState(1);
        EXPECT_DOUBLE_EQ(f.levelDb, -70.0) << bad;
        EXPECT_FALSE(f.open) << bad;
    }
}

TEST(DhdModel, MemberNamesGiveFaderNumbers) {
    DhdModel model;
    // Skipped are "x" and "", which hold no number, 2147483647, which has no int successor,
    // 99999999999, which does not fit an int, and "5", whose value is not an object and would
    // otherwise give fader 6.
    applyMixer(model, R"({"0":{},"7abc":{},"  12":{},"+4":{},"x":{},"":{},"2147483647":{},"99999999999":{},)"
                      R"("-1":{},"5":3})");
    // 0 -> 1, "7abc" -> 8, "  12" -> 13, "+4" -> 5, "-1" -> 0; the rest are skipped
    EXPECT_EQ(faderNumbers(model), (std::vector<int>{0, 1, 5, 8, 13}));
}

TEST(DhdModel, FaderMembersAreReadWithConversions) {
    DhdModel model;
    applyMixer(model,
               R"({"1":{"fader":-20,"on":false,"sourceid":12,"label":"Host","_defaultlabel":"Mic 2"}})");
    DhdFader f = model.faderState(2);
    EXPECT_TRUE(f.open);
    EXPECT_FALSE(f.on);
    EXPECT_EQ(f.sourceId, 12);
    EXPECT_EQ(f.label, "Host");
    EXPECT_EQ(f.defaultLabel, "Mic 2");
    // No meter member has arrived yet, so the level reads as silence, and only meterKnown tells
    // that apart from a measured -160.
    EXPECT_FALSE(f.meterKnown);
    EXPECT_DOUBLE_EQ(f.meterDb, -160.0);

    // A number where a text belongs becomes its text; a text where the id belongs is read as a
    // number when it is one; an object where a text belongs does not crash.
    applyMixer(model, R"({"1":{"label":5,"_defaultlabel":{"a":1},"sourceid":"9","on":1}})");
    f = model.faderState(2);
    EXPECT_EQ(f.label, "5");
    EXPECT_EQ(f.sourceId, 9);
    EXPECT_TRUE(f.on);

    // Members that do not convert leave the field alone.
    applyMixer(model, R"({"1":{"sourceid":"nine","on":null,"label":null}})");
    f = model.faderState(2);
    EXPECT_EQ(f.sourceId, 9);
    EXPECT_TRUE(f.on);
    EXPECT_EQ(f.label, "5");

    // A member missing from an update leaves the field alone.
    applyMixer(model, R"({"1":{"fader":-70}})");
    // The level alone changes open: -70 lies below the limit, so the fader that was open at -20 is
    // now closed.
    f = model.faderState(2);
    EXPECT_FALSE(f.open);
    EXPECT_EQ(f.label, "5");
    EXPECT_EQ(f.sourceId, 9);
}

// A negative id is stored as 0, meaning no source, so faders() leaves the fader out. That the
// console sent an id at all is remembered separately, and channelsReported() goes by that.
TEST(DhdModel, NegativeSourceIdStoresZeroButCountsAsReported) {
    DhdModel model;
    applyMixer(model, R"({"0":{"sourceid":-3}})");
    // Both lists have to be marked loaded: before that channelsReported() is true in any case, and
    // the last check would prove nothing.
    model.markLoaded(DhdList::faders);
    model.markLoaded(DhdList::sources);
    EXPECT_EQ(model.faderState(1).sourceId, 0);
    EXPECT_TRUE(model.faders().empty());
    EXPECT_TRUE(model.channelsReported());  // the console does report source ids
}

TEST(DhdModel, MeterIsTheLoudestInputNeverBelowSilence) {
    struct Case {
        const char* input;
        bool known;
        double meter;
    };
    // A non-empty array counts as a reading even if no entry is usable, so [null] is known at
    // -160, while [] or a non-array is no reading. In [-200,-180] the loudest is -180, which is
    // raised to the floor of -160.
    const Case cases[] = {
        {"[-200,-180]", true, -160.0}, {"[-12,-30]", true, -12.0},     {"[-30,\"-6\"]", true, -6.0},
        {"[\"x\",-50]", true, -50.0},  {"[null]", true, -160.0},       {"[]", false, -160.0},
        {"-12", false, -160.0},        {"{\"0\":-12}", false, -160.0},
    };
    for (const auto& c : cases) {
        DhdModel model;
        applyMixer(model, std::string("{\"0\":{\"meter\":{\"_input\":") + c.input + "}}}");
        DhdFader f = model.faderState(1);
        EXPECT_EQ(f.meterKnown, c.known) << c.input;
        EXPECT_DOUBLE_EQ(f.meterDb, c.meter) << c.input;
    }
    // An empty reading keeps the meter that was there.
    DhdModel model;
    applyMixer(model, R"({"0":{"meter":{"_input":[-20]}}})");
    applyMixer(model, R"({"0":{"meter":{"_input":[]}}})");
    applyMixer(model, R"({"0":{"meter":5}})");
    EXPECT_TRUE(model.faderState(1).meterKnown);
    EXPECT_DOUBLE_EQ(model.faderState(1).meterDb, -20.0);
}

TEST(DhdModel, BareFaderListOnlyWhereAllowedAndOnlyWhenEveryMemberFits) {
    struct Case {
        const char* payload;
        bool allowed;
        std::vector<int> faders;
    };
    // One member that does not fit rejects the whole list: "x" or the value 5 leaves no faders at
    // all. Names are judged more strictly here than on the mixer path: " 1" is refused because of
    // its leading space, whereas "  12" is taken there. "12x" still gives 13.
    const Case cases[] = {
        {R"({"0":{"fader":-10},"1":{"fader":-80}})", true, {1, 2}},
        {R"({"0":{"fader":-10},"1":{"fader":-80},"x":{}})", true, {}},
        {R"({"0":{"fader":-10},"1":{"fader":-80}})", false, {}},
        {R"({"0":{},"1":5})", true, {}},
        {R"({"0":{}," 1":{}})", true, {}},
        {R"({})", true, {}},
        {R"({"12x":{}})", true, {13}},
    };
    for (const auto& c : cases) {
        DhdModel model;
        model.applyFaders(*parseObject(c.payload), c.allowed);
        EXPECT_EQ(faderNumbers(model), c.faders) << c.payload << " allowed=" << c.allowed;
    }
}

// Bare lists are allowed in each call, and still nothing is stored: the payloads use mixer "1"
// instead of "0", an array for mixers, an array for faders and a text for audio. "audio" is no
// fader number either, so the bare reading does not take over.
TEST(DhdModel, MixerPathWinsAndNeedsObjectsAllTheWay) {
    DhdModel model;
    model.applyFaders(*parseObject(R"({"audio":{"mixers":{"1":{"faders":{"0":{}}}}}})"), true);
    model.applyFaders(*parseObject(R"({"audio":{"mixers":[{"faders":{"0":{}}}]}})"), true);
    model.applyFaders(*parseObject(R"({"audio":{"mixers":{"0":{"faders":[{"fader":1}]}}}})"), true);
    model.applyFaders(*parseObject(R"({"audio":"x"})"), true);
    EXPECT_TRUE(model.strips().empty());
}

TEST(DhdModel, SourceListAsObjectOrArray) {
    DhdModel model;
    // Source 7 is listed twice and the first listing counts, so its missing label is not replaced
    // by "Guest" from the second. The plain 5 is passed over.
    model.applySourceList(parse(
        R"([{"_sourceid":7},{"_sourceid":7,"_label":"Guest"},5,{"_sourceid":3,"_defaultlabel":"Line 3"}])"));
    // The payload names fader 5 before fader 2, but the label comes from the lower number and the
    // channel's faders are listed in ascending order.
    applyMixer(model, R"({"4":{"sourceid":7,"label":"Desk 5"},"1":{"sourceid":7,"label":"Desk 2"}})");
    auto channels = model.channels();
    // Fatal on purpose: the lines below index into the vector and must not run if it is shorter.
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].sourceId, 7);
    EXPECT_EQ(channels[0].label, "Desk 2");  // the first listing's empty label, filled by the first fader
    EXPECT_EQ(channels[0].faders, (std::vector<int>{2, 5}));
    EXPECT_EQ(channels[1].sourceId, 3);
    EXPECT_EQ(channels[1].label, "Line 3");
    EXPECT_TRUE(channels[1].faders.empty());

    DhdModel byName;
    // Three entries give no channel: "y" is not an index, source id 0 means no source, and the
    // value of "4" is not an object.
    byName.applySourceList(parse(R"({"2":{"_sourceid":20,"_label":"B"},"1":{"_sourceid":10,"_label":"A"},)"
                                 R"("y":{"_sourceid":30},"3":{"_sourceid":0,"_label":"none"},"4":"x"})"));
    channels = byName.channels();
    ASSERT_EQ(channels.size(), 2u);
    EXPECT_EQ(channels[0].sourceId, 10);  // ascending index, not document order
    EXPECT_EQ(channels[1].sourceId, 20);

    // Other types are no source list; a source list inside a fader payload is applied too.
    DhdModel other;
    other.applySourceList(Poco::Dynamic::Var(std::string("sources")));
    other.applySourceList(Poco::Dynamic::Var(5));
    EXPECT_TRUE(other.channels().empty());
    applyMixer(other, "{}", R"([{"_sourceid":"4","_label":6}])");
    channels = other.channels();
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(channels[0].sourceId, 4);
    EXPECT_EQ(channels[0].label, "6");
}

TEST(DhdModel, ChannelOrderAndLabelsFromFaders) {
    DhdModel model;
    model.applySourceList(parse(R"({"0":{"_sourceid":50,"_label":"Listed"}})"));
    // Listed sources come first, then those known only from faders, in fader order and not by id:
    // source 9 on fader 1 precedes source 4 on fader 2. Fader 4 carries id 0 and makes no channel.
    applyMixer(model, R"({"0":{"sourceid":9,"_defaultlabel":"Mic 1"},"1":{"sourceid":4,"label":"Guest"},)"
                      R"("2":{"sourceid":9,"label":"Other"},"3":{"sourceid":0,"label":"Free"}})");
    auto channels = model.channels();
    ASSERT_EQ(channels.size(), 3u);
    EXPECT_EQ(channels[0].sourceId, 50);
    EXPECT_EQ(channels[0].label, "Listed");
    EXPECT_TRUE(channels[0].faders.empty());
    EXPECT_EQ(channels[1].sourceId, 9);
    // Fader 1 has no label of its own, so its default label is used. It is the first fader of
    // source 9, so "Other" on fader 3 does not count.
    EXPECT_EQ(channels[1].label, "Mic 1");
    EXPECT_EQ(channels[1].faders, (std::vector<int>{1, 3}));
    EXPECT_EQ(channels[2].sourceId, 4);
    EXPECT_EQ(channels[2].faders, (std::vector<int>{2}));

    // faders() holds only faders with a source, while strips() below also returns fader 4, which
    // has none.
    EXPECT_EQ(model.faders(), (std::map<int, int>{{1, 9}, {2, 4}, {3, 9}}));
    auto strips = model.strips();
    ASSERT_EQ(strips.size(), 4u);
    EXPECT_EQ(strips[0].label, "Mic 1");
    EXPECT_EQ(strips[3].fader, 4);
    EXPECT_EQ(strips[3].label, "Free");
}

TEST(DhdModel, ChannelsReportedIsFalseOnlyForAConsoleWithoutSources) {
    // Runs through all 16 combinations of the four facts, one bit each. Only bits 3, both lists
    // loaded with neither ids nor a source list seen, expects false.
    for (int bits = 0; bits < 16; ++bits) {
        bool fadersLoaded = bits & 1, sourcesLoaded = bits & 2, sourceIds = bits & 4, sourceList = bits & 8;
        DhdModel model;
        if (fadersLoaded) model.markLoaded(DhdList::faders);
        if (sourcesLoaded) model.markLoaded(DhdList::sources);
        // An id of 0 is enough: what counts is that the console sends the member, not that a
        // source is assigned.
        if (sourceIds) applyMixer(model, R"({"0":{"sourceid":0}})");
        // An entry without an id makes no channel, yet it shows that the console has a source
        // list.
        if (sourceList) model.applySourceList(parse(R"([{"_label":"x"}])"));
        bool expected = !(fadersLoaded && sourcesLoaded && !sourceIds && !sourceList);
        EXPECT_EQ(model.channelsReported(), expected) << "bits " << bits;
    }
}

TEST(DhdModel, SourceStatePicksLiveFaderThenHigherLevelThenLowerNumber) {
    struct Fader {
        int number;
        bool open, on;
        double level;
    };
    struct Case {
        const char* name;
        std::vector<Fader> faders;
        int chosen;
    };
    // Live means open and on together, and it outranks the level: fader 6 at -40 beats fader 2 at
    // -10 because fader 2 is off. Level decides only between faders that are equally live, and the
    // lower number only on equal levels.
    const Case cases[] = {
        {"open+on beats open+off with higher level", {{2, true, false, -10}, {6, true, true, -40}}, 6},
        {"both live: higher level", {{2, true, true, -30}, {6, true, true, -20}}, 6},
        {"both live: tie keeps lower number", {{2, true, true, -20}, {6, true, true, -20}}, 2},
        {"both not live: higher level", {{2, false, true, -70}, {6, true, false, -5}}, 6},
        {"live first stays before louder dead", {{2, true, true, -50}, {6, false, false, 0}}, 2},
        {"closed and on is not live", {{2, false, true, -10}, {6, true, true, -55}}, 6},
        {"single fader", {{3, false, false, -90}}, 3},
    };
    for (const auto& c : cases) {
        DhdModel model;
        for (const auto& f : c.faders) {
            model.mockSource(f.number, 5, std::nullopt);
            std::string index = std::to_string(f.number - 1);
            applyMixer(model, "{\"" + index + "\":{\"fader\":" + std::to_string(f.level) + "}}");
            // Has to follow the level update, which works open out again from the level: the
            // closed fader at -10 would otherwise be open and the case would test something else.
            model.mockFaderState(f.number, f.open, f.on);
        }
        DhdSourceState s = model.sourceState(5);
        EXPECT_TRUE(s.found) << c.name;
        EXPECT_EQ(s.fader, c.chosen) << c.name;
        EXPECT_EQ(s.state.sourceId, 5) << c.name;
        // The one-pass reading of every source (a director step's) picks the same fader.
        const auto all = model.sourceStates();
        ASSERT_EQ(all.size(), 1u) << c.name;
        EXPECT_EQ(all.at(5).fader, c.chosen) << c.name;
    }
}

TEST(DhdModel, SourceStateMeterIsTheLoudestKnownOverAllFadersOfTheSource) {
    DhdModel model;
    applyMixer(model, R"({"0":{"sourceid":5,"fader":-10,"meter":{"_input":[-40]}},)"
                      R"("1":{"sourceid":5,"fader":-80,"meter":{"_input":[-15]}},)"
                      R"("2":{"sourceid":5,"fader":-90},"3":{"sourceid":6,"meter":{"_input":[0]}}})");
    // Fader 1 supplies the state with its level of -10, but the meter comes from fader 2: -15 is
    // louder than -40 even though that fader is closed. Fader 3 has no reading and does not count,
    // and the 0 on fader 4 belongs to source 6.
    DhdSourceState s = model.sourceState(5);
    EXPECT_EQ(s.fader, 1);
    EXPECT_DOUBLE_EQ(s.state.levelDb, -10.0);
    EXPECT_TRUE(s.state.meterKnown);
    EXPECT_DOUBLE_EQ(s.state.meterDb, -15.0);
    const auto all = model.sourceStates();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.at(5).fader, 1);
    EXPECT_DOUBLE_EQ(all.at(5).state.meterDb, -15.0);
    EXPECT_EQ(all.at(6).fader, 4);
    EXPECT_DOUBLE_EQ(all.at(6).state.meterDb, 0.0);

    DhdModel silent;
    applyMixer(silent, R"({"0":{"sourceid":5,"fader":-10}})");
    s = silent.sourceState(5);
    EXPECT_TRUE(s.found);
    EXPECT_FALSE(s.state.meterKnown);
    EXPECT_DOUBLE_EQ(s.state.meterDb, -160.0);
}

TEST(DhdModel, UnknownSourcesAndFadersHaveFixedReadings) {
    DhdModel model;
    applyMixer(model, R"({"0":{"sourceid":5,"fader":0}})");
    // 0 and -1 are never valid source ids, and 6 is valid but on no fader; all three give the same
    // reading.
    for (int id : {0, -1, 6}) {
        DhdSourceState s = model.sourceState(id);
        EXPECT_FALSE(s.found) << id;
        EXPECT_EQ(s.fader, 0) << id;
        EXPECT_FALSE(s.state.open) << id;
        EXPECT_FALSE(s.state.on) << id;
        EXPECT_DOUBLE_EQ(s.state.meterDb, -160.0) << id;
    }
    // A fader with no entry reads as open and on at 0 dB, the opposite of an unknown source, which
    // reads as closed and off.
    DhdFader never = model.faderState(9);
    EXPECT_TRUE(never.open);
    EXPECT_TRUE(never.on);
    EXPECT_DOUBLE_EQ(never.levelDb, 0.0);
    EXPECT_FALSE(never.meterKnown);
    EXPECT_EQ(never.sourceId, 0);
    // A fader entry made by a mock request starts closed.
    model.mockMeter(9, -20);
    EXPECT_FALSE(model.faderState(9).open);
}

TEST(DhdModel, MockSettersChangeOnlyWhatTheyName) {
    DhdModel model;
    applyMixer(model, R"({"1":{"fader":-30,"sourceid":4,"label":"Desk"}})");
    model.mockMeter(2, -7.5);
    DhdFader f = model.faderState(2);
    EXPECT_DOUBLE_EQ(f.levelDb, -30.0);
    EXPECT_TRUE(f.open);
    EXPECT_TRUE(f.meterKnown);
    EXPECT_DOUBLE_EQ(f.meterDb, -7.5);

    // Closes the fader while its level stays at -30, so open and level can disagree until the next
    // level update.
    model.mockFaderState(2, false, false);
    f = model.faderState(2);
    EXPECT_FALSE(f.open);
    EXPECT_FALSE(f.on);
    EXPECT_DOUBLE_EQ(f.levelDb, -30.0);

    // An id of -1 means keep the source and nullopt means keep the label. An id of 0, used below,
    // is a real value that takes the source away.
    model.mockSource(2, -1, std::nullopt);
    EXPECT_EQ(model.faderState(2).sourceId, 4);
    EXPECT_EQ(model.faderState(2).label, "Desk");
    model.mockSource(2, 0, std::string("Renamed"));
    EXPECT_EQ(model.faderState(2).sourceId, 0);
    EXPECT_EQ(model.faderState(2).label, "Renamed");

    model.mockSource(7, -1, std::nullopt);  // only makes the entry
    EXPECT_EQ(faderNumbers(model), (std::vector<int>{2, 7}));
    EXPECT_FALSE(model.faderState(7).open);

    // mockSource never sets the source-id flag: the console's report decides that.
    DhdModel mocked;
    mocked.mockSource(8, 3, std::nullopt);
    mocked.markLoaded(DhdList::faders);
    mocked.markLoaded(DhdList::sources);
    EXPECT_FALSE(mocked.channelsReported());
    // The mocked assignment is still visible here; only the report about the console ignores it.
    EXPECT_EQ(mocked.faders(), (std::map<int, int>{{8, 3}}));
}

TEST(DhdModel, ClearEmptiesEverything) {
    DhdModel model;
    applyMixer(model, R"({"0":{"sourceid":5}})", R"([{"_sourceid":5}])");
    model.markLoaded(DhdList::faders);
    model.markLoaded(DhdList::sources);
    model.clear();
    EXPECT_TRUE(model.strips().empty());
    EXPECT_TRUE(model.channels().empty());
    EXPECT_TRUE(model.channelsReported());  // nothing loaded any more
    // the source-id flag went too: loading again without ids reports no channels
    model.markLoaded(DhdList::faders);
    model.markLoaded(DhdList::sources);
    // The source-list mark has to be gone as well, since either mark alone would make this true.
    EXPECT_FALSE(model.channelsReported());
}

// The console link applies a message while the director and the web API read: a reader sees a
// message whole or not at all, never the fader of a message without its source list entry.
TEST(DhdModel, ReadersSeeAMessageWholeOrNotAtAll) {
    DhdModel model;
    const auto payload =
        parseObject(mixerPayload(R"({"2":{"sourceid":11}})", R"({"3":{"_sourceid":11,"_label":"Guest"}})"));
    std::atomic<bool> done{false};
    std::atomic<int> seen{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            for (const auto& channel : model.channels()) {
                ++seen;
                // Either half of the message shows up here: with only the fader applied the label
                // would be missing, and with only the source list applied the channel would have
                // no faders. After a clear there are no channels, so an empty model counts as
                // neither seen nor torn.
                if (channel.label != "Guest" || channel.faders != std::vector<int>{3}) ++torn;
            }
        }
    });
    // Enough rounds that a reader lands between the two halves of a torn update many times over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Runs at least 5000 rounds and then goes on until the reader has seen 1000 channels or the 5
    // seconds are over. The check at the end of the body lets the deadline cut the first 5000
    // rounds short too.
    for (int round = 0; round < 5000 || (seen < 1000 && std::chrono::steady_clock::now() < deadline);
         ++round) {
        // Each round has to start empty: applied over a model that already holds the message, a
        // half-finished update would look the same as a complete one.
        model.clear();
        model.applyFaders(*payload, false);
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // Must be set before the join, as the reader loops until it sees it.
    done = true;
    reader.join();
    // Without a single channel read, a torn count of zero would mean nothing.
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " channels read";
}

}  // namespace
}  // namespace lumastra
