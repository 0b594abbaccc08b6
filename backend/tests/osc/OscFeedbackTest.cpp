// The feedback side against a running server: the state list, changes, subscriptions, meters and
// configured targets, received on real UDP sockets on 127.0.0.1.

#include "osc/OscFeedback.h"
#include "osc/OscPacketCases.h"
#include "osc/OscStudio.h"

#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

namespace lumastra::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kWholeList = {
    "/mode s manual",
    "/pacing s normal",
    "/mode/auto i 0",
    "/mode/manual i 1",
    "/pacing/fast i 0",
    "/pacing/normal i 1",
    "/pacing/relaxed i 0",
    "/record i 0",
    "/ui/show_configuration i 1",
    "/perspective/1/name s Wide",
    "/perspective/1/tally i 1",
    "/perspective/1/cued i 0",
    "/perspective/1/speaking i 0",
    "/perspective/2/name s Host",
    "/perspective/2/tally i 0",
    "/perspective/2/cued i 0",
    "/perspective/2/speaking i 0",
    "/perspective/3/name s Guest",
    "/perspective/3/tally i 0",
    "/perspective/3/cued i 0",
    "/perspective/3/speaking i 0",
};

const std::vector<std::string> kToAuto = {"/mode s auto", "/mode/auto i 1", "/mode/manual i 0"};

std::vector<std::string> describeList(const std::vector<OscMessage>& list) {
    std::vector<std::string> out;
    for (const auto& m : list)
        out.push_back(describeOsc(m));
    return out;
}

TEST(OscFeedbackLists, StateAndMeterListsOfASnapshot) {
    DirectorSnapshot snapshot;
    snapshot.mode = "auto";
    snapshot.pacing = "relaxed";
    snapshot.recording = true;
    snapshot.ui.show_configuration = false;
    snapshot.perspectives = {{"a", "Alpha", 1, "A", true, false, true, -125.0},
                             {"b", "Beta", 2, "B", false, true, false, -124.9},
                             {"c", "Gamma", 3, "C", false, false, false, -3.0}};
    EXPECT_EQ(describeList(OscServer::stateMessages(snapshot)),
              (std::vector<std::string>{"/mode s auto",
                                        "/pacing s relaxed",
                                        "/mode/auto i 1",
                                        "/mode/manual i 0",
                                        "/pacing/fast i 0",
                                        "/pacing/normal i 0",
                                        "/pacing/relaxed i 1",
                                        "/record i 1",
                                        "/ui/show_configuration i 0",
                                        "/perspective/1/name s Alpha",
                                        "/perspective/1/tally i 1",
                                        "/perspective/1/cued i 0",
                                        "/perspective/1/speaking i 1",
                                        "/perspective/2/name s Beta",
                                        "/perspective/2/tally i 0",
                                        "/perspective/2/cued i 1",
                                        "/perspective/2/speaking i 0",
                                        "/perspective/3/name s Gamma",
                                        "/perspective/3/tally i 0",
                                        "/perspective/3/cued i 0",
                                        "/perspective/3/speaking i 0"}));
    const auto meters = OscServer::meterMessages(snapshot);
    ASSERT_EQ(meters.size(), 3u);
    EXPECT_EQ(meters[0].address, "/perspective/1/level/db");
    EXPECT_EQ(meters[0].arguments.at(0).floatValue, -160.0f);  // at the floor
    EXPECT_EQ(meters[1].arguments.at(0).floatValue, static_cast<float>(-124.9));
    EXPECT_EQ(meters[2].address, "/perspective/3/level/db");
    EXPECT_EQ(meters[2].arguments.at(0).floatValue, -3.0f);
    EXPECT_TRUE(OscServer::meterMessages(DirectorSnapshot{}).empty());
}

// The tests drive the feedback cycles by hand, and close every read with the answer to a later
// "/info": what a cycle sends is known exactly, and "nothing" is proved, not waited for.
std::unique_ptr<OscStudio> handStudio(
    const std::string& settings = OscStudio::studioSettings(),
    std::function<Poco::Net::SocketAddress(const std::string&)> resolve = nullptr) {
    return std::make_unique<OscStudio>(settings, std::make_shared<FakeSwitcher>(), std::move(resolve), true);
}

const std::vector<std::string> kNothing;
const std::vector<std::string> kMeters = {"/perspective/1/level/db f -160", "/perspective/2/level/db f -160",
                                          "/perspective/3/level/db f -160"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(OscFeedback, ASubscriberGetsTheWholeListOnceThenOnlyChanges) {
    auto studio = handStudio();
    OscController subscriber(studio->port());
    subscriber.send("/subscribe");
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);  // the list goes with the next cycle
    EXPECT_TRUE(studio->log.contains("OSC: " + subscriber.address() + " subscribed"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kWholeList);

    // A change made elsewhere (the web API calls the same operation) goes with the next cycle.
    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kToAuto);
    // Renewing changes nothing else: no whole list again.
    subscriber.send("/subscribe");
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);
    ASSERT_TRUE(studio->cycle());
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);

    // A value that changes back between two cycles is not sent at all; a perspective added is
    // sent as the changes of its new addresses.
    ASSERT_TRUE(studio->director->setMode("manual"));
    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->h.store->applyUpdate(R"({"channels": [
        {"id": "wide", "name": "Wide", "targetInput": 4, "targetScene": "Studio Wide"},
        {"id": "host", "name": "Host", "targetInput": 2, "targetScene": "Cam Host"},
        {"id": "guest", "name": "Guest", "targetInput": 3, "targetScene": "Cam Guest"},
        {"id": "fourth", "name": "Fourth", "targetInput": 5, "targetScene": "Cam 4"}]})"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(),
              (std::vector<std::string>{"/perspective/4/name s Fourth", "/perspective/4/tally i 0",
                                        "/perspective/4/cued i 0", "/perspective/4/speaking i 0"}));
    subscriber.send("/unsubscribe");
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);
    EXPECT_TRUE(studio->log.contains("OSC: " + subscriber.address() + " unsubscribed"));
    ASSERT_TRUE(studio->director->setMode("manual"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);
}

TEST(OscFeedback, ASubscriptionThatIsNotRenewedEndsAfter10Seconds) {
    auto studio = handStudio();
    OscController subscriber(studio->port());
    subscriber.send("/subscribe");
    subscriber.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kWholeList);
    studio->skewMs += 9999;
    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kToAuto);
    studio->skewMs += 1;  // 10 s after the subscription
    ASSERT_TRUE(studio->director->setMode("manual"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);
    // Subscribing again counts as new: logged again, the whole list again (with what changed while
    // nobody followed), then only changes.
    studio->log.clear();
    subscriber.send("/subscribe");
    subscriber.beforeAnswer();
    EXPECT_TRUE(studio->log.contains("OSC: " + subscriber.address() + " subscribed"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kWholeList);
    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kToAuto);
}

TEST(OscFeedback, RefreshSendsTheWholeListOncePerCycleHoweverOftenItIsAsked) {
    auto studio = handStudio();
    OscController controller(studio->port());
    const std::string refresh = encodeOscMessage({"/refresh", {}});
    controller.sendRaw(bundleOf({refresh, refresh}));
    EXPECT_EQ(controller.beforeAnswer(), kNothing);
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(controller.beforeAnswer(), kWholeList);
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(controller.beforeAnswer(), kNothing);
    controller.send("/refresh", {makeOscInt(0)});  // does not trigger
    controller.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(controller.beforeAnswer(), kNothing);
    controller.send("/refresh");
    controller.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(controller.beforeAnswer(), kWholeList);
}

// A full datagram of "/refresh" or "/subscribe" from one sender (which may be forged) must not be
// answered with one whole list per message.
TEST(OscFeedback, AFloodOfRefreshesOrSubscriptionsGetsAtMostOneWholeListPerCycle) {
    for (const std::string address : {"/refresh", "/subscribe"}) {
        SCOPED_TRACE(address);
        auto studio = handStudio();
        OscController controller(studio->port());
        // Meters go out at the end of every cycle.
        controller.send("/subscribe/meters");
        controller.beforeAnswer();
        ASSERT_TRUE(studio->cycle());
        ASSERT_EQ(controller.beforeAnswer(), kMeters);
        const std::string message = encodeOscMessage({address, {}});
        const std::size_t count = (65000 - 16) / (4 + message.size());
        controller.sendRaw(bundleOf(std::vector<std::string>(count, message)));
        EXPECT_EQ(controller.beforeAnswer(), kNothing);

        // One whole list in the next cycle, then only the meters.
        ASSERT_TRUE(studio->cycle());
        EXPECT_EQ(controller.beforeAnswer(), joined(kWholeList, kMeters));
        for (int cycle = 0; cycle < 3; ++cycle) {
            ASSERT_TRUE(studio->cycle());
            EXPECT_EQ(controller.beforeAnswer(), kMeters) << "cycle " << cycle;
        }
    }
}

TEST(OscFeedback, TheSubscriptionPortComesFromANumericArgument) {
    auto studio = handStudio();
    OscController sender(studio->port());
    OscController other(studio->port());
    struct Case {
        OscArgument argument;
        bool toOther;
    };
    const Case cases[] = {
        {makeOscInt(other.port()), true},
        {makeOscFloat(static_cast<float>(other.port()) + 0.7f), other.port() < 16384},  // float precision
        {makeOscInt(0), false},
        {makeOscInt(65536), false},
        {makeOscString(std::to_string(other.port())), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describeOsc({"/subscribe/meters", {c.argument}}));
        if (c.argument.kind == OscArgumentKind::Float && !c.toOther) continue;  // port too large to test
        sender.send("/subscribe/meters", {c.argument});
        sender.beforeAnswer();
        OscController& receiver = c.toOther ? other : sender;
        OscController& silent = c.toOther ? sender : other;
        ASSERT_TRUE(studio->cycle());
        EXPECT_EQ(receiver.beforeAnswer(), kMeters);
        EXPECT_EQ(silent.beforeAnswer(), kNothing);
        sender.send("/unsubscribe", {c.argument});
        sender.beforeAnswer();
        EXPECT_TRUE(studio->log.count("OSC: ") > 0 && studio->log.contains("unsubscribed"))
            << studio->log.dump();
        studio->log.clear();
        ASSERT_TRUE(studio->cycle());
        EXPECT_EQ(receiver.beforeAnswer(), kNothing);
        EXPECT_EQ(silent.beforeAnswer(), kNothing);
    }
}

TEST(OscFeedback, MetersGoToEverySubscriberEveryCycleAndANinthIsRefused) {
    auto studio = handStudio();
    std::vector<std::unique_ptr<OscController>> subscribers;
    for (int i = 0; i < 9; ++i) {
        subscribers.push_back(std::make_unique<OscController>(studio->port()));
        subscribers.back()->send("/subscribe/meters");
        subscribers.back()->beforeAnswer();
    }
    EXPECT_TRUE(
        studio->log.contains("OSC: subscription from " + subscribers[8]->address() + " refused -- 8 already"))
        << studio->log.dump();

    // One datagram of meters per cycle for each of the eight, none for the ninth.
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_TRUE(studio->cycle());
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(subscribers[i]->beforeAnswer(), kMeters) << i;
        EXPECT_EQ(subscribers[8]->beforeAnswer(), kNothing);
    }
    // The eight keep renewing; the ninth is still refused. (The clock moves a whole warning window,
    // which is also a subscription's lifetime: the eight renew after the move, before the ninth.)
    studio->nextWarningWindow();
    for (int i = 0; i < 8; ++i) {
        subscribers[i]->send("/subscribe/meters");
        subscribers[i]->beforeAnswer();
    }
    subscribers[8]->send("/subscribe/meters");
    subscribers[8]->beforeAnswer();
    EXPECT_TRUE(
        studio->log.contains("OSC: subscription from " + subscribers[8]->address() + " refused -- 8 already"))
        << studio->log.dump();
    ASSERT_TRUE(studio->cycle());
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(subscribers[i]->beforeAnswer(), kMeters) << i;
    EXPECT_EQ(subscribers[8]->beforeAnswer(), kNothing);
}

TEST(OscFeedback, ConfiguredTargetsGetTheWholeListOnceThenChanges) {
    auto studio = handStudio();
    OscController target(studio->port());
    studio->configure(R"({"osc": {"targets": ["127.0.0.1:)" + std::to_string(target.port()) + R"("]}})");
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(target.beforeAnswer(), kWholeList);

    // Saving the same list again changes nothing; a target that also subscribes gets each change twice.
    studio->configure(R"({"osc": {"targets": ["127.0.0.1:)" + std::to_string(target.port()) + R"("]}})");
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(target.beforeAnswer(), kNothing);
    target.send("/subscribe");
    target.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(target.beforeAnswer(), kWholeList);
    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(target.beforeAnswer(), joined(kToAuto, kToAuto));
}

TEST(OscFeedback, AHangingTargetLookupDoesNotHoldTheCycle) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto resolve = [release](const std::string& text) {
        if (text.rfind("slow.test:", 0) == 0) {
            waitUntil([&] { return release->load(); }, 120000ms);
            throw Poco::Net::HostNotFoundException("slow.test");
        }
        if (text.rfind("six.test:", 0) == 0) return Poco::Net::SocketAddress("::1", 9000);
        return Poco::Net::SocketAddress(text);
    };
    auto studio = handStudio(OscStudio::studioSettings(), resolve);
    OscController target(studio->port());
    OscController subscriber(studio->port());
    const std::string targetText = "127.0.0.1:" + std::to_string(target.port());
    studio->configure(R"({"osc": {"targets": [")" + targetText + R"("]}})");
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(target.beforeAnswer(), kWholeList);
    subscriber.send("/subscribe");
    subscriber.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kWholeList);

    // While the new list is looked up, the last good one stays in use and the cycles go on.
    studio->configure(R"({"osc": {"targets": [")" + targetText + R"(", "slow.test:9000"]}})");
    ASSERT_TRUE(studio->cycle());  // starts the lookup
    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kToAuto);
    EXPECT_EQ(target.beforeAnswer(), kToAuto);

    *release = true;
    const auto cycleUntilWarning = [&](const std::string& text) {
        return waitUntil([&] { return studio->cycle() && studio->log.countStartingWith(text) > 0; }, 60000ms);
    };
    EXPECT_TRUE(cycleUntilWarning("OSC: feedback target slow.test:9000 not found: Host not found: slow.test"))
        << studio->log.dump();
    // The target was there before: no whole list for it.
    EXPECT_EQ(target.beforeAnswer(), kNothing);

    studio->nextWarningWindow();
    studio->configure(R"({"osc": {"targets": ["six.test:9000"]}})");
    EXPECT_TRUE(cycleUntilWarning("OSC: feedback target six.test:9000 is not IPv4 -- skipped"))
        << studio->log.dump();
}

TEST(OscFeedback, ADatagramTheKernelRefusesIsReportedAndTheOthersOfTheCycleStillGo) {
    // A name too long for any UDP datagram: its message goes alone, ahead of the bundle with the
    // rest, and cannot be sent.
    std::string settings = OscStudio::studioSettings();
    const std::string host = R"("name": "Host")";
    settings.replace(settings.find(host), host.size(), R"("name": ")" + std::string(70000, 'n') + "\"");
    auto studio = handStudio(settings);
    OscController first(studio->port());
    OscController second(studio->port());
    // Both subscribe in one datagram, so that both whole lists go out in the same cycle: the
    // refused datagram of the first recipient stands in the middle of that cycle's datagrams.
    first.sendRaw(bundleOf({encodeOscMessage({"/subscribe", {makeOscInt(first.port())}}),
                            encodeOscMessage({"/subscribe", {makeOscInt(second.port())}})}));
    first.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    std::vector<std::string> rest = kWholeList;
    std::erase(rest, "/perspective/2/name s Host");
    EXPECT_EQ(first.beforeAnswer(), rest);
    EXPECT_EQ(second.beforeAnswer(), rest);
    EXPECT_TRUE(studio->log.countStartingWith("OSC: sending to 127.0.0.1:") > 0) << studio->log.dump();

    ASSERT_TRUE(studio->director->setMode("auto"));
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(first.beforeAnswer(), kToAuto);
    EXPECT_EQ(second.beforeAnswer(), kToAuto);
}

TEST(OscFeedback, AfterARestartSubscribersMustSubscribeAgain) {
    auto studio = handStudio();
    OscController subscriber(studio->port());
    subscriber.send("/subscribe/meters");
    subscriber.beforeAnswer();
    ASSERT_TRUE(studio->cycle());
    ASSERT_EQ(subscriber.beforeAnswer(), kMeters);
    studio->configure(R"({"osc": {"port": )" + std::to_string(freeUdpPort()) + "}}");
    subscriber.setServerPort(studio->port());
    ASSERT_TRUE(studio->cycle());
    EXPECT_EQ(subscriber.beforeAnswer(), kNothing);
}

}  // namespace
}  // namespace lumastra::test
