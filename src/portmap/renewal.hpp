#pragma once
// What is done to a granted lease afterwards: renew it before it runs out, release it, and
// check that a UPnP IGD gateway still holds it. Each always speaks the method that granted the
// lease, and nothing is sent for a lease of another gateway. All calls block.
#include "common/result.hpp"
#include "portmap/igd_step.hpp"  // verify_upnp_lease
#include "portmap/lease.hpp"
#include "portmap/mapper.hpp"
#include "portmap/pcp_natpmp.hpp"  // release_lease

namespace vemo::portmap {

// The outcome of a renewal; the caller replaces its old lease by `lease`.
struct Renewal {
    Lease lease;
    bool endpoint_changed = false;   // the external address or port differs from the old lease's
    bool gateway_restarted = false;  // an epoch check of this renewal found a restart (never for UPnP IGD)
};

// Asks again for the lease's mapping with its requested lifetime.
Result<Renewal, PortMapError> renew_lease(Mapper& mapper, const Lease& lease);

}  // namespace vemo::portmap
