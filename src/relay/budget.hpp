#pragma once
// Token buckets of the relay: the request limit's server-wide bucket (request_limit.hpp) and the
// byte budgets (relayed payload bytes per second, per allocation and for the whole server).
// A bucket holds at most one second's worth and refills only in whole tokens; the fraction
// earned since the last refill is dropped when it refills.
#include <cstdint>
#include <optional>

#include "relay/turn_clock.hpp"

namespace vemo::relay {

struct TokenBucket {
    std::uint64_t tokens = 0;
    std::uint64_t capacity = 0;
    std::uint64_t rate = 0;  // per second
    MonoTime last_refill{};

    static TokenBucket full(std::uint64_t per_second, MonoTime now) {
        return {per_second, per_second, per_second, now};
    }
    void refill(MonoTime now);
};

using ByteBudget = TokenBucket;

// Charges n bytes to the allocation's budget and then to the global one; when the global one
// cannot pay, the allocation gets its bytes back and nothing is charged.
bool charge_byte_budgets(ByteBudget& allocation, ByteBudget* global, std::uint64_t n, MonoTime now);

}  // namespace vemo::relay
