#pragma once
// IP and socket addresses as plain values, so the codec and the address policy stay free of
// sockets; conversion to and from sockaddr lives in net.hpp.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/address.hpp"

namespace vemo::relay {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };

    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in bytes[0..3], the rest zero

    static IpAddress v4(Ipv4Octets a);
    static IpAddress v6(const std::array<std::uint8_t, 16>& a);
    // Dotted quad or RFC 4291 text (no zone, no brackets).
    static std::optional<IpAddress> parse(std::string_view text);

    bool is_v4() const { return family == Family::V4; }
    bool is_v6() const { return family == Family::V6; }
    Ipv4Octets v4_octets() const { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
    bool is_unspecified() const;
    // The IPv4 address inside ::ffff:a.b.c.d, if this is one.
    std::optional<Ipv4Octets> mapped_v4() const;
    std::size_t size() const { return is_v4() ? 4 : 16; }
    std::string to_string() const;

    friend bool operator==(const IpAddress& a, const IpAddress& b) {
        return a.family == b.family && a.bytes == b.bytes;
    }
    friend auto operator<=>(const IpAddress& a, const IpAddress& b) {
        if (auto c = a.family <=> b.family; c != 0) return c;
        return a.bytes <=> b.bytes;
    }
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::uint32_t flow_info = 0;  // IPv6 only
    std::uint32_t scope_id = 0;   // IPv6 only

    // "a.b.c.d:port" or "[v6]:port".
    static std::optional<SocketAddress> parse(std::string_view text);
    std::string to_string() const;

    // Family, address and port, and for IPv6 flow info and scope id too.
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct SocketAddressHash {
    std::size_t operator()(const SocketAddress& a) const noexcept;
};

}  // namespace vemo::relay
