#pragma once
// What is done to a granted lease afterwards: renew it before it runs out, release it, and
// check that a UPnP IGD gateway still holds it. Each always speaks the method that granted the
// lease, and nothing is sent for a lease of another gateway. All calls block.
#include "common/result.hpp"
#include "portmap/igd_step.hpp"  // verify_upnp_lease
#include "portmap/lease.hpp"
#include "portmap/mapper.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

// The outcome of a renewal; the caller replaces its old lease by `lease`.
struct Renewal {
    Lease lease;
    bool endpoint_changed = false;   // the external address or port differs from the old lease's
    bool gateway_restarted = false;  // an epoch check of this renewal found a restart (never for UPnP IGD)
};

// Asks again for the lease's mapping with its requested lifetime; the mapper keeps what the
// gateway's answers taught it.
Result<Renewal, PortMapError> renew_lease(Mapper& mapper, const Lease& lease);

// Removes a mapping on the gateway with the method that granted it; NotLocalGateway (nothing
// sent) for a lease from another gateway.
Result<void, PortMapError> release_lease(const Mapper& mapper, const Lease& lease);

}  // namespace vemo::portmap
