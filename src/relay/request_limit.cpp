#include "relay/request_limit.hpp"

#include <cstring>

namespace vemo::relay {
namespace {

constexpr std::uint64_t share_unit = 1000;  // one request, in the shares' thousandths

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

}  // namespace

RequestLimit::RequestLimit(MonoTime now, std::uint64_t seed)
    : global_{request_bucket_capacity, request_bucket_capacity, request_bucket_rate, now}, seed_(seed) {}

bool RequestLimit::admit(const IpAddress& source, MonoTime now) {
    global_.refill(now);
    if (global_.tokens == 0) return false;
    if (global_.tokens <= request_reserve) {
        TokenBucket& share = share_of(source, now);
        if (share.tokens < share_unit) return false;
        share.tokens -= share_unit;
    }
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
    replaced->bucket = {share_burst * share_unit, share_burst * share_unit, share_rate * share_unit, now};
    return replaced->bucket;
}

}  // namespace vemo::relay
