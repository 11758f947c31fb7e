#pragma once
// What a method step hands back besides its result: what it found out about the gateway on the
// way. A step reads the Mapper and never changes it; the mapper keeps these facts itself
// (Mapper::learn), whether the step succeeded or not: a NAT-PMP address answer before a refused
// mapping, or a UPnP IGD gateway found before a failed add, still counts.
#include <cstdint>
#include <optional>
#include <vector>

#include "common/address.hpp"
#include "common/result.hpp"
#include "portmap/igd_types.hpp"
#include "portmap/mapper_time.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

struct GatewayFacts {
    struct Epoch {
        std::uint32_t seconds = 0;  // the gateway's seconds since it started
        Instant seen_at{};          // the mapper's Clock when the answer was accepted
    };
    std::vector<Epoch> epochs;                   // of PCP and NAT-PMP answers, in the order seen
    std::optional<Ipv4Octets> external_address;  // the last one the gateway reported
    std::optional<IgdService> igd_service;       // found by a UPnP IGD discovery
};

template <class T>
struct StepOutcome {
    Result<T, PortMapError> result;
    GatewayFacts facts;
};

}  // namespace vemo::portmap
