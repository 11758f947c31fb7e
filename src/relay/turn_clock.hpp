#pragma once
// The two clocks the relay reads: monotonic for lifetimes, deadlines and rate windows; wall
// clock for credential expiries, nonce times and the last-allocation stamp. Tests pass their
// own so that windows and expiries are tested without sleeping.
#include <chrono>

namespace vemo::relay {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class TurnClock {
public:
    virtual ~TurnClock() = default;
    virtual MonoTime monotonic() = 0;
    virtual WallTime wall() = 0;
};

// The real clocks; one shared instance.
TurnClock& system_turn_clock();

// Wall-clock UNIX seconds, 0 before 1970.
std::uint64_t unix_seconds(WallTime t);

}  // namespace vemo::relay
