#pragma once
// The TURN server's counters, never reset; its owner reads them between steps.
#include <cstdint>

namespace vemo::relay {

struct TurnCounters {
    std::uint64_t relayed_packets = 0;  // datagrams delivered in either direction
    std::uint64_t relayed_bytes = 0;    // their payload bytes
    std::uint64_t dropped = 0;          // datagrams refused or lost
};

}  // namespace vemo::relay
