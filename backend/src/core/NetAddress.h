#pragma once

// Every meaning of "local" in one place, shared by whoever decides who may talk to the service or
// where it may connect: the web front end (local clients, the login gate), the connection layer,
// the OSC allow list, the stream proxy and the settings readings. An IPv4 address in IPv6-mapped
// form counts as that IPv4 address throughout; an IPv6 scope id plays no part.

#include <Poco/Net/IPAddress.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace lumastra {

// A peer on this computer's loopback: 127.0.0.0/8, ::1 or ::ffff:127.x.y.z. What the login gate
// trusts (with the Host test of the request) and what the per-address limits exempt.
bool isLoopbackPeer(const Poco::Net::IPAddress& address);

// The addresses of this computer's network interfaces, up or down, as the system lists them now.
// Throws the library's exception when the list cannot be read.
std::vector<Poco::Net::IPAddress> readInterfaceAddresses();

// The network namespace the calling thread is in (its inode), or 0 when it cannot be told. The
// interface list is that namespace's.
uint64_t currentNetworkNamespace();

// The interface addresses, read at most once per interval, so that every check (each refusal the
// login gate answers another computer, each sender the OSC allow list has not seen) is a lookup;
// an address added or removed counts from the next reading on. A reading that fails keeps the
// addresses read before and is tried again after the interval. A check from a thread in another
// network namespace than the one last read reads that namespace's list at once.
class InterfaceAddressCache {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kRefreshInterval{1};

    explicit InterfaceAddressCache(
        std::function<Clock::time_point()> now = Clock::now,
        std::function<std::vector<Poco::Net::IPAddress>()> read = readInterfaceAddresses,
        std::function<uint64_t()> network = currentNetworkNamespace);

    // An address of one of the interfaces (an IPv4-mapped address as its IPv4 address; an IPv6
    // scope id plays no part).
    bool contains(const Poco::Net::IPAddress& address);

private:
    const std::function<Clock::time_point()> now_;
    const std::function<std::vector<Poco::Net::IPAddress>()> read_;
    const std::function<uint64_t()> network_;
    std::mutex mutex_;
    std::optional<Clock::time_point> readAt_;
    uint64_t readIn_ = 0;              // the network namespace read
    std::set<std::string> addresses_;  // raw address bytes
};

// This computer: loopback or an address of one of its network interfaces, up or down, as the
// process-wide InterfaceAddressCache last read them (addresses come and go: within a second a
// change counts). The unspecified address is neither. Compares against the
// interface list rather than trying to bind the address, because a bind succeeds for any address
// when net.ipv4.ip_nonlocal_bind is set. Never throws.
bool isThisComputer(const Poco::Net::IPAddress& address);
// The same for a text: an address literal, or a host name (first address found). False for a
// text that names nothing.
bool isThisComputer(std::string_view address);
// The cheap form for a connection accepted here: loopback, or the very address the connection was
// made to. A peer on another computer never has an address of this one; a program on this
// computer that connects to one of its addresses shows as that address. No interface list is read.
bool isThisComputerPeer(const Poco::Net::IPAddress& peer, const Poco::Net::IPAddress& connectedTo);

// A destination that only this computer or its own link can be: loopback, unspecified (0.0.0.0/8,
// ::), link-local (169.254.0.0/16, fe80::/10), or an address of this computer (isThisComputer).
// An IPv6 address that carries an IPv4 one (mapped ::ffff:a.b.c.d, compatible ::a.b.c.d) is judged
// by its IPv4 part. What the stream proxy refuses to reach for another computer's playlists and
// for redirects.
bool isLocalOnlyDestination(const Poco::Net::IPAddress& address);

// "::ffff:a.b.c.d" (any letter case) -> "a.b.c.d"; any other text unchanged.
std::string stripMappedIpv4(std::string_view address);

// The rule without spaces, tabs, carriage returns and line feeds at either end.
std::string trimAllowRule(std::string_view rule);

// Syntax test of an allow rule: an IPv4 address or pattern (digits, dots, "*", "?"), an IPv6 address
// or pattern, or a pure wildcard. It does not check the number or range of the parts.
bool isValidAllowRule(std::string_view rule);

}  // namespace lumastra
