/*
 * Sends each renewal or release with the method that granted the lease, picked by the alternative
 * its detail holds: PCP, NAT-PMP, or otherwise UPnP IGD. Both calls refuse a lease of another
 * gateway before anything is sent.
 */
#include "portmap/renewal.hpp"

#include "portmap/igd_step.hpp"
#include "portmap/pcp_natpmp.hpp"

namespace vemo::portmap {

Result<Renewal, PortMapError> renew_lease(Mapper& mapper, const Lease& lease) {
    if (lease.gateway != mapper.gateway()) return PortMapError::not_local_gateway();
    const std::uint32_t seconds = wire_lifetime(lease.requested_lifetime);
    // A requested lifetime that comes to zero whole seconds is refused here, before any request
    // goes out.
    if (seconds == 0) return PortMapError::invalid_request("lifetime must be at least one second");

    // Placeholder only: each branch below overwrites it.
    StepOutcome<Lease> step{PortMapError::other_method(), {}};
    if (std::holds_alternative<PcpLease>(lease.detail)) {
        step = renew_pcp_lease(mapper, lease, seconds);
    } else if (std::holds_alternative<NatPmpLease>(lease.detail)) {
        step = renew_natpmp_lease(mapper, lease, seconds);
    } else {
        step = renew_upnp_lease(mapper, lease);
    }
    // The step's facts reach the mapper before its result is checked, so what a failed exchange
    // taught is kept as well.
    const bool restarted = mapper.learn(step.facts);
    if (!step.result) return step.result.error();
    const bool changed = step.result->external != lease.external;
    return Renewal{std::move(*step.result), changed, restarted};
}

Result<void, PortMapError> release_lease(const Mapper& mapper, const Lease& lease) {
    if (lease.gateway != mapper.gateway()) return PortMapError::not_local_gateway();
    if (std::holds_alternative<PcpLease>(lease.detail)) return release_pcp_lease(mapper, lease);
    if (std::holds_alternative<NatPmpLease>(lease.detail)) return release_natpmp_lease(mapper, lease);
    return release_upnp_mapping(mapper, lease);
}

}  // namespace vemo::portmap
