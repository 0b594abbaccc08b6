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

TEST(OscFeedback, ASubscriberGetsTheWholeListOnceThenOnlyChanges) {
    OscStudio studio;
    OscController subscriber(studio.port());
    subscriber.send("/subscribe");
    EXPECT_EQ(subscriber.messages(kWholeList.size()), kWholeList);
    EXPECT_TRUE(studio.log.contains("OSC: " + subscriber.address() + " subscribed"));
    subscriber.drain();

    // A change made elsewhere (the web API calls the same operation) arrives within two cycles.
    ASSERT_TRUE(studio.director->setMode("auto"));
    EXPECT_EQ(subscriber.messages(3, 100ms + 50ms), kToAuto);
    // Renewing changes nothing else: no whole list again.
    subscriber.send("/subscribe");
    EXPECT_TRUE(subscriber.datagrams(200ms).empty());

    // A value that changes back within a cycle is not sent at all; a perspective added is sent as
    // the changes of its new addresses.
    ASSERT_TRUE(studio.h.store->applyUpdate(R"({"channels": [
        {"id": "wide", "name": "Wide", "targetInput": 4, "targetScene": "Studio Wide"},
        {"id": "host", "name": "Host", "targetInput": 2, "targetScene": "Cam Host"},
        {"id": "guest", "name": "Guest", "targetInput": 3, "targetScene": "Cam Guest"},
        {"id": "fourth", "name": "Fourth", "targetInput": 5, "targetScene": "Cam 4"}]})"));
    EXPECT_EQ(subscriber.messages(4, 300ms),
              (std::vector<std::string>{"/perspective/4/name s Fourth", "/perspective/4/tally i 0",
                                        "/perspective/4/cued i 0", "/perspective/4/speaking i 0"}));
    subscriber.send("/unsubscribe");
    EXPECT_TRUE(
        waitUntil([&] { return studio.log.contains("OSC: " + subscriber.address() + " unsubscribed"); }));
    ASSERT_TRUE(studio.director->setMode("manual"));
    EXPECT_TRUE(subscriber.datagrams(200ms).empty());
}

TEST(OscFeedback, ASubscriptionThatIsNotRenewedEndsAfter10Seconds) {
    OscStudio studio;
    OscController subscriber(studio.port());
    subscriber.send("/subscribe");
    subscriber.messages(kWholeList.size());
    studio.skewMs += 9999;
    ASSERT_TRUE(studio.director->setMode("auto"));
    EXPECT_EQ(subscriber.messages(3, 300ms), kToAuto);
    studio.skewMs += 1;  // 10 s after the subscription
    ASSERT_TRUE(studio.director->setMode("manual"));
    EXPECT_TRUE(subscriber.datagrams(300ms).empty());
    // Subscribing again counts as new: logged again, the whole list again (with what changed while
    // nobody followed), then only changes.
    studio.log.clear();
    subscriber.send("/subscribe");
    EXPECT_EQ(subscriber.messages(kWholeList.size()), kWholeList);
    EXPECT_TRUE(studio.log.contains("OSC: " + subscriber.address() + " subscribed"));
    ASSERT_TRUE(studio.director->setMode("auto"));
    EXPECT_EQ(subscriber.messages(3, 300ms), kToAuto);
}

TEST(OscFeedback, RefreshSendsTheWholeListOncePerCycleHoweverOftenItIsAsked) {
    OscStudio studio;
    OscController controller(studio.port());
    const std::string refresh = encodeOscMessage({"/refresh", {}});
    controller.sendRaw(bundleOf({refresh, refresh}));
    EXPECT_EQ(controller.messages(kWholeList.size()), kWholeList);
    EXPECT_TRUE(controller.datagrams(200ms).empty());
    controller.send("/refresh", {makeOscInt(0)});  // does not trigger
    EXPECT_TRUE(controller.datagrams(200ms).empty());
    controller.send("/refresh");
    EXPECT_EQ(controller.messages(kWholeList.size()), kWholeList);
}

// A full datagram of "/refresh" or "/subscribe" from one sender (which may be forged) must not be
// answered with one whole list per message.
TEST(OscFeedback, AFloodOfRefreshesOrSubscriptionsGetsAtMostOneWholeListPerCycle) {
    for (const std::string address : {"/refresh", "/subscribe"}) {
        SCOPED_TRACE(address);
        OscStudio studio;
        OscController controller(studio.port());
        // Meters go out at the end of every cycle: they tell the cycles apart.
        controller.send("/subscribe/meters");
        ASSERT_EQ(controller.messages(3).size(), 3u);
        const std::string message = encodeOscMessage({address, {}});
        const std::size_t count = (65000 - 16) / (4 + message.size());
        controller.sendRaw(bundleOf(std::vector<std::string>(count, message)));

        // Whole lists (each one datagram beginning with "/mode") and the meters between them, until
        // a list came and three cycles more went by.
        int lists = 0;
        int listsThisCycle = 0;
        int maxPerCycle = 0;
        int cyclesAfter = 0;
        controller.datagrams(5000ms, [&](const std::vector<std::string>& got) {
            std::vector<OscMessage> parsed;
            const std::string& last = got.back();
            if (!parseOscPacket(reinterpret_cast<const uint8_t*>(last.data()), last.size(), parsed) ||
                parsed.empty())
                return false;
            if (parsed.front().address == "/mode") {
                ++lists;
                maxPerCycle = std::max(maxPerCycle, ++listsThisCycle);
            } else if (parsed.front().address == "/perspective/1/level/db") {
                listsThisCycle = 0;
                if (lists > 0) ++cyclesAfter;
            }
            return cyclesAfter >= 3;
        });
        EXPECT_GE(lists, 1);
        EXPECT_EQ(maxPerCycle, 1);
        EXPECT_GE(cyclesAfter, 3);
    }
}

TEST(OscFeedback, TheSubscriptionPortComesFromANumericArgument) {
    OscStudio studio;
    OscController sender(studio.port());
    OscController other(studio.port());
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
        OscController& receiver = c.toOther ? other : sender;
        OscController& silent = c.toOther ? sender : other;
        EXPECT_EQ(receiver.messages(3), (std::vector<std::string>{"/perspective/1/level/db f -160",
                                                                  "/perspective/2/level/db f -160",
                                                                  "/perspective/3/level/db f -160"}));
        sender.send("/unsubscribe", {c.argument});
        ASSERT_TRUE(
            waitUntil([&] { return studio.log.count("OSC: ") > 0 && studio.log.contains("unsubscribed"); }));
        studio.log.clear();
        receiver.drain();
        EXPECT_TRUE(silent.datagrams(100ms).empty());
    }
}

TEST(OscFeedback, MetersGoToEverySubscriberEveryCycleAndANinthIsRefused) {
    OscStudio studio;
    std::vector<std::unique_ptr<OscController>> subscribers;
    for (int i = 0; i < 9; ++i) {
        subscribers.push_back(std::make_unique<OscController>(studio.port()));
        subscribers.back()->send("/subscribe/meters");
    }
    EXPECT_TRUE(studio.waitForWarning("OSC: subscription from " + subscribers[8]->address() +
                                      " refused -- 8 already"))
        << studio.log.dump();
    for (auto& s : subscribers)
        s->drain();
    subscribers[0]->drain();  // what queued up while the others were drained

    // About one datagram per 50 ms cycle; loosely bounded, the machine is shared.
    const auto got = subscribers[0]->datagrams(1000ms);
    EXPECT_GE(got.size(), 10u);
    EXPECT_LE(got.size(), 30u);
    for (int i = 1; i < 8; ++i)
        EXPECT_FALSE(subscribers[i]->datagrams(100ms).empty()) << i;
    EXPECT_TRUE(subscribers[8]->datagrams(200ms).empty());
    // The eight keep renewing; the ninth is still refused. (The clock moves a whole warning window,
    // which is also a subscription's lifetime: the eight renew after the move, before the ninth.)
    studio.nextWarningWindow();
    for (int i = 0; i < 8; ++i)
        subscribers[i]->send("/subscribe/meters");
    subscribers[8]->send("/subscribe/meters");
    EXPECT_TRUE(studio.waitForWarning("OSC: subscription from " + subscribers[8]->address() +
                                      " refused -- 8 already"));
}

TEST(OscFeedback, ConfiguredTargetsGetTheWholeListOnceThenChanges) {
    OscStudio studio;
    OscController target(studio.port());
    studio.configure(R"({"osc": {"targets": ["127.0.0.1:)" + std::to_string(target.port()) + R"("]}})");
    EXPECT_EQ(target.messages(kWholeList.size()), kWholeList);
    target.drain();

    // Saving the same list again changes nothing; a target that also subscribes gets each change twice.
    studio.configure(R"({"osc": {"targets": ["127.0.0.1:)" + std::to_string(target.port()) + R"("]}})");
    EXPECT_TRUE(target.datagrams(200ms).empty());
    target.send("/subscribe");
    EXPECT_EQ(target.messages(kWholeList.size()), kWholeList);
    target.drain();
    ASSERT_TRUE(studio.director->setMode("auto"));
    std::vector<std::string> twice = kToAuto;
    twice.insert(twice.end(), kToAuto.begin(), kToAuto.end());
    EXPECT_EQ(target.messages(6, 300ms), twice);
}

TEST(OscFeedback, AHangingTargetLookupDoesNotHoldTheCycle) {
    std::atomic<bool> release{false};
    auto resolve = [&](const std::string& text) {
        if (text.rfind("slow.test:", 0) == 0) {
            waitUntil([&] { return release.load(); }, 10000ms);
            throw Poco::Net::HostNotFoundException("slow.test");
        }
        if (text.rfind("six.test:", 0) == 0) return Poco::Net::SocketAddress("::1", 9000);
        return Poco::Net::SocketAddress(text);
    };
    OscStudio studio(OscStudio::studioSettings(), std::make_shared<FakeSwitcher>(), resolve);
    OscController target(studio.port());
    OscController subscriber(studio.port());
    const std::string targetText = "127.0.0.1:" + std::to_string(target.port());
    studio.configure(R"({"osc": {"targets": [")" + targetText + R"("]}})");
    EXPECT_EQ(target.messages(kWholeList.size()), kWholeList);
    subscriber.send("/subscribe");
    EXPECT_EQ(subscriber.messages(kWholeList.size()), kWholeList);

    // While the new list is looked up, the last good one stays in use and the cycle goes on.
    studio.configure(R"({"osc": {"targets": [")" + targetText + R"(", "slow.test:9000"]}})");
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(studio.director->setMode("auto"));
    EXPECT_EQ(subscriber.messages(3, 300ms), kToAuto);
    EXPECT_EQ(target.messages(3, 300ms), kToAuto);

    release = true;
    EXPECT_TRUE(
        studio.waitForWarning("OSC: feedback target slow.test:9000 not found: Host not found: slow.test"))
        << studio.log.dump();
    // The target was there before: no whole list for it.
    EXPECT_TRUE(target.datagrams(200ms).empty());

    studio.nextWarningWindow();
    studio.configure(R"({"osc": {"targets": ["six.test:9000"]}})");
    EXPECT_TRUE(studio.waitForWarning("OSC: feedback target six.test:9000 is not IPv4 -- skipped"))
        << studio.log.dump();
}

TEST(OscFeedback, ADatagramTheKernelRefusesIsReportedAndTheOthersOfTheCycleStillGo) {
    // A name too long for any UDP datagram: its message goes alone, ahead of the bundle with the
    // rest, and cannot be sent.
    std::string settings = OscStudio::studioSettings();
    const std::string host = R"("name": "Host")";
    settings.replace(settings.find(host), host.size(), R"("name": ")" + std::string(70000, 'n') + "\"");
    OscStudio studio(settings);
    OscController first(studio.port());
    OscController second(studio.port());
    // Both subscribe in one datagram, so that both whole lists go out in the same cycle: the
    // refused datagram of the first recipient stands in the middle of that cycle's datagrams.
    first.sendRaw(bundleOf({encodeOscMessage({"/subscribe", {makeOscInt(first.port())}}),
                            encodeOscMessage({"/subscribe", {makeOscInt(second.port())}})}));
    std::vector<std::string> rest = kWholeList;
    std::erase(rest, "/perspective/2/name s Host");
    EXPECT_EQ(first.messages(rest.size()), rest);
    EXPECT_EQ(second.messages(rest.size()), rest);
    EXPECT_TRUE(studio.waitForWarning("OSC: sending to 127.0.0.1:")) << studio.log.dump();

    ASSERT_TRUE(studio.director->setMode("auto"));
    EXPECT_EQ(first.messages(3, 300ms), kToAuto);
    EXPECT_EQ(second.messages(3, 300ms), kToAuto);
}

TEST(OscFeedback, AfterARestartSubscribersMustSubscribeAgain) {
    OscStudio studio;
    OscController subscriber(studio.port());
    subscriber.send("/subscribe/meters");
    ASSERT_FALSE(subscriber.messages(3).empty());
    studio.configure(R"({"osc": {"port": )" + std::to_string(freeUdpPort()) + "}}");
    subscriber.drain();
    EXPECT_TRUE(subscriber.datagrams(200ms).empty());
}

}  // namespace
}  // namespace lumastra::test
