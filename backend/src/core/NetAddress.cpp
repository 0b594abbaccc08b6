#include "core/NetAddress.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/SocketAddress.h>

#include <cstring>
#include <exception>
#include <optional>

namespace lumastra {

namespace {

using Poco::Net::IPAddress;

std::optional<IPAddress> toAddress(const std::string& text) {
    IPAddress literal;
    if (IPAddress::tryParse(text, literal)) return literal;
    // Not a literal: a host name, resolved as a socket address would be.
    return Poco::Net::SocketAddress(text, 0).host();
}

// The same address, ignoring an IPv6 scope id (a link-local client address may carry one or not).
bool sameAddress(const IPAddress& a, const IPAddress& b) {
    return a.family() == b.family() && a.length() == b.length() &&
           std::memcmp(a.addr(), b.addr(), a.length()) == 0;
}

}  // namespace

bool isThisComputer(std::string_view address) {
    if (address.empty()) return false;
    try {
        auto found = toAddress(std::string(address));
        if (!found) return false;
        IPAddress ip = *found;
        if (ip.family() == IPAddress::IPv6 && ip.isIPv4Mapped()) {
            const auto* bytes = static_cast<const unsigned char*>(ip.addr());
            ip = IPAddress(bytes + 12, 4);
        }
        if (ip.isLoopback()) return true;
        for (const auto& iface : Poco::Net::NetworkInterface::list(true, false)) {
            for (const auto& entry : iface.addressList()) {
                if (sameAddress(entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>(), ip)) return true;
            }
        }
        return false;
    } catch (const Poco::Exception&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

std::string stripMappedIpv4(std::string_view address) {
    constexpr std::string_view prefix = "::ffff:";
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
    return colons > 0 || wildcard;
}

}  // namespace lumastra
