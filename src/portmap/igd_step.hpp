#pragma once
// The UPnP IGD method step of Mapper::request_with_method, in its own file so that the UPnP IGD
// client plugs in by replacing this one function.
#include "common/result.hpp"
#include "portmap/types.hpp"

namespace vemo::portmap {

class Mapper;

// One attempt to map the request over UPnP IGD on the mapper's gateway.
Result<Lease, PortMapError> request_upnp_mapping(Mapper& mapper, const MapRequest& request);

}  // namespace vemo::portmap
