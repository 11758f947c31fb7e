#pragma once
// IP addresses and socket addresses (endpoints) as plain values, for every part of the node:
// the TURN server and its codec, the control channel's proxy setting, the HTTP listener, the
// peer links and the router mapping protocols. Conversion to and from sockaddr is here too;
// conversion to and from Asio is in common/address_asio.hpp, so that only its users pay for
// Asio's headers.
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vemo {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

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

// An IPv4 or IPv6 address.
struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    Ipv6Octets bytes{};  // IPv4 in bytes[0..3], the rest zero

    static IpAddress v4(Ipv4Octets a);
    static IpAddress v6(const Ipv6Octets& a);
    // Dotted quad (as parse_ipv4) or RFC 4291 text (no zone, no brackets).
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return family == Family::V4; }
    bool is_v6() const { return family == Family::V6; }
    Ipv4Octets v4_octets() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
    bool is_unspecified() const;
    // 127/8 or ::1.
    bool is_loopback() const;
    // The IPv4 address inside ::ffff:a.b.c.d, if this is one.
    std::optional<Ipv4Octets> mapped_v4() const;
    std::size_t size() const { return is_v4() ? 4 : 16; }
    // Dotted quad, or RFC 5952 text for IPv6.
    std::string to_string() const;

    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.family == b.family && a.bytes == b.bytes;
    }
    friend auto operator<=>(const IpAddress& a, const IpAddress& b) {
        if (auto c = a.family <=> b.family; c != 0) return c;
        return a.bytes <=> b.bytes;
    }
};

// What a per-source limit counts `address` as: an IPv4 address is itself, also when it arrives
// IPv4-mapped (::ffff:a.b.c.d) on a dual-stack socket; an IPv6 address is its first
// `v6_prefix_bits` bits (at most 128), the rest zeroed, so that one holder of a whole prefix
// cannot come back as someone new from each of its addresses.
IpAddress prefix_key(const IpAddress& address, unsigned v6_prefix_bits);

// An IP address and a port, with the IPv6 flow information and scope id a socket reports.
struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;  // IPv6 only
    std::uint32_t scope_id = 0;   // IPv6 only

    static SocketAddress v4(Ipv4Octets a, std::uint16_t port) { return {IpAddress::v4(a), port}; }
    static SocketAddress v6(const Ipv6Octets& a, std::uint16_t port, std::uint32_t scope_id = 0) {
        return {IpAddress::v6(a), port, 0, scope_id};
    }

    // "a.b.c.d:port" or "[v6]:port" (parse_ipv4, RFC 4291 text and parse_port); no zone.
    static std::optional<SocketAddress> parse(std::string_view text);
    // The same, and an IPv6 address may carry a numeric scope: "[v6%scope]:port" (the scope
    // 1 to 10 digits, at most 2^32 - 1).
    static std::optional<SocketAddress> parse_scoped(std::string_view text);
    // "a.b.c.d:port", "[v6]:port", or "[v6%scope]:port" when the scope id is not 0.
    std::string to_string() const;

    // Family, address and port, and for IPv6 flow info and scope id too.
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct SocketAddressHash {
    std::size_t operator()(const SocketAddress& a) const noexcept;
};

// The sockaddr_in or sockaddr_in6 of an address; returns its length.
socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
// An AF_INET6 storage is read as IPv6, anything else as IPv4.
SocketAddress from_sockaddr(const sockaddr_storage& in);

}  // namespace vemo
