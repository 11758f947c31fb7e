/*
 * Derives what supervised mode is told from the fixed-order lease list: the public endpoints, read
 * by position, and a status that counts the relay leases and says whether any lease is permanent.
 */
#include "service/portmap_thread/tracked_lease.hpp"

#include <algorithm>

namespace vemo::portmap {

PublicEndpoints public_endpoints_from_leases(const std::vector<TrackedLease>& leases) {
    PublicEndpoints endpoints;
    // With fewer than two leases the listeners are not both mapped, so the endpoints stay
    // default-constructed.
    if (leases.size() < 2) return endpoints;
    endpoints.external_ip = leases[0].lease.external.ip.v4_octets();
    endpoints.udp_port = leases[0].lease.external.port;
    endpoints.tcp_port = leases[1].lease.external.port;
    for (std::size_t i = 2; i < leases.size(); ++i)
        endpoints.relay_ports.emplace_back(leases[i].lease.internal.port, leases[i].lease.external.port);
    return endpoints;
}

PortMapStatus port_map_status(const std::vector<TrackedLease>& leases, std::uint64_t requested,
                              std::optional<PortMapMethod> sticky) {
    PortMapStatus status;
    // Only entries past the two listener leases count; five leases give 3.
    status.allocation_ports = leases.size() > 2 ? leases.size() - 2 : 0;
    status.requested = requested;
    status.method = sticky.value_or(PortMapMethod::Pcp);
    status.permanent =
        std::any_of(leases.begin(), leases.end(), [](const TrackedLease& t) { return !t.lease.lifetime; });
    return status;
}

}  // namespace vemo::portmap
