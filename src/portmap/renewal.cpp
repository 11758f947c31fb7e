#include "portmap/renewal.hpp"

#include <algorithm>

#include "portmap/igd.hpp"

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

Result<Renewal, PortMapError> renew_upnp(Mapper& mapper, const Lease& lease, const UpnpLease& upnp,
                                         std::uint32_t seconds) {
    if (upnp.control_url.host != mapper.gateway()) return PortMapError::not_local_gateway();
    const IgdService service{upnp.control_url, upnp.service, mapper.config().request_timeout};
    // The same port is asked for again (AddPortMapping even on a version 2 service), and a
    // permanent lease stays permanent.
    UpnpMapping mapping{lease.protocol,
                        lease.external.port,
                        lease.internal.address,
                        lease.internal.port,
                        upnp.description,
                        lease.lifetime ? std::min(seconds, max_upnp_lease_seconds) : 0};
    auto added = add_port_mapping(service, mapping);
    if (!added) return added.error();
    auto address = get_external_ip_address(mapper, service);
    if (!address) return address.error();
    Renewal renewal;
    renewal.lease = lease;
    renewal.lease.granted_at = mapper.now();
    renewal.lease.external = {*address, lease.external.port};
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
        renewed = renew_upnp(mapper, lease, std::get<UpnpLease>(lease.detail), seconds);
    }
    if (renewed) renewed->endpoint_changed = renewed->lease.external != lease.external;
    return renewed;
}

Result<bool, PortMapError> verify_upnp_lease(Mapper& mapper, const Lease& lease) {
    if (lease.gateway != mapper.gateway()) return PortMapError::not_local_gateway();
    const auto* upnp = std::get_if<UpnpLease>(&lease.detail);
    if (!upnp) return PortMapError::other_method();
    if (upnp->control_url.host != mapper.gateway()) return PortMapError::not_local_gateway();
    const IgdService service{upnp->control_url, upnp->service, mapper.config().request_timeout};
    auto entry = get_specific_port_mapping_entry(service, lease.protocol, lease.external.port);
    if (!entry) {
        const PortMapError& e = entry.error();
        if (e.kind == PortMapErrorKind::Refused && e.method == PortMapMethod::Upnp && e.code == 714) return false;
        return e;
    }
    return entry->description == upnp->description && entry->internal_client == lease.internal.address &&
           entry->internal_port == lease.internal.port && entry->enabled;
}

}  // namespace vemo::portmap
