/*
 * Decides whether an address means this computer, its own link or another host. Input is first
 * reduced to one form: text is parsed or resolved, and an IPv4 address inside an IPv6 one is
 * unwrapped, so comparisons work on raw bytes. Loopback is tested before the interface list, which
 * is reached through one process-wide cache guarded by a mutex. The text functions at the end work
 * on characters alone and use neither cache nor resolver.
 */
#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <optional>
#include <utility>

namespace lumastra {

namespace {

using Poco::Net::IPAddress;

// A name that cannot be resolved comes out as an exception, not as nullopt; isThisComputer catches
// it. A literal never reaches the resolver, which may block.
std::optional<IPAddress> toAddress(const std::string& text) {
    IPAddress literal;
    if (IPAddress::tryParse(text, literal)) return literal;
    // Not a literal: a host name, resolved as a socket address would be.
    return Poco::Net::SocketAddress(text, 0).host();
}

const unsigned char* bytesOf(const IPAddress& address) {
    return static_cast<const unsigned char*>(address.addr());
}

// The IPv4 address that an IPv6 address carries in its last four bytes, when its first twelve are
// those of a mapped (::ffff:a.b.c.d) or, with `compatible`, an IPv4-compatible (::a.b.c.d) address.
std::optional<IPAddress> carriedIpv4(const IPAddress& address, bool compatible) {
    if (address.family() != IPAddress::IPv6) return std::nullopt;
    static const unsigned char kZeros[12] = {};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const unsigned char* b = bytesOf(address);
    if (std::memcmp(b, kMapped, 12) == 0 || (compatible && std::memcmp(b, kZeros, 12) == 0))
        return IPAddress(b + 12, 4);
    return std::nullopt;
}

// The address itself, or the IPv4 address it maps.
IPAddress unmapped(const IPAddress& address) {
    return carriedIpv4(address, false).value_or(address);
}

// The same address, ignoring an IPv6 scope id (a link-local client address may carry one or not).
bool sameAddress(const IPAddress& a, const IPAddress& b) {
    return a.family() == b.family() && a.length() == b.length() && std::memcmp(a.addr(), b.addr(), a.length()) == 0;
}

// The key of an address in the cache: its bytes (no scope id), so that equal addresses meet.
std::string addressKey(const IPAddress& address) {
    return std::string(static_cast<const char*>(address.addr()), address.length());
}

InterfaceAddressCache& processInterfaceAddresses() {
    static InterfaceAddressCache cache;
    return cache;
}

}  // namespace

std::vector<IPAddress> readInterfaceAddresses() {
    std::vector<IPAddress> addresses;
    // The false keeps interfaces that are down in the list; one interface may hold several
    // addresses.
    for (const auto& iface : Poco::Net::NetworkInterface::list(true, false)) {
        for (const auto& entry : iface.addressList())
            addresses.push_back(entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>());
    }
    return addresses;
}

uint64_t currentNetworkNamespace() {
    struct stat st {};
    // Uses thread-self, not self, because a thread can be in another network namespace than the
    // process's main thread.
    if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_ino);
}

InterfaceAddressCache::InterfaceAddressCache(std::function<Clock::time_point()> now,
                                             std::function<std::vector<IPAddress>()> read,
                                             std::function<uint64_t()> network)
    : now_(std::move(now)), read_(std::move(read)), network_(std::move(network)) {}

bool InterfaceAddressCache::contains(const IPAddress& address) {
    const std::string key = addressKey(unmapped(address));
    const uint64_t network = network_();
    std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    // Reads on first use, on a namespace change, or once the full interval has passed: after 999
    // ms the old set still answers, after 1000 ms it is read again.
    if (!readAt_ || network != readIn_ || now - *readAt_ >= kRefreshInterval) {
        // Stamped before the reading: one that fails is not retried by every caller at once.
        readAt_ = now;
        readIn_ = network;
        // The new set is filled aside and moved in only when complete, so an exception midway
        // leaves addresses_ as it was.
        try {
            std::set<std::string> fresh;
            for (const IPAddress& entry : read_())
                fresh.insert(addressKey(unmapped(entry)));
            addresses_ = std::move(fresh);
        } catch (const Poco::Exception&) {
        } catch (const std::exception&) {
        }
    }
    return addresses_.count(key) != 0;
}

bool isLoopbackPeer(const IPAddress& address) {
    const IPAddress ip = unmapped(address);
    if (ip.family() == IPAddress::IPv4) return bytesOf(ip)[0] == 127;
    return ip.isLoopback();
}

bool isThisComputer(const IPAddress& address) {
    try {
        const IPAddress ip = unmapped(address);
        // Loopback comes first, so such an address needs neither the cache's lock nor a reading.
        return isLoopbackPeer(ip) || processInterfaceAddresses().contains(ip);
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool isThisComputer(std::string_view address) {
    if (address.empty()) return false;
    try {
        const auto found = toAddress(std::string(address));
        return found && isThisComputer(*found);
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool isThisComputerPeer(const IPAddress& peer, const IPAddress& connectedTo) {
    // Both sides are unmapped because a dual-stack socket may show an IPv4 address in its mapped
    // form.
    return isLoopbackPeer(peer) || sameAddress(unmapped(peer), unmapped(connectedTo));
}

bool isLocalOnlyDestination(const IPAddress& address) {
    // :: and ::1 are IPv4-compatible in form: 0.0.0.0 and 0.0.0.1, both in 0.0.0.0/8.
    const IPAddress ip = carriedIpv4(address, true).value_or(address);
    const unsigned char* a = bytesOf(ip);
    // For IPv6, the mask 0xC0 keeps the top two bits of the second byte, so fe80 through febf
    // match and fec0 does not.
    if (ip.family() == IPAddress::IPv4) {
        if (a[0] == 127 || a[0] == 0 || (a[0] == 169 && a[1] == 254)) return true;
    } else if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) {
        return true;
    }
    return isThisComputer(ip);
}

std::string stripMappedIpv4(std::string_view address) {
    constexpr std::string_view prefix = "::ffff:";
    // A dot is required: the all-hex spelling ::ffff:7f00:1 has no dotted part to hand back and
    // stays unchanged.
    if (address.size() > prefix.size() && address.find('.') != std::string_view::npos) {
        bool same = true;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != prefix[i]) same = false;
        }
        if (same) return std::string(address.substr(prefix.size()));
    }
    return std::string(address);
}

std::string trimAllowRule(std::string_view rule) {
    constexpr std::string_view blanks = " \t\r\n";
    auto first = rule.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = rule.find_last_not_of(blanks);
    // Both positions are inclusive, hence the + 1: in " 10.* " they are 1 and 4, which gives four
    // characters.
    return std::string(rule.substr(first, last - first + 1));
}

bool isValidAllowRule(std::string_view rule) {
    const std::string trimmed = trimAllowRule(rule);
    if (trimmed.empty()) return false;
    bool dotted = false, wildcard = false, hexLetter = false;
    int colons = 0;
    for (char c : trimmed) {
        if (c >= '0' && c <= '9') continue;
        if (c == '.') {
            dotted = true;
        } else if (c == ':') {
            ++colons;
        } else if (c == '*' || c == '?') {
            wildcard = true;
        } else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            hexLetter = true;
        } else {
            return false;
        }
    }
    if (dotted) return (colons > 0 || !hexLetter) && colons != 1;
    // Without dots, "fe80::*" and "*" pass, but "cafe" and "12" do not.
    return colons > 0 || wildcard;
}

}  // namespace lumastra
