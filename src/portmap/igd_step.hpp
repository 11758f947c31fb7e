#pragma once
// The mapper's UPnP IGD steps: mapping, release, renewal and the check that a mapping is still
// there. A step reads the Mapper and returns what it learned (method_step.hpp); the actions
// themselves are in igd.hpp.
#include "common/result.hpp"
#include "portmap/lease.hpp"
#include "portmap/method_step.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

class Mapper;

// One attempt to map the request over UPnP IGD on the mapper's gateway, discovering it first when
// the mapper has none yet. An add that got no answer in time is taken back on the asked port when
// the mapping there is ours.
StepOutcome<Lease> request_upnp_mapping(const Mapper& mapper, const MapRequest& request);

// Removes a mapping that UPnP IGD granted.
Result<void, PortMapError> release_upnp_mapping(const Mapper& mapper, const Lease& lease);

// Renews a UPnP IGD lease in place with AddPortMapping (on every service version, no 725
// retry) and reads the external address again; the new lease keeps its port and has the
// lifetime that was asked for.
StepOutcome<Lease> renew_upnp_lease(const Mapper& mapper, const Lease& lease);

// Whether the gateway still holds the lease's mapping, enabled and ours; false when it forgot it.
Result<bool, PortMapError> verify_upnp_lease(const Mapper& mapper, const Lease& lease);

}  // namespace vemo::portmap
