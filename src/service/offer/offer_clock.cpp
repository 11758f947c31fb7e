/*
 * Each created_at is the wall-clock second or one past the last, whichever is later.
 */
#include "service/offer/offer_clock.hpp"

#include <algorithm>

#include "link/event.hpp"

namespace vemo::offer {

std::uint64_t next_offer_time(std::uint64_t now_unix, std::uint64_t last) {
    return std::max(now_unix, link::saturating_add(last, 1));
}

}  // namespace vemo::offer
