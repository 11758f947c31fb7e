/*
 * Token-bucket accounting for byte rates. refill adds the tokens earned since the last refill,
 * capped at capacity. charge_byte_budgets spends n from an allocation's budget and then, if one is
 * given, from a global one, succeeding only when both can pay.
 */
#include "relay/budget.hpp"

#include <algorithm>

namespace vemo::relay {
namespace {

std::uint64_t earned(std::uint64_t rate, std::chrono::nanoseconds elapsed) {
    // Computes rate per second times the elapsed nanoseconds in 128 bits, so the product cannot
    // overflow. For example, 1000 per second over 1.5 ms gives 1.
    if (elapsed.count() <= 0 || rate == 0) return 0;
    // rate * elapsed / 1 s, rounded down, saturating.
    unsigned __int128 product = static_cast<unsigned __int128>(rate) * static_cast<unsigned __int128>(elapsed.count());
    unsigned __int128 result = product / 1000000000u;
    return result > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(result);
}

}  // namespace

void TokenBucket::refill(MonoTime now) {
    std::uint64_t e = earned(rate, now - last_refill);
    // last_refill stays put while less than one token has been earned, so short steps add up
    // instead of being lost.
    if (e < 1) return;
    tokens = (capacity - std::min(tokens, capacity) < e) ? capacity : std::min(capacity, tokens + e);
    last_refill = now;
}

bool charge_byte_budgets(ByteBudget& allocation, ByteBudget* global, std::uint64_t n, MonoTime now) {
    allocation.refill(now);
    if (allocation.tokens < n) return false;
    allocation.tokens -= n;
    if (!global) return true;
    global->refill(now);
    if (global->tokens < n) {
        // The global budget refused, so the n taken from the allocation is given back, capped at
        // its capacity.
        allocation.tokens = (allocation.capacity - std::min(allocation.tokens, allocation.capacity) < n)
                                ? allocation.capacity
                                : allocation.tokens + n;
        return false;
    }
    global->tokens -= n;
    return true;
}

}  // namespace vemo::relay
