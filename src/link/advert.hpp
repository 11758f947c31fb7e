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

// "[" RFC 5952 address ("%" scope id when non-zero) "]:" port: an IPv6 socket address as the
// peer links write it (they speak IPv6 alone); nullopt for anything else, IPv4 included.
std::optional<SocketAddress> parse_socket_address_v6(std::string_view text);

struct StandardAdvert {
    Event event;
    std::uint64_t expiration = 0;
};

struct PeerAdvert {
    Event event;  // kept whole; the peer's key is event.pubkey
    std::optional<std::string> name;
    std::uint64_t expiration = 0;
    SocketAddress address;  // IPv6 in fc00::/7, port 3745, no flow information, no scope
    Ipv4Octets alias{};     // 127.64.0.0/10

    bool operator==(const PeerAdvert&) const = default;
};

// Builds, signs and checks the standard advert.
LinkResult<StandardAdvert> build_standard_advert(const NodeIdentity& identity, std::uint64_t now,
                                                 const RandomSource& random = os_random);
// Builds and signs the node's own peer advert, then checks it exactly as a peer's: an IPv4
// address, which the address type can hold, fails that check as Invalid.
LinkResult<PeerAdvert> build_peer_advert(const NodeIdentity& identity, const SocketAddress& address,
                                         const std::optional<std::string>& name, std::uint64_t now,
                                         const RandomSource& random = os_random);
// Checks a received peer advert at now.
LinkResult<PeerAdvert> parse_peer_advert(Event event, std::uint64_t now);

// 127 . ((h0 & 0x3f) | 0x40) . h1 . h2 with h = SHA-256 of the 32 key bytes.
LinkResult<Ipv4Octets> peer_alias_ipv4(std::string_view key_hex);

}  // namespace vemo::link
