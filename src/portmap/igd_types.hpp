#pragma once
// The UPnP IGD values that the mapper core carries without looking inside: the control point
// found by discovery (kept for the mapper's life) and what a UPnP IGD lease needs for renewal
// and release. Placeholders until the UPnP IGD client provides its own definitions here.
#include <string>

namespace vemo::portmap {

// The gateway's WAN connection service as found by discovery.
struct IgdService {};

// What a lease granted over UPnP IGD keeps: the control URL, the mapping description and the
// WAN service it was made on.
struct UpnpLease {
    std::string control_url;
    std::string description;
};

}  // namespace vemo::portmap
