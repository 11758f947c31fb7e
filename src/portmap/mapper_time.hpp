#pragma once
// The port mapper's time: instants and spans of the house's monotonic clock. Every instant the
// mapper keeps comes from the Clock it is given (common/clock.hpp); the deadline of one exchange
// reads the real monotonic clock.
#include <chrono>

#include "common/clock.hpp"

namespace vemo::portmap {

using Instant = MonoTime;
using Duration = std::chrono::steady_clock::duration;

}  // namespace vemo::portmap
