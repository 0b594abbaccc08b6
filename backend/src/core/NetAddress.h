#pragma once

// Tests on network address texts, shared by whoever decides who may talk to the service: the web
// front end (local clients), the OSC allow list and the settings readings.

#include <string>
#include <string_view>

namespace lumastra {

// Whether the address is this computer's: loopback or an address of one of this machine's network
// interfaces (the unspecified address is neither). A text that is no address literal is looked up as a host
// name (first address found). An IPv4 address in IPv6-mapped form counts as that IPv4 address. Compares
// against the interface list rather than trying to bind the address, because a bind succeeds for any address
// when net.ipv4.ip_nonlocal_bind is set. Never throws.
bool isThisComputer(std::string_view address);

// "::ffff:a.b.c.d" (any letter case) -> "a.b.c.d"; any other text unchanged.
std::string stripMappedIpv4(std::string_view address);

// The rule without spaces, tabs, carriage returns and line feeds at either end.
std::string trimAllowRule(std::string_view rule);

// Syntax test of an allow rule: an IPv4 address or pattern (digits, dots, "*", "?"), an IPv6 address
// or pattern, or a pure wildcard. It does not check the number or range of the parts.
bool isValidAllowRule(std::string_view rule);

}  // namespace lumastra
