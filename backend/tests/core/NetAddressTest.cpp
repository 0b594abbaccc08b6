#include "core/NetAddress.h"

#include "fakes/ChildProcess.h"
#include "fakes/HttpTestSupport.h"

#include <Poco/Net/NetworkInterface.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>

namespace lumastra {
namespace {

TEST(NetAddress, StripMappedIpv4) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"::ffff:192.168.1.20", "192.168.1.20"},
        {"::FFFF:10.0.0.1", "10.0.0.1"},
        {"::ffff:c0a8:114", "::ffff:c0a8:114"},  // no dot
        {"192.168.1.20", "192.168.1.20"},
        {"::ffff:", "::ffff:"},  // nothing behind the prefix
        {"::1", "::1"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(stripMappedIpv4(c.in), c.out) << c.in;
}

TEST(NetAddress, TrimAllowRule) {
    EXPECT_EQ(trimAllowRule(" \t10.0.0.*\r\n"), "10.0.0.*");
    EXPECT_EQ(trimAllowRule("10. 0"), "10. 0");  // inner blanks stay
    EXPECT_EQ(trimAllowRule(" \t\r\n"), "");
    EXPECT_EQ(trimAllowRule("\v10.0.0.1"), "\v10.0.0.1");  // only space, tab, CR and LF are trimmed
}

TEST(NetAddress, IsValidAllowRule) {
    struct {
        const char* rule;
        bool valid;
    } cases[] = {
        {"192.168.1.*", true},
        {"  10.0.0.5  ", true},
        {"*", true},
        {"?", true},
        {"fe80::*", true},
        {"::ffff:10.0.0.1", true},
        {"::1", true},
        {"FE80::ABCD", true},
        {"192.168.1.0/24", false},  // slash
        {"10.0.0.1:8080", false},   // dotted with exactly one colon
        {"ab.cd", false},           // hex letters in a dotted rule without a colon
        {"12345", false},           // no dot, colon or wildcard
        {"studio-pc", false},
        {"", false},
        {" \t ", false},
        {"10.0.0.1 10.0.0.2", false},  // inner blank
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidAllowRule(c.rule), c.valid) << '"' << c.rule << '"';
}

TEST(NetAddress, IsThisComputer) {
    struct {
        const char* address;
        bool local;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.53", true},
        {"::1", true},
        {"0.0.0.0", false},  // the unspecified address is no interface address
        {"::", false},
        {"::ffff:127.0.0.1", true},
        {"", false},
        // Documentation addresses (RFC 5737 / RFC 3849): never a local interface. Nothing is sent.
        {"192.0.2.1", false},
        {"2001:db8::1", false},
        {"::ffff:192.0.2.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isThisComputer(c.address), c.local) << c.address;
}

TEST(NetAddress, AddressesOfThisMachinesInterfacesAreLocal) {
    int checked = 0;
    for (const auto& iface : Poco::Net::NetworkInterface::list(true, false)) {
        for (const auto& entry : iface.addressList()) {
            const auto& ip = entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>();
            if (ip.isLoopback()) continue;
            EXPECT_TRUE(isThisComputer(ip.toString())) << ip.toString();
            ++checked;
        }
    }
    if (checked == 0) GTEST_SKIP() << "this machine has only loopback addresses";
}

// The interface list is read once per second at most, whatever the number of checks, and a
// reading that fails keeps what was read before.
TEST(NetAddress, InterfaceAddressesAreReadAtMostOnceASecond) {
    using namespace std::chrono_literals;
    InterfaceAddressCache::Clock::time_point now{std::chrono::hours(1)};
    std::vector<Poco::Net::IPAddress> listed{Poco::Net::IPAddress("10.211.0.1"),
                                             Poco::Net::IPAddress("fe80::1")};
    int readings = 0;
    bool fail = false;
    uint64_t network = 7;
    InterfaceAddressCache cache([&] { return now; },
                                [&] {
                                    ++readings;
                                    if (fail) throw Poco::IOException("no list");
                                    return listed;
                                },
                                [&] { return network; });
    const Poco::Net::IPAddress lan("10.211.0.1");
    const Poco::Net::IPAddress other("10.211.0.2");
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(cache.contains(lan));
        ASSERT_FALSE(cache.contains(other));
    }
    EXPECT_TRUE(cache.contains(Poco::Net::IPAddress("::ffff:10.211.0.1")));
    EXPECT_TRUE(cache.contains(Poco::Net::IPAddress("fe80::1")));
    EXPECT_EQ(readings, 1);

    listed = {other};
    now += 999ms;
    EXPECT_TRUE(cache.contains(lan)) << "the list is read again only after a second";
    EXPECT_EQ(readings, 1);
    now += 1ms;
    EXPECT_FALSE(cache.contains(lan));
    EXPECT_TRUE(cache.contains(other));
    EXPECT_EQ(readings, 2);

    fail = true;
    now += 1s;
    EXPECT_TRUE(cache.contains(other));
    EXPECT_TRUE(cache.contains(other));
    EXPECT_EQ(readings, 3) << "a failed reading is not retried at every check";
    fail = false;
    listed = {lan};
    now += 1s;
    EXPECT_TRUE(cache.contains(lan));
    EXPECT_EQ(readings, 4);

    // A thread in another network namespace has interfaces of its own.
    listed = {other};
    network = 8;
    EXPECT_TRUE(cache.contains(other));
    EXPECT_FALSE(cache.contains(lan));
    EXPECT_EQ(readings, 5);
}

// The meanings side by side, in a network namespace of the test's own whose only interfaces are
// loopback and a veth end that holds 10.211.0.1 (this computer's "LAN" address) and fe80::1.
// The other addresses are another computer's, or documentation ones that nothing owns.
TEST(NetAddress, LoopbackPeerThisComputerAndLocalOnlyDestination) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    const auto status = test::runInChild([] {
        if (::unshare(CLONE_NEWNET) != 0) return 2;
        for (const char* command :
             {"ip link set lo up", "ip link add v0 type veth peer name v1", "ip addr add 10.211.0.1/24 dev v0",
              "ip addr add fe80::1/64 dev v0 nodad", "ip link set v0 up", "ip link set v1 up"})
            if (std::system(command) != 0) return 3;
        struct Case {
            const char* address;
            bool loopbackPeer;
            bool thisComputer;
            bool localOnly;
        };
        const Case cases[] = {
            {"127.0.0.1", true, true, true},
            {"127.8.9.10", true, true, true},
            {"::1", true, true, true},
            {"::ffff:127.0.0.1", true, true, true},
            {"10.211.0.1", false, true, true},        // this computer's own address
            {"::ffff:10.211.0.1", false, true, true},  // the same, mapped
            {"::10.211.0.1", false, false, true},      // IPv4-compatible form: judged by its IPv4 part
            {"fe80::1", false, true, true},
            {"0.0.0.0", false, false, true},
            {"0.1.2.3", false, false, true},
            {"::", false, false, true},
            {"169.254.7.1", false, false, true},  // link-local: only this computer's own link
            {"::ffff:169.254.7.1", false, false, true},
            {"fe80::2", false, false, true},
            {"febf::1", false, false, true},  // the end of fe80::/10
            {"10.211.0.2", false, false, false},  // another computer on the same link
            {"::ffff:10.211.0.2", false, false, false},
            {"192.0.2.1", false, false, false},
            {"2001:db8::1", false, false, false},
            {"fec0::1", false, false, false},  // beyond fe80::/10
            {"128.0.0.1", false, false, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.address);
            const Poco::Net::IPAddress address(c.address);
            EXPECT_EQ(isLoopbackPeer(address), c.loopbackPeer);
            EXPECT_EQ(isThisComputer(address), c.thisComputer);
            EXPECT_EQ(isThisComputer(std::string_view(c.address)), c.thisComputer);
            EXPECT_EQ(isLocalOnlyDestination(address), c.localOnly);
        }

        // The interfaces are read again at most once a second: an address added or removed
        // counts from the next reading on.
        const Poco::Net::IPAddress added("10.77.0.5");
        EXPECT_FALSE(isThisComputer(added));
        EXPECT_FALSE(isLocalOnlyDestination(added));
        if (std::system("ip addr add 10.77.0.5/32 dev v0") != 0) return 4;
        EXPECT_TRUE(test::waitUntil([&] { return isThisComputer(added); }, std::chrono::seconds(30)));
        EXPECT_TRUE(isLocalOnlyDestination(added));
        if (std::system("ip addr del 10.77.0.5/32 dev v0") != 0) return 5;
        EXPECT_TRUE(test::waitUntil([&] { return !isThisComputer(added); }, std::chrono::seconds(30)));

        // The cheap form for an accepted connection: loopback, or the address it was made to.
        const Poco::Net::IPAddress here("10.211.0.1");
        EXPECT_TRUE(isThisComputerPeer(Poco::Net::IPAddress("127.0.0.1"), here));
        EXPECT_TRUE(isThisComputerPeer(Poco::Net::IPAddress("::ffff:127.0.0.1"), here));
        EXPECT_TRUE(isThisComputerPeer(here, here));
        EXPECT_TRUE(isThisComputerPeer(Poco::Net::IPAddress("::ffff:10.211.0.1"), here));
        EXPECT_TRUE(isThisComputerPeer(here, Poco::Net::IPAddress("::ffff:10.211.0.1")));
        EXPECT_FALSE(isThisComputerPeer(Poco::Net::IPAddress("10.211.0.2"), here));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_TRUE(status.exited && status.exitCode == 0) << "exit " << status.exitCode << "\n" << status.errorOutput;
}

}  // namespace
}  // namespace lumastra
