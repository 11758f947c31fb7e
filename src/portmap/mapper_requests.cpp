// The mapper's request entry points: which method step runs, and what the mapper keeps of it.
// Apart from mapper.cpp because the steps read the Mapper: they sit between the two.
#include "portmap/igd_step.hpp"
#include "portmap/mapper.hpp"
#include "portmap/pcp_natpmp.hpp"

namespace vemo::portmap {

Result<Lease, PortMapError> Mapper::request_mapping(const MapRequest& request) {
    if (request.internal_port == 0) return PortMapError::invalid_request("internal port");
    if (wire_lifetime(request.lifetime) == 0)
        return PortMapError::invalid_request("lifetime must be at least one second");

    if (sticky_method_) return request_with_method(*sticky_method_, request);

    std::vector<MethodFailure> failures;
    for (PortMapMethod method : config_.methods) {
        auto lease = request_with_method(method, request);
        if (lease) {
            sticky_method_ = method;
            method_errors_ = std::move(failures);
            return lease;
        }
        failures.push_back({method, lease.error()});
    }
    method_errors_ = failures;
    return PortMapError::none_granted(std::move(failures));
}

Result<Lease, PortMapError> Mapper::request_with_method(PortMapMethod method, const MapRequest& request) {
    StepOutcome<Lease> step{PortMapError::invalid_request("options"), {}};
    switch (method) {
        case PortMapMethod::Pcp: step = request_pcp_mapping(*this, request); break;
        case PortMapMethod::NatPmp: step = request_natpmp_mapping(*this, request); break;
        case PortMapMethod::Upnp: step = request_upnp_mapping(*this, request); break;
    }
    learn(step.facts);
    return std::move(step.result);
}

}  // namespace vemo::portmap
