#pragma once
// The request rate limit of the TURN server: one bucket for the whole server (4000 requests,
// 2000 a second), whose last tokens are kept for sources that stay within a fair share, so that
// one source sending requests as fast as it can does not shut every other client out.
//
// While the server's bucket holds more than `request_reserve` tokens, requests are served first
// come, first served, as from a single bucket: a client alone still has all of it. The last
// `request_reserve` tokens go only to a source that has some of its share left: each source
// (an IPv4 address, or the /56 of an IPv6 address, the block a home connection is usually
// delegated whole) has a bucket of `share_burst` requests refilled at `share_rate` a second, charged only for requests
// served from the reserve. A flooding source empties its share at once and then gets only what
// refills above the reserve, which it no longer takes from the others. A spoofed flood from
// many addresses can still use every share; the server's bound holds whatever comes.
//
// A live allocation's upkeep on its own 5-tuple (Refresh, CreatePermission, ChannelBind) that
// carries the allocation's own credentials is served from the allocation's own bucket
// (AllocationRequestBudget below) rather than this one, so that strangers who keep the shared
// bucket empty cannot end the calls already running; only once that bucket is empty does such a
// request come here.
//
// Pure: the caller passes the time. The shares live in a fixed table that is allocated the first
// time the reserve is reached, so the usual path costs what the single bucket cost.
#include <cstdint>
#include <memory>

#include "common/address.hpp"
#include "relay/budget.hpp"
#include "relay/turn_clock.hpp"

namespace vemo::relay {

inline constexpr std::uint64_t request_bucket_capacity = 4000;
inline constexpr std::uint64_t request_bucket_rate = 2000;  // per second
// What the sources within their share may draw at once while a flood holds the bucket at the
// reserve: a burst of 100 requests (ten callers behind one NAT joining a call) from each of five.
inline constexpr std::uint64_t request_reserve = 512;
// Per source: a few dozen callers behind one NAT refresh and bind channels well within this.
inline constexpr std::uint64_t share_rate = 32;  // requests per second
// Above the reserve, so that a client alone that emptied the bucket still has some share left
// for the tokens that come next; not much above it, so that a flooder's first burst holds the
// others back for only (share_burst - request_reserve) / 2000 s.
inline constexpr std::uint64_t share_burst = 576;
static_assert(share_burst > request_reserve);
// An IPv6 source's share is its /56: a host that moves through the 256 /64s of its delegation
// keeps one share instead of bringing a fresh one with each.
inline constexpr unsigned share_prefix_bits = 56;
// The share table: sets of a few entries, a source's set chosen by a keyed hash of its address
// so that no one can aim their sources at another's set. 4096 entries of 48 bytes.
inline constexpr std::size_t share_sets = 1024;
inline constexpr std::size_t share_ways = 4;

class RequestLimit {
public:
    // A full bucket at `now`; `seed` keys the table's hash.
    RequestLimit(MonoTime now, std::uint64_t seed);

    // Whether a request from `source` may be served now; when it may, its token is taken.
    bool admit(const IpAddress& source, MonoTime now);

    // Tokens left in the server's bucket (after the last refill).
    std::uint64_t tokens() const { return global_.tokens; }

private:
    // A source's share, counted in thousandths of a request so that the fraction earned between
    // two refills is kept.
    struct Share {
        std::uint64_t key = 0;
        std::uint8_t kind = 0;  // 0 unused, 4 IPv4, 6 IPv6
        TokenBucket bucket;
    };
    TokenBucket& share_of(const IpAddress& source, MonoTime now);

    TokenBucket global_;
    std::uint64_t seed_ = 0;
    std::unique_ptr<Share[]> shares_;  // share_sets * share_ways, made when first needed
};

// An allocation's own bucket for its upkeep. A client keeps its calls going with a few requests a
// minute; the most it needs at once is every permission and channel an allocation holds (32 of
// each), each perhaps asked twice for a fresh nonce. The burst covers that, the rate is many times
// a real client's. Only requests with the allocation's own credentials take from it, so that no
// one who merely sends from the client's address can use it up; past it they go to the shared
// bucket. What the server serves from these buckets is at most this much per allocation under the
// allocation limit (4 a second each after the burst).
inline constexpr std::uint64_t allocation_request_burst = 128;
inline constexpr std::uint64_t allocation_request_rate = 4;  // requests per second

class AllocationRequestBudget {
public:
    // A full bucket at `now`.
    explicit AllocationRequestBudget(MonoTime now);

    // Whether one more request may be served now; when it may, it is taken.
    bool admit(MonoTime now);

private:
    TokenBucket bucket_;  // in thousandths of a request, like the sources' shares
};

}  // namespace vemo::relay
