#pragma once
// The private node's settings, as the standard service's configuration reader fills them from
// the VEMO_ environment (peer address or interface, name and private resolver, TURN address and
// port, control channel), and the status text of a node that waits for its network.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/address.hpp"
#include "service/control/client_config.hpp"

namespace vemo::mesh {

inline constexpr const char* waiting_for_network = "Waiting for your node\u2019s network.";

struct PeerResolver {
    SocketAddress address;
    std::string zone;
};

struct PrivateNodeSettings {
    std::string turn_secret;
    std::optional<SocketAddress> peer_bind;  // IPv6
    std::optional<std::string> peer_interface;
    std::optional<std::string> peer_name;
    std::optional<PeerResolver> resolver;
    std::optional<Ipv4Octets> relay_ip;
    std::optional<std::string> client_host;
    std::uint16_t turn_port = 3478;
    control::ControlClientConfig control;
    std::vector<std::string> control_relays;
};

}  // namespace vemo::mesh
