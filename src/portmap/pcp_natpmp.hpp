#pragma once
// The PCP and NAT-PMP exchanges with the mapper's gateway, and their method steps.
#include <cstdint>
#include <utility>

#include "common/random.hpp"
#include "common/result.hpp"
#include "portmap/exchange.hpp"
#include "portmap/lease.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

class Mapper;

// One PCP MAP exchange; lifetime 0 deletes.
Result<GatewayGrant, PortMapError> pcp_map(const Mapper& mapper, const PcpNonce& nonce, PortMapProtocol protocol,
                                           std::uint16_t internal_port, std::uint16_t suggested_port,
                                           Ipv4Octets suggested_address, std::uint32_t lifetime);

struct ExternalAddressAnswer {
    Ipv4Octets address{};
    bool gateway_restarted = false;
};

// Asks for the external address; runs the epoch check and records the address in the mapper.
Result<ExternalAddressAnswer, PortMapError> natpmp_external_address(Mapper& mapper);

// One NAT-PMP mapping exchange; lifetime 0 with suggested port 0 deletes.
Result<GatewayGrant, PortMapError> natpmp_map(Ipv4Octets gateway, std::uint16_t gateway_port, PortMapProtocol protocol,
                                              std::uint16_t internal_port, std::uint16_t suggested_port,
                                              std::uint32_t lifetime, Duration timeout);

// The method steps of Mapper::request_with_method.
Result<Lease, PortMapError> request_pcp_mapping(Mapper& mapper, const MapRequest& request,
                                                const RandomSource& random = os_random);
Result<Lease, PortMapError> request_natpmp_mapping(Mapper& mapper, const MapRequest& request);

// Removes a mapping on the gateway with the method that granted it; NotLocalGateway (nothing
// sent) for a lease from another gateway.
Result<void, PortMapError> release_lease(Mapper& mapper, const Lease& lease);

}  // namespace vemo::portmap
