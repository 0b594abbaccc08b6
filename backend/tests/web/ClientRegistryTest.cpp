// The registry of connected web UI clients: numbering, the change reports, disconnecting.

#include "web/ClientRegistry.h"

#include "fakes/LogCapture.h"

#include <Poco/JSON/Object.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumastra {
namespace {

// Indent 0 gives the compact form on a single line, so whole reports can be compared as strings.
std::string text(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    object->stringify(out, 0);
    return out.str();
}

// A registry whose every change report is kept as the compact text of its client list.
struct Registry : ::testing::Test {
    // Declared before registry, whose callback writes here, so that it is destroyed after it; the
    // same holds for now.
    std::vector<std::string> reports;
    test::LogCapture log{"Clients"};
    // The clock of the log lines' throttles; moves only when the test moves it.
    LogThrottle::Clock::time_point now{std::chrono::hours(1)};
    std::shared_ptr<ClientRegistry> registry = std::make_shared<ClientRegistry>(
        [this](const ClientSnapshot& snapshot) { reports.push_back(text(clientsJson(snapshot))); },
        [this] { return now; });

    std::vector<std::string> infoLines() const { return log.texts(Poco::Message::PRIO_INFORMATION); }
};

TEST_F(Registry, NumbersRiseAndAreNeverGivenTwice) {
    using std::chrono::seconds;
    auto first = registry->connect("10.0.0.5", false, {});
    // The clock moves so that lines of the same kind are at least 10 s apart: connects fall at 0,
    // 10 and 30 s, leaves at 10 and 20 s. None is held back by the throttle.
    now += seconds(10);
    auto second = registry->connect("127.0.0.1", true, {});
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(second->id(), "2");
    // Ending the lease is what makes a client leave; there is no separate call for it.
    first.reset();
    now += seconds(10);
    second.reset();
    now += seconds(10);
    auto third = registry->connect("10.0.0.6", false, {});
    // The registry is empty at this point, yet counting goes on, so an old id cannot hit a newer
    // client.
    EXPECT_EQ(third->id(), "3");

    EXPECT_EQ(infoLines(), (std::vector<std::string>{
                               "client connected: 10.0.0.5 (#1, 1 open)",
                               "client connected: 127.0.0.1 (#2, 2 open)",
                               "client left: 10.0.0.5 (#1, 1 open)",
                               "client left: 127.0.0.1 (#2, 0 open)",
                               "client connected: 10.0.0.6 (#3, 1 open)",
                           }));
    // Each of the five changes reports the full list, not the difference, so a receiver can
    // replace what it had.
    EXPECT_EQ(
        reports,
        (std::vector<std::string>{
            R"({"clients":[{"id":"1","ip":"10.0.0.5","local":false}],"count":1})",
            R"({"clients":[{"id":"1","ip":"10.0.0.5","local":false},{"id":"2","ip":"127.0.0.1","local":true}],"count":2})",
            R"({"clients":[{"id":"2","ip":"127.0.0.1","local":true}],"count":1})",
            R"({"clients":[],"count":0})",
            R"({"clients":[{"id":"3","ip":"10.0.0.6","local":false}],"count":1})",
        }));
    EXPECT_EQ(text(clientsJson(registry->snapshot())), reports.back());
}

TEST_F(Registry, StreamsOpenedAndClosedWithoutEndGiveOneLineOfEachKindPer10Seconds) {
    for (int i = 0; i < 2000; ++i)
        registry->connect("10.0.0.7", false, {});  // the lease ends at once: the client leaves
    EXPECT_EQ(infoLines(), (std::vector<std::string>{"client connected: 10.0.0.7 (#1, 1 open)",
                                                     "client left: 10.0.0.7 (#1, 0 open)"}));
    // 2000 connects and 2000 leaves; the throttle holds back log lines, not reports.
    EXPECT_EQ(reports.size(), 4000u) << "every change is still reported";
    now += std::chrono::seconds(9);
    registry->connect("10.0.0.7", false, {});
    // At 9 s the lines of client 2001 are still held back, but they are counted.
    EXPECT_EQ(infoLines().size(), 2u);
    now += std::chrono::seconds(1);
    registry->connect("10.0.0.8", false, {});
    // At 10 s both kinds may log again. The held-back count is 1999 from the loop plus the one at
    // 9 s, which makes 2000 for each kind.
    EXPECT_EQ(infoLines(), (std::vector<std::string>{
                               "client connected: 10.0.0.7 (#1, 1 open)",
                               "client left: 10.0.0.7 (#1, 0 open)",
                               "client connected: 10.0.0.8 (#2002, 1 open) (2000 more since the last report)",
                               "client left: 10.0.0.8 (#2002, 0 open) (2000 more since the last report)",
                           }));
}

TEST_F(Registry, DisconnectTakesOnlyDecimalIdsOfConnectedClients) {
    std::vector<std::unique_ptr<ClientLease>> leases;
    for (int i = 0; i < 7; ++i)
        leases.push_back(registry->connect("10.0.0." + std::to_string(i + 1), false, {}));
    // Drops the seven connect reports, so that what follows counts disconnects alone.
    reports.clear();
    // "0" and "8" are well formed but belong to nobody, as the ids run from 1 to 7. The last two
    // have 19 digits, one more than is accepted, so the final one is refused although its value is
    // 1.
    for (const std::string id :
         {"", "0", "8", "1x", " 1", "+1", "-1", "1 ", "1000000000000000000", "0000000000000000001"}) {
        SCOPED_TRACE("id '" + id + "'");
        EXPECT_EQ(registry->disconnect(id), ClientRegistry::NoSuchClient);
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(registry->snapshot().count, 7u);

    ClientEntry entry;
    EXPECT_EQ(registry->disconnect("007", &entry), ClientRegistry::Done);
    // The entry repeats the id as it was passed in, leading zeros included, while the address
    // comes from the client found, number 7.
    EXPECT_EQ(entry.id, "007");
    EXPECT_EQ(entry.ip, "10.0.0.7");
    EXPECT_FALSE(entry.local);
    EXPECT_EQ(registry->disconnect("000000000000000001"), ClientRegistry::Done);  // 18 digits
    // Clients 7 and 1 are gone although their leases are still held in the vector.
    EXPECT_EQ(registry->snapshot().count, 5u);
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(Registry, ADisconnectedClientIsKickedClosedAndLeavesNoSecondReport) {
    int closed = 0;
    auto lease = registry->connect("10.0.0.9", false, [&] { ++closed; });
    EXPECT_FALSE(lease->kicked());
    // Removal, kicked mark, close callback and report all happen within this call, while the lease
    // still exists.
    EXPECT_EQ(registry->disconnect(lease->id()), ClientRegistry::Done);
    EXPECT_TRUE(lease->kicked());
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(reports.back(), R"({"clients":[],"count":0})");
    EXPECT_EQ(registry->disconnect(lease->id()), ClientRegistry::NoSuchClient);

    const auto reportsBefore = reports.size();
    // The client was already taken out by disconnect, so the end of its lease must not report, log
    // or close a second time.
    lease.reset();
    EXPECT_EQ(reports.size(), reportsBefore);
    EXPECT_EQ(log.countStartingWith("client left: "), 0);
    EXPECT_EQ(closed, 1);
}

TEST_F(Registry, ALocalClientCannotBeDisconnected) {
    int closed = 0;
    auto lease = registry->connect("127.0.0.1", true, [&] { ++closed; });
    // Removes the report of the connect, so the check below sees just what disconnect does.
    reports.clear();
    // Refused with a result of its own, not NoSuchClient, so a caller can tell a protected client
    // from an unknown one.
    EXPECT_EQ(registry->disconnect("1"), ClientRegistry::LocalClient);
    EXPECT_FALSE(lease->kicked());
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(registry->snapshot().count, 1u);
}

TEST(RegistryCallbacks, ThrowingCallbacksChangeNothingOfTheOutcome) {
    // This callback throws on the connect as well as on the disconnect, and neither may be stopped
    // by it.
    auto registry =
        std::make_shared<ClientRegistry>([](const ClientSnapshot&) { throw std::runtime_error("x"); });
    // An int is not a std::exception, so a handler for that type alone would let it through.
    auto lease = registry->connect("10.0.0.1", false, [] { throw 42; });
    ASSERT_TRUE(lease);
    EXPECT_EQ(registry->disconnect("1"), ClientRegistry::Done);
    EXPECT_TRUE(lease->kicked());
    EXPECT_EQ(registry->snapshot().count, 0u);
}

TEST(RegistryCallbacks, ALeaseKeepsItsRegistryAlive) {
    auto registry = std::make_shared<ClientRegistry>();
    auto lease = registry->connect("10.0.0.1", false, {});
    // A weak pointer watches the registry without keeping it alive itself.
    std::weak_ptr<ClientRegistry> watch = registry;
    registry.reset();
    EXPECT_FALSE(watch.expired());
    // The lease held the last reference, so its end has to finish its work in the registry before
    // letting it go.
    lease.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace lumastra
