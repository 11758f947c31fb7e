#pragma once
// Profile adverts (kind 24183): the standard advert {"profile":"vemo-standard-v1","v":1} and
// the peer advert {"address":"[fc00::/7 address]:3745","name":...,"profile":"vemo-peer-v1",
// "v":1}, each with one tag ["expiration", created_at + 600]; and the loopback alias in
// 127.64.0.0/10 that a peer's key maps to.
#include <optional>

#include "common/address.hpp"
#include "link/event.hpp"

namespace vemo::link {

class NodeIdentity;

inline constexpr std::uint16_t peer_link_port = 3745;
inline constexpr std::uint64_t advert_lifetime = 600;
inline constexpr std::size_t max_advert_content = 256;

// An IPv6-only socket address (the peer links speak IPv6 alone), convertible to and from the
// house's SocketAddress.
struct SocketAddressV6 {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    bool operator==(const SocketAddressV6&) const = default;

    SocketAddress endpoint() const { return {IpAddress::v6(address), port, flowinfo, scope_id}; }
    // nullopt for an IPv4 address.
    static std::optional<SocketAddressV6> from(const SocketAddress& a) {
        if (!a.ip.is_v6()) return std::nullopt;
        return SocketAddressV6{a.ip.bytes, a.port, a.flow_info, a.scope_id};
    }
};
// "[" RFC 5952 address ("%" scope id when non-zero) "]:" port.
std::string socket_address_text(const SocketAddressV6& address);
// An IPv6 socket address text as written above; nullopt for anything else (IPv4 included).
std::optional<SocketAddressV6> parse_socket_address_v6(std::string_view text);

struct StandardAdvert {
    Event event;
    std::uint64_t expiration = 0;
};

struct PeerAdvert {
    Event event;  // kept whole; the peer's key is event.pubkey
    std::optional<std::string> name;
    std::uint64_t expiration = 0;
    SocketAddressV6 address;  // fc00::/7, port 3745, no flow information, no scope
    Ipv4Octets alias{};       // 127.64.0.0/10

    bool operator==(const PeerAdvert&) const = default;
};

// Builds, signs and checks the standard advert.
LinkResult<StandardAdvert> build_standard_advert(const NodeIdentity& identity, std::uint64_t now,
                                                 const RandomSource& random = os_random);
// Builds and signs the node's own peer advert, then checks it exactly as a peer's.
LinkResult<PeerAdvert> build_peer_advert(const NodeIdentity& identity, const SocketAddressV6& address,
                                         const std::optional<std::string>& name, std::uint64_t now,
                                         const RandomSource& random = os_random);
// Checks a received peer advert at now.
LinkResult<PeerAdvert> parse_peer_advert(Event event, std::uint64_t now);

// 127 . ((h0 & 0x3f) | 0x40) . h1 . h2 with h = SHA-256 of the 32 key bytes.
LinkResult<Ipv4Octets> peer_alias_ipv4(std::string_view key_hex);

}  // namespace vemo::link
