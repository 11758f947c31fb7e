#include "relay/request_limit.hpp"

#include <cstring>

namespace vemo::relay {
namespace {

// One request, in the thousandths that the shares and the allocations' buckets count in, so
// that the fraction earned between two refills is kept.
constexpr std::uint64_t request_unit = 1000;

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

// Takes one request from a bucket counted in request_unit, when it holds one.
bool take_one(TokenBucket& bucket) {
    if (bucket.tokens < request_unit) return false;
    bucket.tokens -= request_unit;
    return true;
}

}  // namespace

RequestLimit::RequestLimit(MonoTime now, std::uint64_t seed)
    : global_{request_bucket_capacity, request_bucket_capacity, request_bucket_rate, now}, seed_(seed) {}

bool RequestLimit::admit(const IpAddress& source, MonoTime now) {
    global_.refill(now);
    if (global_.tokens == 0) return false;
    if (global_.tokens <= request_reserve && !take_one(share_of(source, now))) return false;
    --global_.tokens;
    return true;
}

TokenBucket& RequestLimit::share_of(const IpAddress& source, MonoTime now) {
    static_assert(share_prefix_bits <= 64, "a share's key holds the first 8 bytes");
    const IpAddress prefix = prefix_key(source, share_prefix_bits);
    std::uint64_t key = 0;
    std::memcpy(&key, prefix.bytes.data(), 8);
    const std::uint8_t kind = prefix.is_v4() ? 4 : 6;
    if (!shares_) shares_ = std::make_unique<Share[]>(share_sets * share_ways);
    std::uint64_t salt = kind == 4 ? 0x9e3779b97f4a7c15ull : 0;
    Share* set = &shares_[(mix(key ^ seed_ ^ salt) % share_sets) * share_ways];
    for (std::size_t i = 0; i < share_ways; ++i) {
        if (set[i].kind == kind && set[i].key == key) {
            set[i].bucket.refill(now);
            return set[i].bucket;
        }
    }
    // A new source takes an unused entry, else the fullest one: a full share is what its source
    // would get afresh anyway, so replacing it costs that source the least.
    Share* replaced = nullptr;
    for (std::size_t i = 0; i < share_ways && !(replaced && replaced->kind == 0); ++i) {
        Share& s = set[i];
        if (s.kind != 0) s.bucket.refill(now);
        if (!replaced || s.kind == 0 || s.bucket.tokens > replaced->bucket.tokens) replaced = &s;
    }
    replaced->key = key;
    replaced->kind = kind;
    replaced->bucket = {share_burst * request_unit, share_burst * request_unit, share_rate * request_unit, now};
    return replaced->bucket;
}

AllocationRequestBudget::AllocationRequestBudget(MonoTime now)
    : bucket_{allocation_request_burst * request_unit, allocation_request_burst * request_unit,
              allocation_request_rate * request_unit, now} {}

bool AllocationRequestBudget::admit(MonoTime now) {
    bucket_.refill(now);
    return take_one(bucket_);
}

}  // namespace vemo::relay
