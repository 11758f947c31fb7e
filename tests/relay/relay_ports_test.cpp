// The pure parts of the allocation table: the relay ports in use with their public and local
// maps and the order in which a new allocation tries ports, and the slab of socket tokens.
#include <gtest/gtest.h>

#include <vector>

#include "relay/relay_ports.hpp"
#include "relay/relay_slab.hpp"

namespace vemo::relay {
namespace {

// The ports one walk offers, in order, until it has none left.
std::vector<std::uint16_t> walk_all(RelayPorts& ports) {
    // The loop stops after 100 ports so a walk that never ends cannot hang the test; every walk
    // here offers at most four.
    std::vector<std::uint16_t> out;
    auto walk = ports.walk();
    for (int i = 0; i < 100; ++i) {
        auto port = walk.next();
        if (!port) break;
        out.push_back(*port);
    }
    return out;
}

// The first port of each of `walks` walks.
std::vector<std::uint16_t> first_ports(RelayPorts& ports, int walks) {
    std::vector<std::uint16_t> out;
    // Each call starts a new walk and takes only its first port. next() is dereferenced, so at
    // least one port must be free.
    for (int i = 0; i < walks; ++i) out.push_back(*ports.walk().next());
    return out;
}

// With the range 40000 to 40003, the first walk offers all four and its cursor wraps back to
// 40000. The five single-port walks after it leave the next walk starting at 40001.
TEST(RelayPorts, WalksGoRoundRobinFromWhereTheLastStoppedSkippingPortsInUse) {
    TurnServerConfig range;
    range.relay_port_range = RelayPortRange{40000, 40003};
    RelayPorts r(range);
    EXPECT_EQ(walk_all(r), (std::vector<std::uint16_t>{40000, 40001, 40002, 40003}));
    EXPECT_EQ(first_ports(r, 5), (std::vector<std::uint16_t>{40000, 40001, 40002, 40003, 40000}))
        << "each walk goes on where the last stopped, wrapping";
    r.add(40002, 40002);
    // Starting from 40001, the walk skips 40002 and wraps through 40003 to 40000.
    EXPECT_EQ(walk_all(r), (std::vector<std::uint16_t>{40001, 40003, 40000})) << "a port in use is skipped";
    r.add(40000, 40000);
    r.add(40001, 40001);
    r.add(40003, 40003);
    EXPECT_EQ(walk_all(r), std::vector<std::uint16_t>{}) << "every port in use: the walk has none";
    // Freeing 40001 makes it the only port a walk can offer.
    r.remove(40001, 40001);
    EXPECT_EQ(walk_all(r), std::vector<std::uint16_t>{40001});

    TurnServerConfig mapped;
    mapped.relay_port_mappings = std::vector<RelayPortMapping>{{50000, 60000}, {50001, 60001}, {50002, 60002}};
    RelayPorts m(mapped);
    // With mappings, walks go over the local ports in the order they were configured, wrapping
    // after the last.
    EXPECT_EQ(first_ports(m, 4), (std::vector<std::uint16_t>{50000, 50001, 50002, 50000}));
    m.add(50001, 60001);
    EXPECT_EQ(walk_all(m), (std::vector<std::uint16_t>{50002, 50000}));

    TurnServerConfig plain;
    RelayPorts p(plain);
    // A config with neither a range nor mappings yields one walk offering port 0.
    EXPECT_EQ(walk_all(p), std::vector<std::uint16_t>{0}) << "without a range the system picks, once";
}

// public_port answers from the configured mappings alone. used_local, used_public and the two
// lookups reflect only add and remove calls.
TEST(RelayPorts, PublicAndLocalPortsOfLiveAllocations) {
    TurnServerConfig mapped;
    mapped.relay_port_mappings = std::vector<RelayPortMapping>{{50000, 60000}, {50001, 50001}};
    RelayPorts m(mapped);
    EXPECT_EQ(m.public_port(50000), 60000);
    EXPECT_EQ(m.public_port(50001), 50001);
    EXPECT_EQ(m.public_port(50002), 50002) << "not a mapped port: itself";

    m.add(50000, 60000);
    EXPECT_TRUE(m.used_local().contains(50000));
    EXPECT_TRUE(m.used_public().contains(60000));
    EXPECT_FALSE(m.used_public().contains(50000));
    EXPECT_EQ(m.local_of_public(60000), std::uint16_t{50000});
    EXPECT_EQ(m.public_of_local(50000), std::uint16_t{60000});
    // 50000 is a local port, not a public one, so looking it up as public finds nothing.
    EXPECT_EQ(m.local_of_public(50000), std::nullopt);
    m.remove(50000, 60000);
    EXPECT_FALSE(m.used_local().contains(50000));
    EXPECT_FALSE(m.used_public().contains(60000));
    EXPECT_EQ(m.local_of_public(60000), std::nullopt);
    EXPECT_EQ(m.public_of_local(50000), std::nullopt);
}

// The asserts show a token's layout: the index shifted left by two, so entry 1 becomes 4 and entry
// 2 becomes 8, with the generation from bit 32 upward.
TEST(RelaySlab, TokensOfFreedEntriesNeverFindTheNextOwner) {
    RelaySlab<int> slab;
    std::uint64_t a = slab.insert(10);
    std::uint64_t b = slab.insert(20);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 8u);
    EXPECT_EQ(*slab.find(b), 20);
    EXPECT_EQ(slab.find(b | 2), nullptr) << "the readiness loop's bits are not part of the token";
    slab.remove(a);
    EXPECT_EQ(slab.find(a), nullptr);
    std::uint64_t c = slab.insert(30);
    // Removing a raised index 1 to generation 1, so c is (1 << 32) | 4. Token a, still generation
    // 0, no longer matches.
    EXPECT_EQ(c, (std::uint64_t{1} << 32) | 4) << "the freed index, next generation";
    EXPECT_EQ(slab.find(a), nullptr) << "a stale token";
    slab.remove(a);
    EXPECT_EQ(*slab.find(c), 30) << "removing by a stale token frees nothing";
    // Neither token 0 nor 400 (index 100, never inserted) finds an entry.
    EXPECT_EQ(slab.find(0), nullptr);
    EXPECT_EQ(slab.find(400), nullptr);
    slab.remove(b);
    slab.remove(c);
    // b was freed before c, so c's index 1 is reused first, now at generation 2, and then b's
    // index 2 at generation 1.
    EXPECT_EQ(slab.insert(40), (std::uint64_t{2} << 32) | 4) << "the most recently freed index first";
    EXPECT_EQ(slab.insert(50), (std::uint64_t{1} << 32) | 8);
}

}  // namespace
}  // namespace vemo::relay
