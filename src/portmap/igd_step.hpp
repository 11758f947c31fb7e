#pragma once
// The mapper's UPnP IGD steps (mapping and release), in their own file so that the UPnP IGD
// client plugs in by replacing these functions.
#include "common/result.hpp"
#include "portmap/types.hpp"

namespace vemo::portmap {

class Mapper;

// One attempt to map the request over UPnP IGD on the mapper's gateway.
Result<Lease, PortMapError> request_upnp_mapping(Mapper& mapper, const MapRequest& request);

// Removes a mapping that UPnP IGD granted.
Result<void, PortMapError> release_upnp_mapping(Mapper& mapper, const Lease& lease);

}  // namespace vemo::portmap
