#include "portmap/renewal.hpp"

#include <algorithm>

#include "portmap/igd_step.hpp"

namespace vemo::portmap {

namespace {

Result<Renewal, PortMapError> renew_pcp(Mapper& mapper, const Lease& lease, const PcpLease& pcp,
                                        std::uint32_t seconds) {
    auto grant = pcp_map(mapper, pcp.nonce, lease.protocol, lease.internal.port, lease.external.port,
                         lease.external.address, seconds);
    if (!grant) return grant.error();
    mapper.set_external_address(grant->external_address);
    Renewal renewal;
    renewal.gateway_restarted = mapper.check_gateway_epoch(grant->epoch);
    renewal.lease = lease;
    renewal.lease.granted_at = mapper.now();
    renewal.lease.lifetime = grant->lifetime;
    renewal.lease.external = {grant->external_address, grant->external_port};
    return renewal;
}

Result<Renewal, PortMapError> renew_natpmp(Mapper& mapper, const Lease& lease, std::uint32_t seconds) {
    auto external = natpmp_external_address(mapper);
    if (!external) return external.error();
    auto grant = natpmp_map(mapper.gateway(), mapper.config().gateway_port, lease.protocol, lease.internal.port,
                            lease.external.port, seconds, mapper.config().request_timeout);
    if (!grant) return grant.error();
    const bool restarted = mapper.check_gateway_epoch(grant->epoch);
    Renewal renewal;
    renewal.gateway_restarted = external->gateway_restarted || restarted;
    renewal.lease = lease;
    renewal.lease.granted_at = mapper.now();
    renewal.lease.lifetime = grant->lifetime;
    renewal.lease.external = {external->address, grant->external_port};
    return renewal;
}

Result<Renewal, PortMapError> renew_upnp(Mapper& mapper, const Lease& lease) {
    auto renewed = renew_upnp_lease(mapper, lease);
    if (!renewed) return renewed.error();
    Renewal renewal;
    renewal.lease = std::move(*renewed);
    return renewal;
}

}  // namespace

Result<Renewal, PortMapError> renew_lease(Mapper& mapper, const Lease& lease) {
    if (lease.gateway != mapper.gateway()) return PortMapError::not_local_gateway();
    const std::uint32_t seconds = wire_lifetime(lease.requested_lifetime);
    if (seconds == 0) return PortMapError::invalid_request("lifetime must be at least one second");

    Result<Renewal, PortMapError> renewed = PortMapError::other_method();
    if (const auto* pcp = std::get_if<PcpLease>(&lease.detail)) {
        renewed = renew_pcp(mapper, lease, *pcp, seconds);
    } else if (std::holds_alternative<NatPmpLease>(lease.detail)) {
        renewed = renew_natpmp(mapper, lease, seconds);
    } else {
        renewed = renew_upnp(mapper, lease);
    }
    if (renewed) renewed->endpoint_changed = renewed->lease.external != lease.external;
    return renewed;
}

}  // namespace vemo::portmap
