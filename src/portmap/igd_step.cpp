#include "portmap/igd_step.hpp"

#include <algorithm>

#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"

namespace vemo::portmap {

namespace {

bool is_upnp_refusal(const PortMapError& e, std::uint16_t code) {
    return e.kind == PortMapErrorKind::Refused && e.method == PortMapMethod::Upnp && e.code == code;
}

}  // namespace

Result<Lease, PortMapError> request_upnp_mapping(Mapper& mapper, const MapRequest& request) {
    const std::uint32_t seconds = std::min(wire_lifetime(request.lifetime), max_upnp_lease_seconds);
    if (!mapper.upnp_gateway()) {
        auto found = discover_igd(mapper);
        if (!found) return found.error();
        mapper.upnp_gateway() = *found;
    }
    const IgdService service = *mapper.upnp_gateway();
    const std::string& description = mapper.config().description;
    const Ipv4Endpoint internal{mapper.local_address(), request.internal_port};

    UpnpMapping mapping{request.protocol, request.external_port, internal.address, internal.port, description, seconds};
    bool permanent = false;
    auto granted = upnp_add_mapping(service, mapping);
    if (!granted && is_upnp_refusal(granted.error(), 725)) {
        // The gateway grants only permanent leases.
        if (!mapper.config().allow_permanent) return PortMapError::permanent_only();
        mapping.lease_seconds = 0;
        permanent = true;
        granted = upnp_add_mapping(service, mapping);
    }
    if (!granted) return granted.error();
    const std::uint16_t port = *granted;

    auto remove_new_mapping = [&] {
        (void)delete_port_mapping(service, request.protocol, port, internal, description);
    };
    auto entry = get_specific_port_mapping_entry(service, request.protocol, port);
    if (entry) {
        if (entry->internal_port != internal.port || entry->internal_client != internal.address ||
            entry->description != description)
            return PortMapError::not_this_relays();  // someone else's mapping: left alone
        if (entry->lease_duration == 0) permanent = true;
    } else if (entry.error().kind != PortMapErrorKind::InvalidReply && entry.error().kind != PortMapErrorKind::Refused) {
        remove_new_mapping();
        return entry.error();
    }

    auto external = get_external_ip_address(mapper, service);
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
    lease.external = {*external, port};
    lease.protocol = request.protocol;
    lease.method = PortMapMethod::Upnp;
    return lease;
}

Result<void, PortMapError> release_upnp_mapping(Mapper& mapper, const Lease& lease) {
    const auto* upnp = std::get_if<UpnpLease>(&lease.detail);
    if (!upnp) return PortMapError::other_method();
    if (upnp->control_url.host != mapper.gateway()) return PortMapError::not_local_gateway();
    IgdService service{upnp->control_url, upnp->service, mapper.config().request_timeout};
    return delete_port_mapping(service, lease.protocol, lease.external.port, lease.internal, upnp->description);
}

}  // namespace vemo::portmap
