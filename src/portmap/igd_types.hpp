#pragma once
// The UPnP IGD pieces that the mapper core carries: the control point found by discovery (kept
// for the mapper's life) and what a UPnP IGD lease needs for renewal and release.
#include <chrono>
#include <string>

#include "portmap/http_response.hpp"
#include "portmap/igd_wire.hpp"

namespace vemo::portmap {

// The gateway's WAN connection service as found by discovery.
struct IgdService {
    HttpUrl control;
    WanService service = WanService::WanIpConnection1;
    // The deadline of every SOAP call to it: the mapper's request time-out.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(2);
};

// What a lease granted over UPnP IGD keeps: the control URL, the mapping description and the
// WAN service it was made on.
struct UpnpLease {
    HttpUrl control_url;
    std::string description;
    WanService service = WanService::WanIpConnection1;
};

}  // namespace vemo::portmap
