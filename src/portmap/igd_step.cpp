#include "portmap/igd_step.hpp"

#include <algorithm>

#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"

namespace vemo::portmap {

namespace {

bool is_upnp_refusal(const PortMapError& e, std::uint16_t code) {
    return e.kind == PortMapErrorKind::Refused && e.method == PortMapMethod::Upnp && e.code == code;
}

// The service a UPnP IGD lease was made on, when it is one and lives on the mapper's gateway.
Result<IgdService, PortMapError> lease_service(const Mapper& mapper, const Lease& lease) {
    if (lease.gateway != mapper.gateway()) return PortMapError::not_local_gateway();
    const auto* upnp = std::get_if<UpnpLease>(&lease.detail);
    if (!upnp || lease.method != PortMapMethod::Upnp) return PortMapError::other_method();
    if (upnp->control_url.host != mapper.gateway()) return PortMapError::not_local_gateway();
    return IgdService{upnp->control_url, upnp->service, mapper.config().request_timeout};
}

// The mapping asked of the gateway's service: add, read back, and the external address.
Result<Lease, PortMapError> add_upnp_mapping(const Mapper& mapper, const IgdService& service,
                                             const MapRequest& request) {
    const std::uint32_t seconds = std::min(wire_lifetime(request.lifetime), max_upnp_lease_seconds);
    const std::string& description = mapper.config().description;
    const SocketAddress internal = SocketAddress::v4(mapper.local_address(), request.internal_port);

    UpnpMapping mapping{request.protocol, request.external_port, mapper.local_address(),
                        internal.port,    description,           seconds};
    bool permanent = false;
    auto granted = upnp_add_mapping(service, mapping);
    if (!granted && is_upnp_refusal(granted.error(), 725)) {
        // The gateway grants only permanent leases.
        if (!mapper.config().allow_permanent) return PortMapError::permanent_only();
        mapping.lease_seconds = 0;
        permanent = true;
        granted = upnp_add_mapping(service, mapping);
    }
    if (!granted) {
        // The gateway may have made the mapping and answered after the deadline: nothing would
        // track it for the whole lease. The asked port is read back and its mapping deleted only
        // when it is ours (this address, port and description); its outcome changes nothing here.
        // Once a stop is asked, the release that follows has no time for it, unless the mapping
        // asked for was permanent: that one would never run out by itself.
        if (granted.error().kind == PortMapErrorKind::NoAnswer && (permanent || !mapper.stop_asked()))
            (void)delete_port_mapping(service, request.protocol, mapping.external_port, internal, description);
        return granted.error();
    }
    const std::uint16_t port = *granted;

    auto remove_new_mapping = [&] {
        (void)delete_port_mapping(service, request.protocol, port, internal, description);
    };
    auto entry = get_specific_port_mapping_entry(service, request.protocol, port);
    if (entry) {
        if (entry->internal_port != internal.port || entry->internal_client != mapper.local_address() ||
            entry->description != description)
            return PortMapError::not_this_relays();  // someone else's mapping: left alone
        if (entry->lease_duration == 0) permanent = true;
    } else if (entry.error().kind != PortMapErrorKind::InvalidReply &&
               entry.error().kind != PortMapErrorKind::Refused) {
        remove_new_mapping();
        return entry.error();
    }

    auto external = get_external_ip_address(service);
    if (!external) {
        remove_new_mapping();
        return external.error();
    }

    Lease lease;
    lease.detail = UpnpLease{service.control, description, service.service};
    lease.requested_lifetime = request.lifetime;
    lease.granted_at = mapper.now();
    if (!permanent) lease.lifetime = seconds;
    lease.gateway = mapper.gateway();
    lease.internal = internal;
    lease.external = SocketAddress::v4(*external, port);
    lease.protocol = request.protocol;
    lease.method = PortMapMethod::Upnp;
    return lease;
}

// The lease's mapping added again in place with AddPortMapping (on every service version, no 725
// retry), and the external address read again.
Result<Lease, PortMapError> readd_upnp_mapping(const Mapper& mapper, const Lease& lease) {
    auto service = lease_service(mapper, lease);
    if (!service) return service.error();
    if (lease.requested_lifetime < std::chrono::seconds(1))
        return PortMapError::invalid_request("lifetime must be at least one second");
    const auto& upnp = std::get<UpnpLease>(lease.detail);
    const std::uint32_t seconds =
        lease.lifetime ? std::min(wire_lifetime(lease.requested_lifetime), max_upnp_lease_seconds) : 0;
    UpnpMapping mapping{lease.protocol,      lease.external.port, lease.internal.ip.v4_octets(),
                        lease.internal.port, upnp.description,    seconds};
    auto granted = add_port_mapping(*service, mapping);
    if (!granted) return granted.error();
    auto external = get_external_ip_address(*service);
    if (!external) return external.error();
    Lease renewed = lease;
    renewed.granted_at = mapper.now();
    renewed.external = SocketAddress::v4(*external, lease.external.port);
    // The gateway now holds the lease for what was just asked, which may differ from before.
    if (lease.lifetime) renewed.lifetime = seconds;
    return renewed;
}

// A step that made or renewed a lease learned the external address it names.
StepOutcome<Lease> learned_from(Result<Lease, PortMapError> result, GatewayFacts facts = {}) {
    if (result) facts.external_address = result->external.ip.v4_octets();
    return {std::move(result), std::move(facts)};
}

}  // namespace

StepOutcome<Lease> request_upnp_mapping(const Mapper& mapper, const MapRequest& request) {
    if (const auto& known = mapper.upnp_gateway()) return learned_from(add_upnp_mapping(mapper, *known, request));
    auto found = discover_igd(mapper);
    if (!found) return {found.error(), {}};
    GatewayFacts facts;
    facts.igd_service = *found;
    return learned_from(add_upnp_mapping(mapper, *found, request), std::move(facts));
}

Result<void, PortMapError> release_upnp_mapping(const Mapper& mapper, const Lease& lease) {
    auto service = lease_service(mapper, lease);
    if (!service) return service.error();
    const auto& upnp = std::get<UpnpLease>(lease.detail);
    return delete_port_mapping(*service, lease.protocol, lease.external.port, lease.internal, upnp.description);
}

StepOutcome<Lease> renew_upnp_lease(const Mapper& mapper, const Lease& lease) {
    return learned_from(readd_upnp_mapping(mapper, lease));
}

Result<bool, PortMapError> verify_upnp_lease(const Mapper& mapper, const Lease& lease) {
    auto service = lease_service(mapper, lease);
    if (!service) return service.error();
    const auto& upnp = std::get<UpnpLease>(lease.detail);
    auto entry = get_specific_port_mapping_entry(*service, lease.protocol, lease.external.port);
    if (!entry) {
        if (is_upnp_refusal(entry.error(), 714)) return false;
        return entry.error();
    }
    return entry->enabled && entry->description == upnp.description &&
           entry->internal_client == lease.internal.ip.v4_octets() && entry->internal_port == lease.internal.port;
}

}  // namespace vemo::portmap
