#pragma once
// One granted mapping as the port-mapping thread keeps it, and what supervised mode is told of the
// list: the public endpoints and the status. The list's order is fixed: index 0 the UDP listener,
// 1 the TCP listener, then the relay ports in the order granted.
#include <cstdint>
#include <optional>
#include <vector>

#include "portmap/lease.hpp"
#include "service/portmap_thread/mapping_events.hpp"

namespace vemo::portmap {

// One granted mapping as the thread keeps it.
struct TrackedLease {
    Lease lease;
    Instant refreshed_at{};           // last grant, renewal or check
    std::optional<Instant> retry_at;  // after a failed renewal
    std::uint32_t failures = 0;       // failed renewals since the last success
};

PublicEndpoints public_endpoints_from_leases(const std::vector<TrackedLease>& leases);
PortMapStatus port_map_status(const std::vector<TrackedLease>& leases, std::uint64_t requested,
                              std::optional<PortMapMethod> sticky);

}  // namespace vemo::portmap
