#pragma once
// The in-process TURN server's configuration and the checks made before any socket opens.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"

namespace vemo::relay {

// The relay speaks of the house's addresses.
using vemo::IpAddress;
using vemo::SocketAddress;
using vemo::SocketAddressHash;

struct RelayPortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

struct RelayPortMapping {
    std::uint16_t local = 0;
    std::uint16_t public_port = 0;  // the port written in XOR-RELAYED-ADDRESS
};

struct TurnServerConfig {
    SocketAddress listen = *SocketAddress::parse("127.0.0.1:3478");
    IpAddress relay_ip = IpAddress::v4({127, 0, 0, 1});
    std::optional<IpAddress> advertised_ip;
    std::string realm = "vemo-turn";
    std::string secret;  // TURN REST shared secret, at least 32 bytes
    std::optional<RelayPortRange> relay_port_range;
    std::optional<std::vector<RelayPortMapping>> relay_port_mappings;
    bool peer_bridging = false;
    std::set<Ipv4Octets> peer_aliases;  // loopback aliases of linked nodes, with peer_bridging
    bool allow_loopback_peers = false;
    std::uint64_t max_allocations = 1024;
    std::uint64_t max_allocations_per_user = 8;
    std::uint64_t max_tcp_connections = 256;
    std::uint64_t allocation_bytes_per_second = 67108864;
    std::optional<std::uint64_t> global_bytes_per_second;
};

TurnServerConfig default_turn_server_config(std::string secret);

inline constexpr std::size_t max_peer_aliases = 8;
inline constexpr std::uint64_t max_allocation_limit = 1073741822;

namespace config_message {
inline constexpr std::string_view relay_ports = "relay ports require 1 <= first <= last <= 65535";
inline constexpr std::string_view mappings =
    "relay port mappings require 1..=1024 unique nonzero local/public ports, no listener "
    "collision, range or peer bridge";
inline constexpr std::string_view translated =
    "translated relay ports require an explicit advertised IP different from the local relay IP";
inline constexpr std::string_view slot_capacity = "allocation limit exceeds readiness slot capacity";
inline constexpr std::string_view invalid = "invalid configuration (secret requires at least 32 bytes)";
inline constexpr std::string_view advertised_family = "advertised address must match relay address family";
inline constexpr std::string_view bridging =
    "peer bridging requires a concrete IPv4 listener, a virtual relay address and bounded peer "
    "aliases/ports";
inline constexpr std::string_view randomness = "OS randomness unavailable";
}  // namespace config_message

// The first check that fails, with its message; nullopt when the configuration is usable.
std::optional<std::string_view> check_turn_server_config(const TurnServerConfig& config);

// 127.64.0.0/10: the loopback aliases of a private node and its linked peers.
bool is_bridge_address(Ipv4Octets a);

}  // namespace vemo::relay
