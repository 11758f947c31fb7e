/*
 * Compares now against the silence deadline first, so End wins when a keepalive is also due.
 */
#include "service/mesh/link_timers.hpp"

#include <algorithm>

namespace vemo::mesh {

LinkTimers::Action LinkTimers::next(MonoTime now) const {
    if (now >= heard_ + silence_limit) return Action::End;
    if (now >= next_keepalive_) return Action::Keepalive;
    return Action::Wait;
}

MonoTime LinkTimers::wake_at() const { return std::min(next_keepalive_, heard_ + silence_limit); }

}  // namespace vemo::mesh
