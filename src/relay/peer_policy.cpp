/*
 * Decides which peer addresses an allocation may send to and whether a client counts as external.
 * In bridging mode, peer_allowed accepts only the relay's own used local ports and relay-range
 * ports on the configured aliases. Otherwise allowed_unbridged refuses unspecified, multicast and
 * non-routable ranges and leaves this server's own addresses to same_port_rules. It also re-checks
 * IPv6 forms that carry an IPv4 address as that address.
 */
#include "relay/peer_policy.hpp"

#include "common/big_endian.hpp"

namespace vemo::relay {
namespace {

bool in_v4(Ipv4Octets a, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3, int prefix) {
    const std::uint8_t block[4] = {b0, b1, b2, b3};
    std::uint32_t x = read_u32_be(a.data());
    std::uint32_t n = read_u32_be(block);
    std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (x & mask) == (n & mask);
}

bool refused_v4_range(Ipv4Octets a) {
    return in_v4(a, 0, 0, 0, 0, 8) || in_v4(a, 10, 0, 0, 0, 8) || in_v4(a, 100, 64, 0, 0, 10) ||
           in_v4(a, 169, 254, 0, 0, 16) || in_v4(a, 172, 16, 0, 0, 12) || in_v4(a, 192, 0, 0, 0, 24) ||
           in_v4(a, 192, 0, 2, 0, 24) || in_v4(a, 192, 168, 0, 0, 16) || in_v4(a, 198, 18, 0, 0, 15) ||
           in_v4(a, 198, 51, 100, 0, 24) || in_v4(a, 203, 0, 113, 0, 24) || in_v4(a, 224, 0, 0, 0, 4) ||
           in_v4(a, 240, 0, 0, 0, 4);
}

bool is_v6_loopback(const IpAddress& ip) {
    for (int i = 0; i < 15; ++i)
        if (ip.bytes[i] != 0) return false;
    return ip.bytes[15] == 1;
}

bool same_port_rules(const PeerPolicyView& v, const SocketAddress& peer, bool& decided) {
    const auto& c = v.config;
    decided = true;
    // The relay IP is reachable only on ports this server relays on. Local ports always count;
    // public ports count only when they are written with the same IP. Any other port on the relay
    // IP is refused.
    if (peer.ip == c.relay_ip) {
        if (v.used_local_ports.contains(peer.port)) return true;
        if (!c.advertised_ip || *c.advertised_ip == c.relay_ip) return v.used_public_ports.contains(peer.port);
        return false;
    }
    // decided tells the caller whether an answer was reached. False means the peer is none of this
    // server's own addresses, so other rules apply.
    if (c.advertised_ip && peer.ip == *c.advertised_ip) return v.used_public_ports.contains(peer.port);
    decided = false;
    return false;
}

bool allowed_unbridged(const PeerPolicyView& v, const SocketAddress& peer) {
    const auto& c = v.config;
    const auto& ip = peer.ip;
    if (ip.is_unspecified()) return false;
    if (ip.is_v4() ? (ip.bytes[0] & 0xF0) == 0xE0 : ip.bytes[0] == 0xFF) return false;
    if (ip.is_v4() ? ip.bytes[0] == 127 : is_v6_loopback(ip)) return c.allow_loopback_peers;
    bool decided = false;
    bool result = same_port_rules(v, peer, decided);
    if (decided) return result;
    if (ip.is_v4()) return !refused_v4_range(ip.v4_octets());
    // IPv4-mapped addresses are refused outright rather than judged as IPv4.
    if (ip.mapped_v4()) return false;
    if ((ip.bytes[0] & 0xFE) == 0xFC) return false;                         // fc00::/7
    if (ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80) return false;  // fe80::/10
    if (ip.bytes[0] == 0x20 && ip.bytes[1] == 0x01 && ip.bytes[2] == 0x0D && ip.bytes[3] == 0xB8)
        return false;  // 2001:db8::/32
    // A form that carries an IPv4 address is judged by that address too, so no spelling of a
    // refused IPv4 peer gets through.
    if (auto inner = embedded_ipv4(ip)) {
        SocketAddress as_v4;
        as_v4.ip = IpAddress::v4(*inner);
        as_v4.port = peer.port;
        // The rebuilt address is IPv4, so the recursion goes only one level deep.
        return allowed_unbridged(v, as_v4);
    }
    return true;
}

}  // namespace

std::vector<std::uint16_t> PortSet::to_vector() const {
    std::vector<std::uint16_t> out;
    out.reserve(count_);
    // Scanning stops once count_ ports are found, so a set holding only low ports ends early; the
    // output is in ascending order.
    for (std::size_t p = 0; p < bits_.size() && out.size() < count_; ++p)
        if (bits_.test(p)) out.push_back(static_cast<std::uint16_t>(p));
    return out;
}

std::optional<Ipv4Octets> embedded_ipv4(const IpAddress& ip) {
    if (!ip.is_v6()) return std::nullopt;
    const auto& b = ip.bytes;
    if (auto mapped = ip.mapped_v4()) return mapped;
    auto tail = Ipv4Octets{b[12], b[13], b[14], b[15]};
    bool zero_prefix = true;
    for (int i = 0; i < 12; ++i) zero_prefix = zero_prefix && b[i] == 0;
    if (zero_prefix) return tail;  // IPv4-compatible ::a.b.c.d
    bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B;
    for (int i = 4; i < 12 && nat64; ++i) nat64 = b[i] == 0;
    if (nat64) return tail;                                                       // 64:ff9b::/96
    // 6to4 2002::/16 stores the IPv4 address in bytes 2 to 5; for example, 2002:c000:0201::
    // carries 192.0.2.1.
    if (b[0] == 0x20 && b[1] == 0x02) return Ipv4Octets{b[2], b[3], b[4], b[5]};  // 6to4
    return std::nullopt;
}

bool peer_allowed(const PeerPolicyView& v, const SocketAddress& peer) {
    if (peer.port == 0) return false;
    const auto& c = v.config;
    if (c.peer_bridging) {
        if (!peer.ip.is_v4() || !is_bridge_address(peer.ip.v4_octets())) return false;
        // In bridging mode, the relay's own address is reachable only on ports already in use
        // locally.
        if (peer.ip == c.relay_ip) return v.used_local_ports.contains(peer.port);
        if (c.peer_aliases.contains(peer.ip.v4_octets()))
            return c.relay_port_range && peer.port >= c.relay_port_range->first &&
                   peer.port <= c.relay_port_range->last;
        return false;
    }
    return allowed_unbridged(v, peer);
}

bool client_is_external(const TurnServerConfig& config, const IpAddress& client) {
    IpAddress ip = client;
    if (auto mapped = client.mapped_v4()) ip = IpAddress::v4(*mapped);
    if (ip == config.relay_ip || (config.advertised_ip && ip == *config.advertised_ip)) return false;
    if (ip.is_v4()) {
        auto a = ip.v4_octets();
        return !(ip.is_unspecified() || in_v4(a, 127, 0, 0, 0, 8) || in_v4(a, 10, 0, 0, 0, 8) ||
                 in_v4(a, 172, 16, 0, 0, 12) || in_v4(a, 192, 168, 0, 0, 16) || in_v4(a, 169, 254, 0, 0, 16) ||
                 in_v4(a, 224, 0, 0, 0, 4) || a == Ipv4Octets{255, 255, 255, 255});
    }
    const auto& b = ip.bytes;
    return !(ip.is_unspecified() || is_v6_loopback(ip) || (b[0] & 0xFE) == 0xFC ||
             (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || b[0] == 0xFF);
}

}  // namespace vemo::relay
