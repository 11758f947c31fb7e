#pragma once
// Supervised mode's inputs: the options after "supervised" and the few VEMO_ variables the
// calling app hands over, checked in a fixed order before anything starts. Every refusal is a
// SetupError with one fixed sentence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.hpp"
#include "service/supervised/environment.hpp"

namespace vemo::portmap {
struct PublicEndpoints;
}

namespace vemo {

// One relay port: the local UDP port the relay binds and the router's public port for it.
struct RelayPortPair {
    std::uint16_t local = 0;
    std::uint16_t public_port = 0;
    bool operator==(const RelayPortPair&) const = default;
};

// The router-mapping group, present with --map-ports.
struct MapPortsOptions {
    std::optional<Ipv4Octets> gateway;
    std::optional<std::uint16_t> gateway_port;
    std::optional<std::pair<Ipv4Octets, std::uint16_t>> ssdp;
};

struct SupervisedOptions {
    std::string turn_secret;
    bool local_test = false;
    std::string pairing_key;
    std::string state_file;
    std::vector<std::string> control_relays;  // canonical and sorted
    Ipv4Octets bind{};
    std::uint16_t listen_port = 0;
    // With --map-ports these four stay empty until the router reports its mapping.
    Ipv4Octets public_ip{};
    std::uint16_t public_udp_port = 0;
    std::uint16_t public_tcp_port = 0;
    std::vector<RelayPortPair> relay_port_map;
    std::optional<MapPortsOptions> map_ports;
    std::uint32_t max_allocations = 8;
    std::uint32_t max_per_user = 2;
    std::uint32_t max_tcp_connections = 16;
    std::uint64_t bytes_per_second = 125000;
    std::uint64_t aggregate_bytes_per_second = 625000;
};

namespace supervised_msg {
inline constexpr std::string_view options =
    "supervised mode takes only its documented options, each once except --control-relay and --relay-port-map";
inline constexpr std::string_view unknown_setting =
    "supervised mode reads only VEMO_TURN_SECRET, VEMO_ROOM_SEAL, VEMO_LOCAL_TEST, VEMO_SOCKS_PROXY and "
    "VEMO_CONTROL_CA_FILE; unset every other VEMO_ setting";
inline constexpr std::string_view turn_secret = "VEMO_TURN_SECRET must contain at least 32 bytes";
inline constexpr std::string_view room_seal = "VEMO_ROOM_SEAL must be unset or required in supervised mode";
inline constexpr std::string_view local_test = "VEMO_LOCAL_TEST must be unset or true";
inline constexpr std::string_view exit_on_stdin_close =
    "--exit-on-stdin-close is required: a supervised node lives only while its supervisor holds its stdin";
inline constexpr std::string_view pairing_key =
    "--pairing-key must be the supervising app's 64-character lowercase public key";
inline constexpr std::string_view state_file = "--state-file must name the node's private state file";
inline constexpr std::string_view control_relay =
    "--control-relay must be given one to four times, each a distinct wss:// relay URL";
inline constexpr std::string_view bind = "--bind must be the concrete local IPv4 address of the hosting interface";
inline constexpr std::string_view map_ports_public =
    "--map-ports takes the public address and ports from the router: do not give --public-ip, --public-udp-port, "
    "--public-tcp-port or --relay-port-map";
inline constexpr std::string_view listen_port = "--listen-port must be an integer from 1024 to 65535";
inline constexpr std::string_view gateway = "--gateway must be the router's IPv4 address on the hosting network";
inline constexpr std::string_view fixtures =
    "--gateway-port and --ssdp are for generated fixtures and need VEMO_LOCAL_TEST=true";
inline constexpr std::string_view gateway_port = "--gateway-port must be an integer from 1 to 65535";
inline constexpr std::string_view ssdp = "--ssdp must be an IPv4 address and port, such as 127.0.0.1:1900";
inline constexpr std::string_view map_only = "--gateway, --gateway-port and --ssdp are used only with --map-ports";
inline constexpr std::string_view public_ip = "--public-ip must be a public unicast IPv4 address";
inline constexpr std::string_view public_udp_port = "--public-udp-port must be an integer from 1024 to 65535";
inline constexpr std::string_view public_tcp_port = "--public-tcp-port must be an integer from 1024 to 65535";
inline constexpr std::string_view relay_port_map =
    "--relay-port-map must be given one to 64 times as LOCAL:PUBLIC, ports 1024 to 65535, each local and public "
    "port once, apart from the listener ports";
inline constexpr std::string_view same_address =
    "when --bind equals --public-ip, every port must map to itself and both public listener ports must equal "
    "--listen-port";
inline constexpr std::string_view max_allocations = "--max-allocations must be a decimal integer from 1 to 32";
inline constexpr std::string_view max_per_user =
    "--max-per-user must be a decimal integer from 1 to 8 and not exceed --max-allocations";
inline constexpr std::string_view max_tcp_connections = "--max-tcp-connections must be a decimal integer from 1 to 32";
inline constexpr std::string_view bytes_per_second = "--bytes-per-second must be a decimal integer from 1 to 67108864";
inline constexpr std::string_view aggregate_bytes_per_second =
    "--aggregate-bytes-per-second must be a decimal integer from 1 to 67108864";
}  // namespace supervised_msg

inline constexpr std::size_t max_relay_port_pairs = 64;

// The environment rules, then the option scan and its checks; throws SetupError with the
// sentence of the first rule that fails.
SupervisedOptions read_supervised_options(const std::vector<std::string>& arguments, const SupervisedEnv& env);

// Checks a mapping's public side against the options and, when it passes, writes it into
// them. The sentence of the first failed rule otherwise, with the options unchanged.
std::optional<std::string_view> validate_relay_options(SupervisedOptions& options,
                                                       const portmap::PublicEndpoints& endpoints);

// The address a supervisor may announce as public: with local_test anything but 0.0.0.0 and
// multicast, otherwise a public unicast address.
bool acceptable_public_ip(Ipv4Octets address, bool local_test);

}  // namespace vemo
