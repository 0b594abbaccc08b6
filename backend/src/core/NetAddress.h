#pragma once

// Every meaning of "local" in one place, shared by whoever decides who may talk to the service or
// where it may connect: the web front end (local clients, the login gate), the connection layer,
// the OSC allow list, the stream proxy and the settings readings. An IPv4 address in IPv6-mapped
// form counts as that IPv4 address throughout; an IPv6 scope id plays no part.

#include <Poco/Net/IPAddress.h>

#include <string>
#include <string_view>

namespace lumastra {

// A peer on this computer's loopback: 127.0.0.0/8, ::1 or ::ffff:127.x.y.z. What the login gate
// trusts (with the Host test of the request) and what the per-address limits exempt.
bool isLoopbackPeer(const Poco::Net::IPAddress& address);

// This computer: loopback or an address of one of its network interfaces, up or down, read at
// each call (addresses come and go). The unspecified address is neither. Compares against the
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
