#pragma once
// The pure steps of a private-node start: finding the peer address in the interface list,
// picking the TURN listen address from the "ip" program's JSON, the bridged relay's settings
// and the TURN URLs the owner API hands out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"
#include "link/advert.hpp"
#include "relay/config.hpp"

namespace vemo::mesh {

inline constexpr std::size_t max_interface_list = 65536;
inline constexpr std::size_t max_ip_output = 65536;

// The first fc00::/7 address of `interface` in /proc/net/if_inet6 text, with port 3745.
std::optional<SocketAddress> find_peer_address(std::string_view if_inet6, std::string_view interface);

// The first usable "local" of `ip -j -4 address show scope global`: at most 15 characters, an
// IPv4 address other than 0.0.0.0, 127/8, 169.254/16 or 224/4. Entries that are not objects
// with a "local" text (Debian 12 lists an empty object on a loopback holding a global
// address) are skipped.
std::optional<Ipv4Octets> pick_listen_address(std::string_view ip_json);

// The bridged TURN server's settings: listen on (listen, turn_port), relay from the own alias on
// ports 49160 to 49191, 32 allocations, 8 per user, 32 TCP connections, 1000000 bytes/s each.
relay::TurnServerConfig bridged_turn_config(std::string secret, Ipv4Octets listen, std::uint16_t turn_port,
                                            Ipv4Octets own_alias);

// "turn:{host}:{port}?transport=udp" and "...tcp"; and, when the TLS gate is exactly "true" and
// the public endpoint has a host, "turns:{endpoint host}:5349?transport=tcp".
std::vector<std::string> private_turn_urls(std::string_view host, std::uint16_t turn_port,
                                           const std::optional<std::string>& tls_gate, std::string_view endpoint);

}  // namespace vemo::mesh
