/*
 * Counts admitted control requests in fixed wall-clock seconds. Each public entry except answered
 * first calls roll, which zeroes every counter and the per-sender map once the second changes, and
 * then tests and bumps the node-wide, others', strangers' and per-sender counts. known_ is never
 * cleared by roll, so a sender answered with success stays out of the strangers' share across
 * seconds until it is evicted.
 */
#include "service/control/request_limits.hpp"

#include <algorithm>

namespace vemo::control {

void RequestLimits::roll(std::uint64_t now) {
    if (now == second_) return;
    second_ = now;
    node_count_ = 0;
    other_count_ = 0;
    stranger_count_ = 0;
    replay_count_ = 0;
    sender_counts_.clear();
}

// With `own` set, the sender skips the per-sender and stranger caps and may use the kept 16;
// otherwise it is held to all of them and to the others' 48.
bool RequestLimits::admit(std::string_view sender, bool own, std::uint64_t now) {
    return admit_as(sender, !own, own, now);
}

// When ownership is unknown, a known sender may use the kept share but is still capped as one
// sender.
bool RequestLimits::admit(std::string_view sender, std::uint64_t now) {
    return admit_as(sender, true, known(sender), now);
}

bool RequestLimits::admit_as(std::string_view sender, bool capped, bool kept, std::uint64_t now) {
    roll(now);
    if (node_count_ >= control_requests_per_second) return false;
    if (!kept && other_count_ >= other_requests_per_second) return false;
    if (!capped) {
        ++node_count_;
        return true;
    }
    // Every bound is tested before any count is raised, so a refused request counts nowhere; for
    // example, the 17th request in one second from a capped sender finds its count at 16 and is
    // refused.
    auto it = sender_counts_.find(sender);
    if (it != sender_counts_.end() && it->second >= requests_per_sender_per_second) return false;
    const bool stranger = !known(sender);
    if (stranger && stranger_count_ >= stranger_requests_per_second) return false;

    ++node_count_;
    if (!kept) ++other_count_;
    if (stranger) ++stranger_count_;
    if (it == sender_counts_.end()) it = sender_counts_.emplace(std::string(sender), 0).first;
    ++it->second;
    return true;
}

bool RequestLimits::node_full(std::uint64_t now) {
    roll(now);
    return node_count_ >= control_requests_per_second;
}

bool RequestLimits::admit_replay(std::uint64_t now) {
    roll(now);
    if (replay_count_ >= replays_per_second) return false;
    ++replay_count_;
    return true;
}

void RequestLimits::answered(std::string_view sender, std::uint64_t now) {
    if (auto it = known_.find(sender); it != known_.end()) {
        // std::max keeps the latest second even when a caller passes an older `now`.
        it->second = std::max(it->second, now);
        return;
    }
    if (known_.size() >= remembered_senders) {
        // Evicts the sender whose latest success is oldest, using a linear scan over at most
        // remembered_senders entries.
        auto idle = std::min_element(known_.begin(), known_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        known_.erase(idle);
    }
    known_.emplace(std::string(sender), now);
}

}  // namespace vemo::control
