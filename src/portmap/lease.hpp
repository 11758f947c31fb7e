#pragma once
// A mapping request and a granted lease, with what each method keeps to renew or release it.
#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "common/address.hpp"
#include "portmap/igd_types.hpp"
#include "portmap/mapper_time.hpp"
#include "portmap/method.hpp"

namespace vemo::portmap {

struct MapRequest {
    Duration lifetime{};              // at least 1 s
    std::uint16_t internal_port = 0;  // not 0
    std::uint16_t external_port = 0;  // the port suggested to the gateway
    PortMapProtocol protocol = PortMapProtocol::Udp;
};

using PcpNonce = std::array<std::uint8_t, 12>;

// What each method needs to renew or release its own lease.
struct PcpLease {
    PcpNonce nonce{};
};
struct NatPmpLease {};
using LeaseDetail = std::variant<PcpLease, NatPmpLease, UpnpLease>;

// A granted mapping.
struct Lease {
    LeaseDetail detail;
    Duration requested_lifetime{};
    Instant granted_at{};                   // from the mapper's Clock
    std::optional<std::uint32_t> lifetime;  // granted, whole seconds; none = a permanent UPnP IGD lease
    Ipv4Octets gateway{};
    SocketAddress internal;  // IPv4: this computer's address towards the gateway, the request's port
    SocketAddress external;  // IPv4: as the gateway reported it
    PortMapProtocol protocol = PortMapProtocol::Udp;
    PortMapMethod method = PortMapMethod::Pcp;
};

// The lifetime as sent on the wire: whole seconds, capped at 2^32 - 1.
std::uint32_t wire_lifetime(Duration lifetime);

}  // namespace vemo::portmap
