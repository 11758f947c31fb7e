/*
 * Gives the relay one process-wide clock reading the steady and system clocks, and converts wall
 * time to whole Unix seconds.
 */
#include "relay/turn_clock.hpp"

namespace vemo::relay {
namespace {

class SystemTurnClock final : public TurnClock {
public:
    MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
    WallTime wall() override { return std::chrono::system_clock::now(); }
};

}  // namespace

TurnClock& system_turn_clock() {
    static SystemTurnClock clock;
    return clock;
}

std::uint64_t unix_seconds(WallTime t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // Times before the epoch clamp to 0.
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace vemo::relay
