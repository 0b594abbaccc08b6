#include "core/NetAddress.h"

#include <Poco/Net/NetworkInterface.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace lumastra
