/*
 * Turns a lease duration into the whole seconds sent on the wire: fractions are dropped, zero or
 * negative gives 0, and large values are capped.
 */
#include "portmap/lease.hpp"

#include <limits>

namespace vemo::portmap {

std::uint32_t wire_lifetime(Duration lifetime) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
    if (secs <= 0) return 0;
    // Compared as 64-bit values so that a count past 2^32 - 1 is capped rather than wrapped.
    if (static_cast<std::uint64_t>(secs) > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(secs);
}

}  // namespace vemo::portmap
