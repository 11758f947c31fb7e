#pragma once
// The relay reads the node's two clocks (common/clock.hpp): monotonic for lifetimes, deadlines
// and rate windows; wall clock for credential expiries, nonce times and the last-allocation
// stamp. Tests pass their own so that windows and expiries are tested without sleeping.
#include "common/clock.hpp"

namespace vemo::relay {

using vemo::MonoTime;
using vemo::unix_seconds;
using vemo::WallTime;
using TurnClock = vemo::Clock;

inline TurnClock& system_turn_clock() { return real_clock(); }

}  // namespace vemo::relay
