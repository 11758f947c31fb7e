#pragma once
// The pure steps of a private-node start: the node's network (its peer address, from the
// settings or the interface list, and the TURN listen address, from the settings or the "ip"
// program's JSON), its keys, the saved node URI it must own, the bridged relay's settings and
// the TURN URLs the owner API hands out. The host's readings come in; nothing here does I/O.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"
#include "common/result.hpp"
#include "link/advert.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "relay/config.hpp"
#include "service/mesh/node_settings.hpp"

namespace vemo::mesh {

// The texts of a start that failed.
namespace node_msg {
inline constexpr std::string_view relay_failed = "Your node\u2019s relay could not start.";
inline constexpr std::string_view invalid_identity = "Invalid node identity.";
inline constexpr std::string_view unavailable = "Unavailable.";
inline constexpr std::string_view identity_changed = "The pairing identity has changed.";
}  // namespace node_msg

// What the start reads from the host; blocking calls, run on the blocking pool.
struct NodeHost {
    // The output of `ip -j -4 address show scope global`, nullopt when it failed.
    std::function<std::optional<std::string>()> host_addresses;
    // The whole of /proc/net/if_inet6, nullopt when unreadable or too large.
    std::function<std::optional<std::string>()> interfaces;
    std::optional<std::string> tls_gate;  // VEMO_TLS_GATE
};

struct NodeNetwork {
    SocketAddress peer_address;  // where the peer listener binds
    Ipv4Octets listen{};         // the TURN listen address
};

// The node's network, or nothing when it is not ready yet (a resolver without a peer name, no
// peer address, no usable host address). The host is read only for what the settings leave open,
// and the host addresses only once the peer address is known.
std::optional<NodeNetwork> find_node_network(const PrivateNodeSettings& settings, const NodeHost& host);

struct NodeKeys {
    std::shared_ptr<const link::NodeIdentity> identity;
    Ipv4Octets own_alias{};  // the node's own loopback relay address
};

// The identity derived from the secret, checked by building (and dropping) the node's peer
// advert, and its own alias; else the start's failure text.
Result<NodeKeys, std::string_view> derive_node_keys(std::string_view turn_secret, const SocketAddress& peer_address,
                                                    const std::optional<std::string>& peer_name, std::uint64_t now);

// The saved node URI read as this node's relay set: nothing when none is saved; "Relay settings
// are unavailable." when it does not read; "The pairing identity has changed." when it names
// another key.
Result<std::optional<link::RelaySet>, std::string_view> saved_relay_set(const std::optional<std::string>& saved_uri,
                                                                        std::string_view own_key_hex, bool local_test);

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
