// The peer listener's handshake permits: the total, each source's share, and what giving back
// frees.
#include "service/mesh/handshake_permits.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vemo::mesh {
namespace {

IpAddress host(std::uint8_t last) { return IpAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}); }

TEST(HandshakePermits, TakesInOrder) {
    // Each row: the source of one connection, and whether it gets a permit, all taken in order
    // and none given back.
    struct Step {
        std::uint8_t source;
        bool granted;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    std::vector<Step> four_by_four;
    for (std::uint8_t s = 1; s <= 4; ++s)
        for (int i = 0; i < 4; ++i) four_by_four.push_back({s, true});
    auto sixteen_then = four_by_four;
    sixteen_then.push_back({5, false});  // all sixteen held: a new source is refused too
    const Case cases[] = {
        {"one source gets four, the fifth is refused, another source still gets one",
         {{1, true}, {1, true}, {1, true}, {1, true}, {1, false}, {1, false}, {2, true}}},
        {"four sources of four fill all sixteen", four_by_four},
        {"past sixteen every source is refused", sixteen_then},
        {"sources take turns",
         {{1, true}, {2, true}, {1, true}, {2, true}, {1, true}, {1, true}, {1, false}, {2, true}}},
    };
    for (const auto& c : cases) {
        auto permits = HandshakePermits::create();
        std::vector<HandshakePermit> held;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            auto permit = permits->try_take(host(c.steps[i].source));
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

TEST(HandshakePermits, IPv4AndIPv6SourcesAreApart) {
    auto permits = HandshakePermits::create(16, 1);
    auto v4 = permits->try_take(IpAddress::v4({127, 0, 0, 1}));
    auto v6 = permits->try_take(IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(v4);
    EXPECT_TRUE(v6);
    EXPECT_FALSE(permits->try_take(IpAddress::v4({127, 0, 0, 1})));
}

}  // namespace
}  // namespace vemo::mesh
