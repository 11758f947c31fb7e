// The request limit on its own: a source alone has the whole bucket, a flooding source leaves
// the others their share, and the share table stays bounded without handing a flooder a fresh
// share.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "relay/request_limit.hpp"

namespace vemo::relay {
namespace {

using namespace std::chrono_literals;

IpAddress source(const char* text) { return *IpAddress::parse(text); }

TEST(RequestLimit, ASourceAloneHasTheWholeBucket) {
    MonoTime t0{};
    RequestLimit limit(t0, 7);
    int admitted = 0;
    for (int i = 0; i < 4100; ++i) admitted += limit.admit(source("198.51.100.7"), t0);
    EXPECT_EQ(admitted, 4000);
    EXPECT_TRUE(limit.admit(source("198.51.100.7"), t0 + 1ms)) << "1 ms earns 2";

    // Sending as fast as it can, it still gets the whole rate, but for the reserve, which stays
    // in the bucket once its share is spent.
    admitted = 0;
    for (int ms = 2; ms < 10002; ++ms)
        for (int i = 0; i < 20; ++i)
            admitted += limit.admit(source("198.51.100.7"), t0 + std::chrono::milliseconds(ms));
    EXPECT_GE(admitted, 20000 - static_cast<int>(request_reserve) - 2);
    EXPECT_LE(admitted, 20001);
}

struct FloodCase {
    const char* name;
    int per_second;   // each of the other sources
    int burst;        // requests each sends at once, every 1/per_second * burst
    double at_least;  // share of their requests answered
};

TEST(RequestLimit, AFloodLeavesTheOthersTheirShare) {
    const FloodCase cases[] = {
        {"a request every 100 ms", 10, 1, 1.0},
        {"within the share", 30, 1, 1.0},
        {"bursts of 100 every 5 s", 20, 100, 1.0},
        // Above the share, a source still has its share at least.
        {"three times the share", 96, 1, 32.0 / 96 * 0.95},
    };
    for (const auto& c : cases) {
        MonoTime t0{};
        RequestLimit limit(t0, 11);
        std::vector<IpAddress> others = {source("192.0.2.1"), source("192.0.2.2"), source("2001:db8:1::1"),
                                         source("2001:db8:2::1")};
        std::vector<int> sent(others.size()), answered(others.size());
        long flood_answered = 0;
        int every_ms = 1000 * c.burst / c.per_second;
        const int seconds = 10;
        for (int ms = 0; ms < seconds * 1000; ++ms) {
            MonoTime now = t0 + std::chrono::milliseconds(ms);
            // The flood asks first in every millisecond: it meets each token as it comes.
            for (int i = 0; i < 20; ++i) flood_answered += limit.admit(source("203.0.113.9"), now);
            for (std::size_t o = 0; o < others.size(); ++o) {
                if (ms % every_ms != static_cast<int>(o) % every_ms) continue;
                for (int b = 0; b < c.burst; ++b) {
                    ++sent[o];
                    answered[o] += limit.admit(others[o], now);
                }
            }
        }
        long total = flood_answered;
        for (std::size_t o = 0; o < others.size(); ++o) {
            EXPECT_GE(answered[o], c.at_least * sent[o]) << c.name << ", source " << o;
            total += answered[o];
        }
        EXPECT_LE(total, 4000 + 2000 * seconds) << c.name;
        EXPECT_GE(total, 4000 + 2000 * seconds - request_reserve - 10) << c.name << ": the flood takes what is left";
    }
}

// A home delegation of a /56 holds 256 /64 prefixes: moving to a new one a few times a second
// must not bring a fresh share (more than the reserve) each time, or the others get nothing.
TEST(RequestLimit, ASlash56RotatingItsPrefixesLeavesTheOthersTheirShare) {
    struct Case {
        const char* name;
        int every_ms;  // the flood moves to the next /64 of its /56
    };
    const Case cases[] = {{"five prefixes a second", 200}, {"a new prefix every 10 ms", 10}};
    for (const auto& c : cases) {
        MonoTime t0{};
        RequestLimit limit(t0, 13);
        // Callers allocating, refreshing and binding at 10 to 25 requests a second, in other /56s
        // and over IPv4.
        std::vector<IpAddress> others = {source("192.0.2.1"), source("2001:db8:1::1"), source("2001:db8:2:ff00::1"),
                                         source("2001:db8:aa:100::1")};
        const std::vector<int> every_ms = {100, 40, 60, 80};
        std::vector<int> sent(others.size()), answered(others.size());
        long flood_answered = 0;
        const int seconds = 10;
        for (int ms = 0; ms < seconds * 1000; ++ms) {
            MonoTime now = t0 + std::chrono::milliseconds(ms);
            const int prefix = (ms / c.every_ms) % 256;  // 2001:db8:aa:<prefix>::/64, all in 2001:db8:aa::/56
            char flooder[40];
            std::snprintf(flooder, sizeof flooder, "2001:db8:aa:%x::%x", prefix, 1 + ms % 7);
            for (int i = 0; i < 20; ++i) flood_answered += limit.admit(source(flooder), now);
            for (std::size_t o = 0; o < others.size(); ++o) {
                if (ms % every_ms[o] != static_cast<int>(o) * 7) continue;
                ++sent[o];
                answered[o] += limit.admit(others[o], now);
            }
        }
        long total = flood_answered;
        for (std::size_t o = 0; o < others.size(); ++o) {
            EXPECT_GE(answered[o] * 10, sent[o] * 9)
                << c.name << ", source " << o << ": " << answered[o] << " of " << sent[o];
            total += answered[o];
        }
        EXPECT_LE(total, 4000 + 2000 * seconds) << c.name;
        EXPECT_GE(total, 4000 + 2000 * seconds - request_reserve - 10) << c.name << ": the flood takes what is left";
    }
}

TEST(RequestLimit, AnIpv6SourceIsItsSlash56) {
    MonoTime t0{};
    RequestLimit limit(t0, 3);
    // Someone else keeps the bucket down to the reserve.
    auto hold_at_reserve = [&](MonoTime now) {
        ASSERT_TRUE(limit.admit(source("198.51.100.1"), now));  // refills
        while (limit.tokens() > request_reserve) ASSERT_TRUE(limit.admit(source("198.51.100.1"), now));
    };
    auto take = [&](const char* from, int n, MonoTime now) {
        int admitted = 0;
        for (int i = 0; i < n; ++i) admitted += limit.admit(source(from), now);
        return admitted;
    };
    hold_at_reserve(t0);
    EXPECT_EQ(take("2001:db8:5:600::1", 300, t0), 300);
    hold_at_reserve(t0 + 200ms);
    EXPECT_EQ(take("2001:db8:5:6ff:ffff::2", 400, t0 + 200ms), 276 + 6)
        << "the rest of the /56's share, and 200 ms of it, from another of its /64s";
    EXPECT_EQ(take("2001:db8:5:700::1", 100, t0 + 200ms), 100) << "another /56";
    EXPECT_EQ(take("198.51.100.2", 100, t0 + 200ms), 100);
}

TEST(RequestLimit, PassingSourcesDoNotRefreshAFloodersShare) {
    MonoTime t0{};
    RequestLimit limit(t0, 5);
    auto flood = [&](MonoTime now) {
        long n = 0;
        for (int i = 0; i < 20; ++i) n += limit.admit(source("203.0.113.9"), now);
        return n;
    };
    // A second of flood alone takes the bucket and the flooder's share.
    for (int ms = 0; ms < 1000; ++ms) flood(t0 + std::chrono::milliseconds(ms));
    // Then 2 new sources every millisecond for 5 s: 10000 sources, more than the table holds.
    long flood_answered = 0;
    int passing_answered = 0;
    for (int ms = 1000; ms < 6000; ++ms) {
        MonoTime now = t0 + std::chrono::milliseconds(ms);
        flood_answered += flood(now);
        for (int k = 0; k < 2; ++k) {
            int n = 2 * ms + k;
            std::string a =
                "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
            passing_answered += limit.admit(source(a.c_str()), now);
        }
    }
    EXPECT_EQ(passing_answered, 10000) << "each comes with a fresh share";
    // Only what its share earns in 5 s: it is never the entry that a new source replaces.
    EXPECT_LE(flood_answered, static_cast<long>(share_rate) * 5 + 2);
}

// An allocation's own bucket: its burst at once, then its rate, with the fraction earned between
// two requests kept, whatever the shared bucket holds.
TEST(RequestLimit, AnAllocationsBudgetHasItsBurstThenItsRate) {
    MonoTime t0{};
    AllocationRequestBudget budget(t0);
    int admitted = 0;
    for (int i = 0; i < 200; ++i) admitted += budget.admit(t0);
    EXPECT_EQ(admitted, static_cast<int>(allocation_request_burst));
    // A request every 100 ms for 10 s: 0.4 earned each time, none of it lost.
    admitted = 0;
    for (int ms = 100; ms <= 10000; ms += 100) admitted += budget.admit(t0 + std::chrono::milliseconds(ms));
    EXPECT_EQ(admitted, static_cast<int>(allocation_request_rate) * 10);
    // Idle, it fills up to its burst and no further.
    admitted = 0;
    for (int i = 0; i < 200; ++i) admitted += budget.admit(t0 + 1h);
    EXPECT_EQ(admitted, static_cast<int>(allocation_request_burst));
}

}  // namespace
}  // namespace vemo::relay
