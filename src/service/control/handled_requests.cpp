#include "service/control/handled_requests.hpp"

namespace vemo::control {

void HandledRequests::purge(std::uint64_t now) {
    if (now == purged_at_) return;
    purged_at_ = now;
    // After the wall clock stepped back, a request that expires further ahead than any request
    // may is refused by the addressed-event check anyway: forgetting it keeps the record within
    // its capacity whatever the clock does.
    const std::uint64_t furthest = link::saturating_add(now, link::max_addressed_lifetime);
    std::erase_if(expiry_, [&](const auto& entry) { return entry.second <= now || entry.second > furthest; });
}

void HandledRequests::add(const std::string& request_id, std::uint64_t expiration) {
    if (full()) return;
    expiry_.emplace(request_id, expiration);
}

}  // namespace vemo::control
