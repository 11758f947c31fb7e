#include "service/control/handled_requests.hpp"

namespace vemo::control {

void HandledRequests::purge(std::uint64_t now) {
    if (now == purged_at_) return;
    purged_at_ = now;
    std::erase_if(expiry_, [now](const auto& entry) { return entry.second <= now; });
}

void HandledRequests::add(const std::string& request_id, std::uint64_t expiration) {
    if (full()) return;
    expiry_.emplace(request_id, expiration);
}

}  // namespace vemo::control
