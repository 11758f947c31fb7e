// The peer listener's handshake permits: the total, each source address's share and its /64's,
// and what giving back frees.
#include "service/mesh/handshake_permits.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace vemo::mesh {
namespace {

// fd00:0:0:<prefix>::<last>: hosts of one /64 share `prefix`.
IpAddress host(std::uint8_t prefix, std::uint8_t last) {
    return IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, prefix, 0, 0, 0, 0, 0, 0, 0, last});
}
IpAddress host(std::uint8_t last) { return host(0, last); }

TEST(HandshakePermits, TakesInOrder) {
    // Each row: the source of one connection (its /64 and its address in it), and whether it gets
    // a permit, all taken in order and none given back.
    struct Step {
        std::uint8_t prefix;
        std::uint8_t source;
        bool granted;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    std::vector<Step> four_by_four;  // four addresses of four /64s, four connections each
    for (std::uint8_t s = 1; s <= 4; ++s)
        for (int i = 0; i < 4; ++i) four_by_four.push_back({s, s, true});
    auto sixteen_then = four_by_four;
    sixteen_then.push_back({5, 5, false});       // all sixteen held: a new source is refused too
    std::vector<Step> one_slash64_four_by_four;  // four addresses of one /64, four connections each
    for (std::uint8_t s = 1; s <= 4; ++s)
        for (int i = 0; i < 4; ++i) one_slash64_four_by_four.push_back({1, s, s <= 2});
    one_slash64_four_by_four.push_back({2, 1, true});  // another /64 still links
    std::vector<Step> privacy_addresses;               // a new address of one /64 for each connection
    for (std::uint8_t s = 1; s <= 12; ++s) privacy_addresses.push_back({1, s, s <= 8});
    privacy_addresses.push_back({2, 1, true});
    privacy_addresses.push_back({3, 1, true});
    const Case cases[] = {
        {"one source gets four, the fifth is refused, another source still gets one",
         {{0, 1, true}, {0, 1, true}, {0, 1, true}, {0, 1, true}, {0, 1, false}, {0, 1, false}, {0, 2, true}}},
        {"four sources of four /64s fill all sixteen", four_by_four},
        {"past sixteen every source is refused", sixteen_then},
        {"sources take turns",
         {{0, 1, true},
          {0, 2, true},
          {0, 1, true},
          {0, 2, true},
          {0, 1, true},
          {0, 1, true},
          {0, 1, false},
          {0, 2, true}}},
        {"four addresses of one /64 share eight; another /64 still links", one_slash64_four_by_four},
        {"twelve addresses of one /64 get eight; other /64s still link", privacy_addresses},
    };
    for (const auto& c : cases) {
        auto permits = HandshakePermits::create();
        std::vector<HandshakePermit> held;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            auto permit = permits->try_take(host(c.steps[i].prefix, c.steps[i].source));
            EXPECT_EQ(permit.has_value(), c.steps[i].granted) << c.what << ", step " << i;
            if (permit) held.push_back(std::move(*permit));
        }
        EXPECT_EQ(permits->free(), handshake_permits - held.size()) << c.what;
    }
}

TEST(HandshakePermits, GivingBackFreesTheSourcesShareAndTheTotal) {
    auto permits = HandshakePermits::create();
    std::vector<HandshakePermit> flood;
    for (int i = 0; i < 4; ++i) flood.push_back(*permits->try_take(host(1)));
    EXPECT_FALSE(permits->try_take(host(1)));
    EXPECT_EQ(permits->held_by(host(1)), 4u);
    flood.pop_back();  // one handshake ends
    EXPECT_EQ(permits->held_by(host(1)), 3u);
    EXPECT_EQ(permits->free(), handshake_permits - 3);
    auto again = permits->try_take(host(1));
    EXPECT_TRUE(again);
    flood.clear();
    again.reset();
    EXPECT_EQ(permits->held_by(host(1)), 0u);
    EXPECT_EQ(permits->free(), handshake_permits);

    // A permit that outlives its pool's owner still gives back without harm.
    auto late = permits->try_take(host(2));
    ASSERT_TRUE(late);
    permits.reset();
    late.reset();
}

// A /64's eight places come back as its handshakes end, whichever of its addresses held them.
TEST(HandshakePermits, GivingBackFreesTheSlash64sShare) {
    auto permits = HandshakePermits::create();
    std::deque<HandshakePermit> flood;
    for (std::uint8_t s = 1; s <= 4; ++s)
        for (int i = 0; i < 2; ++i) flood.push_back(*permits->try_take(host(1, s)));
    EXPECT_FALSE(permits->try_take(host(1, 5))) << "a fifth address of the full /64";
    EXPECT_EQ(permits->held_by(host(1, 1)), 2u);
    EXPECT_EQ(permits->held_by_prefix(host(1, 9)), 8u);
    flood.pop_front();  // one of host 1's handshakes ends
    EXPECT_EQ(permits->held_by_prefix(host(1, 9)), 7u);
    auto fifth = permits->try_take(host(1, 5));
    EXPECT_TRUE(fifth);
    EXPECT_FALSE(permits->try_take(host(1, 6)));
    flood.clear();
    fifth.reset();
    EXPECT_EQ(permits->held_by_prefix(host(1, 9)), 0u);
    EXPECT_EQ(permits->free(), handshake_permits);
}

TEST(HandshakePermits, IPv4AndIPv6SourcesAreApart) {
    auto permits = HandshakePermits::create(16, 1);
    auto v4 = permits->try_take(IpAddress::v4({127, 0, 0, 1}));
    auto v6 = permits->try_take(IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(v4);
    EXPECT_TRUE(v6);
    EXPECT_FALSE(permits->try_take(IpAddress::v4({127, 0, 0, 1})));
    // The same host through a dual-stack listener: its IPv4 address, not the /64 ::ffff:0:0/96
    // sits in, which every IPv4 client would share.
    EXPECT_FALSE(permits->try_take(*IpAddress::parse("::ffff:127.0.0.1")));
    EXPECT_TRUE(permits->try_take(*IpAddress::parse("::ffff:127.0.0.2")));
}

}  // namespace
}  // namespace vemo::mesh
