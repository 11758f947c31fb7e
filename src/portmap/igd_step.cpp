#include "portmap/igd_step.hpp"

namespace vemo::portmap {

Result<Lease, PortMapError> request_upnp_mapping(Mapper&, const MapRequest&) {
    // No UPnP IGD client in this build: the gateway is treated as one without an IGD, which
    // looks the same to the caller as a discovery that heard nothing.
    return PortMapError::no_answer();
}

Result<void, PortMapError> release_upnp_mapping(Mapper&, const Lease&) {
    // Without the client no lease can have come from UPnP IGD.
    return PortMapError::other_method();
}

}  // namespace vemo::portmap
