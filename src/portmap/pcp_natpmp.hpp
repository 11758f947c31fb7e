#pragma once
// The PCP and NAT-PMP exchanges with the mapper's gateway, and their method steps: mapping,
// renewal and release. A step reads the Mapper and returns what it learned (method_step.hpp).
#include <cstdint>

#include "common/random.hpp"
#include "common/result.hpp"
#include "portmap/exchange.hpp"
#include "portmap/lease.hpp"
#include "portmap/method_step.hpp"
#include "portmap/natpmp_wire.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

class Mapper;

// One PCP MAP exchange; lifetime 0 deletes.
Result<GatewayGrant, PortMapError> pcp_map(const Mapper& mapper, const PcpNonce& nonce, PortMapProtocol protocol,
                                           std::uint16_t internal_port, std::uint16_t suggested_port,
                                           Ipv4Octets suggested_address, std::uint32_t lifetime);

// One NAT-PMP external-address exchange: the address and the gateway's epoch.
Result<NatPmpExternalAddress, PortMapError> natpmp_external_address(const Mapper& mapper);

// One NAT-PMP mapping exchange; lifetime 0 with suggested port 0 deletes.
Result<GatewayGrant, PortMapError> natpmp_map(Ipv4Octets gateway, std::uint16_t gateway_port, PortMapProtocol protocol,
                                              std::uint16_t internal_port, std::uint16_t suggested_port,
                                              std::uint32_t lifetime, Duration timeout);

// The method steps of Mapper::request_with_method.
StepOutcome<Lease> request_pcp_mapping(const Mapper& mapper, const MapRequest& request,
                                       const RandomSource& random = os_random);
StepOutcome<Lease> request_natpmp_mapping(const Mapper& mapper, const MapRequest& request);

// The lease asked for again for `seconds`: PCP with its nonce and current endpoint as
// suggestions, NAT-PMP with its address exchange first.
StepOutcome<Lease> renew_pcp_lease(const Mapper& mapper, const Lease& lease, std::uint32_t seconds);
StepOutcome<Lease> renew_natpmp_lease(const Mapper& mapper, const Lease& lease, std::uint32_t seconds);

// The mapping deleted: PCP by its nonce, NAT-PMP by its internal port (suggested port 0).
Result<void, PortMapError> release_pcp_lease(const Mapper& mapper, const Lease& lease);
Result<void, PortMapError> release_natpmp_lease(const Mapper& mapper, const Lease& lease);

}  // namespace vemo::portmap
