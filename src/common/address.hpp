#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

using Ipv4Octets = std::array<std::uint8_t, 4>;

// True for a public unicast IPv4 address: not in 0/8, 10/8, 100.64/10, 127/8, 169.254/16,
// 172.16/12, 192.0.0/24, 192.0.2/24, 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24,
// 224/4 or 240/4.
bool is_public_ipv4(Ipv4Octets a);

// Strict dotted-quad IPv4 ("a.b.c.d", decimal, no leading zeros), else nullopt.
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4Octets a);
// A port number as written after a colon: one to five decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
inline bool is_loopback_ipv4(Ipv4Octets a) { return a[0] == 127; }

}  // namespace vemo
