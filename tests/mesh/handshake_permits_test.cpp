// The peer listener's handshake permits: the total, each source address's share and its /64's,
// which handshake a newcomer takes the place of when all are held, and what giving back frees.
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

// One step of a table: a connection arrives (and is refused, granted, or granted in place of the
// handshake that step `other` started), or the handshake of step `other` ends or gets its first
// frame.
struct Step {
    enum Kind { Take, End, FirstFrame } kind = Take;
    IpAddress source{};
    static constexpr int refused = -2, granted = -1;
    int outcome = granted;  // Take: refused, granted, or the step whose handshake is evicted
    int other = 0;          // End, FirstFrame: the step whose handshake it is
};
Step take(std::uint8_t prefix, std::uint8_t source) { return {Step::Take, host(prefix, source)}; }
Step take(IpAddress source) { return {Step::Take, source}; }
Step refused(IpAddress source) { return {Step::Take, source, Step::refused}; }
Step refused(std::uint8_t prefix, std::uint8_t source) { return refused(host(prefix, source)); }
Step evicts(std::uint8_t prefix, std::uint8_t source, int step) { return {Step::Take, host(prefix, source), step}; }
Step evicts(IpAddress source, int step) { return {Step::Take, source, step}; }
Step ends(int step) { return {Step::End, {}, 0, step}; }
Step first_frame(int step) { return {Step::FirstFrame, {}, 0, step}; }

struct Case {
    const char* what;
    std::vector<Step> steps;
};

// Runs the steps as the peer listener would: an evicted handshake's task ends at once, dropping
// its permit, and that gives nothing back (the newcomer holds its place). Checks every outcome
// and, at the end, that the free permits match the handshakes still running and that all come
// back once they end.
void run_case(const Case& c) {
    auto permits = HandshakePermits::create();
    std::vector<std::optional<HandshakePermit>> held(c.steps.size());
    std::size_t running = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const auto at = [&] { return std::string(c.what) + ", step " + std::to_string(i); };
        if (step.kind == Step::End) {
            ASSERT_TRUE(held.at(step.other)) << at();
            held[step.other].reset();
            --running;
            continue;
        }
        if (step.kind == Step::FirstFrame) {
            ASSERT_TRUE(held.at(step.other)) << at();
            held[step.other]->completing();
            continue;
        }
        const std::size_t free_before = permits->free();
        auto admitted = permits->try_take(step.source);
        ASSERT_EQ(admitted.has_value(), step.outcome != Step::refused) << at();
        if (!admitted) continue;
        if (step.outcome >= 0) {
            ASSERT_TRUE(admitted->evicted) << at() << ": nothing evicted";
            ASSERT_TRUE(held.at(step.outcome)) << at();
            EXPECT_EQ(*admitted->evicted, held[step.outcome]->id()) << at();
            held[step.outcome].reset();  // its task ends; the count must not move
            EXPECT_EQ(permits->free(), 0u) << at();
        } else {
            EXPECT_FALSE(admitted->evicted) << at() << ": evicted " << *admitted->evicted;
            EXPECT_EQ(permits->free(), free_before - 1) << at();
            ++running;
        }
        held[i].emplace(std::move(admitted->permit));
    }
    EXPECT_EQ(permits->free(), handshake_permits - running) << c.what;
    held.clear();
    EXPECT_EQ(permits->free(), handshake_permits) << c.what;
}

// n connections from each of `sources` (prefix, address), taken in turns.
std::vector<Step> in_turns(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& sources, int n) {
    std::vector<Step> steps;
    for (int i = 0; i < n; ++i)
        for (auto [prefix, source] : sources) steps.push_back(take(prefix, source));
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HandshakePermits, SharesOfOneAddressAndOneSlash64) {
    std::vector<Step> one_slash64_four_by_four;  // four addresses of one /64, four connections each
    for (std::uint8_t s = 1; s <= 4; ++s)
        for (int i = 0; i < 4; ++i) one_slash64_four_by_four.push_back(s <= 2 ? take(1, s) : refused(1, s));
    one_slash64_four_by_four.push_back(take(2, 1));  // another /64 still links
    std::vector<Step> privacy_addresses;             // a new address of one /64 for each connection
    for (std::uint8_t s = 1; s <= 12; ++s) privacy_addresses.push_back(s <= 8 ? take(1, s) : refused(1, s));
    privacy_addresses.push_back(take(2, 1));
    privacy_addresses.push_back(take(3, 1));
    const Case cases[] = {
        {"one source gets four, the fifth is refused, another source still gets one",
         {take(0, 1), take(0, 1), take(0, 1), take(0, 1), refused(0, 1), refused(0, 1), take(0, 2)}},
        {"four sources of four /64s fill all sixteen", in_turns({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 4)},
        {"sources take turns",
         {take(0, 1), take(0, 2), take(0, 1), take(0, 2), take(0, 1), take(0, 1), refused(0, 1), take(0, 2)}},
        {"four addresses of one /64 share eight; another /64 still links", one_slash64_four_by_four},
        {"twelve addresses of one /64 get eight; other /64s still link", privacy_addresses},
        {"an ended handshake frees its source's place",
         {take(0, 1), take(0, 1), take(0, 1), take(0, 1), refused(0, 1), ends(2), take(0, 1)}},
    };
    for (const auto& c : cases) run_case(c);
}

// All sixteen held: who takes whose place. Steps 0-15 fill the permits, in turns.
TEST(HandshakePermits, WhenAllAreHeldANewcomerFromALessHeldSlash64TakesTheOldestOfTheMostHeld) {
    const auto two_slash64s = in_turns({{1, 1}, {1, 2}, {2, 1}, {2, 2}}, 4);  // 8 and 8: steps 0, 1 are /64 1's oldest
    const auto four_slash64s = in_turns({{1, 1}, {2, 2}, {3, 3}, {4, 4}}, 4);
    std::vector<Step> eight_by_two;  // eight /64s with two each
    for (std::uint8_t p = 1; p <= 8; ++p) eight_by_two = eight_by_two + std::vector<Step>{take(p, 1), take(p, 1)};
    const auto v4 = [](std::uint8_t last) { return IpAddress::v4({127, 0, 0, last}); };
    const auto mapped = [](std::uint8_t last) { return *IpAddress::parse("::ffff:127.0.0." + std::to_string(last)); };
    std::vector<Step> four_v4;  // four IPv4 addresses, four each
    for (int i = 0; i < 4; ++i)
        for (std::uint8_t last = 1; last <= 4; ++last) four_v4.push_back(take(v4(last)));
    std::vector<Step> all_first_frames;
    for (int i = 0; i < 16; ++i) all_first_frames.push_back(first_frame(i));
    const Case cases[] = {
        {"two /64s hold eight each: a third /64 takes the oldest handshake's place",
         two_slash64s + std::vector<Step>{evicts(3, 1, 0)}},
        {"the hog's /64 that lost one takes back from the other, never from the newcomer",
         two_slash64s +
             std::vector<Step>{evicts(3, 1, 0), evicts(1, 1, 2), evicts(2, 1, 1), evicts(1, 2, 3), evicts(2, 2, 4)}},
        {"a /64 that holds as many as the most-held is refused",
         eight_by_two + std::vector<Step>{refused(1, 2), refused(8, 2), evicts(9, 1, 0), evicts(9, 2, 2), refused(9, 3),
                                          evicts(1, 3, 4)}},
        {"four /64s tie at four: each newcomer takes the oldest place of those that hold the most",
         four_slash64s +
             std::vector<Step>{evicts(5, 5, 0), evicts(6, 6, 1), evicts(7, 7, 2), evicts(8, 8, 3), evicts(9, 9, 4)}},
        {"a handshake that has its first frame keeps its place; the next oldest of the most-held gives way",
         two_slash64s + std::vector<Step>{first_frame(0), first_frame(1), evicts(3, 1, 2)}},
        {"while every handshake has its first frame, a newcomer is refused until one ends",
         two_slash64s + all_first_frames + std::vector<Step>{refused(3, 1), ends(5), take(3, 1)}},
        {"a newcomer's own address holds at most four, also by taking places",
         two_slash64s +
             std::vector<Step>{evicts(3, 1, 0), evicts(3, 1, 2), evicts(3, 1, 1), evicts(3, 1, 3), refused(3, 1)}},
        {"IPv4 sources are each a group of their own; an IPv4-mapped one is its IPv4 address",
         four_v4 + std::vector<Step>{evicts(v4(5), 0), evicts(mapped(5), 1), evicts(v4(5), 2), evicts(mapped(5), 3),
                                     refused(v4(5))}},
    };
    for (const auto& c : cases) run_case(c);
}

// A peer's handshake from a /64 of its own is never the one that gives way while one host
// reopens every connection it loses, from four addresses in two /64s (each reopening takes the
// place of the other /64's oldest), from eight /64s, or from fifteen (then the host is refused).
// Against sixteen /64s holding one each, the peer's handshake is last in line: the host's
// sixteenth reopening takes it, however fast those come.
TEST(HandshakePermits, APeersHandshakeOutlastsAHostReopeningEveryConnectionItLoses) {
    struct Hog {
        const char* what;
        std::vector<IpAddress> sources;  // one connection from each, in turn, until all are held
        std::optional<int> peer_lasts;   // reopenings the peer's handshake outlasts (nullopt: all)
    };
    std::vector<IpAddress> two_slash64s = {host(1, 1), host(1, 2), host(2, 1), host(2, 2)};
    std::vector<IpAddress> eight_slash64s, fifteen_slash64s, sixteen_slash64s;
    for (std::uint8_t p = 1; p <= 16; ++p) {
        if (p <= 8) eight_slash64s.push_back(host(p, 1));
        if (p <= 15) fifteen_slash64s.push_back(host(p, 1));
        sixteen_slash64s.push_back(host(p, 1));
    }
    const Hog hogs[] = {
        {"four addresses in two /64s", two_slash64s, std::nullopt},
        {"one address in each of eight /64s", eight_slash64s, std::nullopt},
        {"one address in each of fifteen /64s", fifteen_slash64s, std::nullopt},
        {"one address in each of sixteen /64s", sixteen_slash64s, 15},
    };
    for (const auto& hog : hogs) {
        auto permits = HandshakePermits::create();
        // The host's open connections: which source each came from.
        std::map<HandshakeId, std::pair<IpAddress, HandshakePermit>> open;
        const auto reopen = [&](const IpAddress& source) {
            auto admitted = permits->try_take(source);
            if (!admitted) return std::optional<HandshakeId>();
            auto id = admitted->permit.id();
            open.emplace(id, std::pair{source, std::move(admitted->permit)});
            return admitted->evicted;
        };
        for (std::size_t i = 0; open.size() < handshake_permits && i < 64; ++i)
            reopen(hog.sources[i % hog.sources.size()]);
        ASSERT_EQ(permits->free(), 0u) << hog.what;

        auto peer = permits->try_take(host(0xee, 1));
        ASSERT_TRUE(peer) << hog.what;
        ASSERT_TRUE(peer->evicted) << hog.what;
        // The host reopens each connection it loses, from the same address, until it is
        // refused (its /64 holds as many as any) or the peer's handshake is the one it takes.
        std::optional<HandshakeId> evicted = peer->evicted;
        int reopenings = 0;  // those that the peer's handshake outlasted
        bool peer_lost = false;
        while (evicted && reopenings < 1000) {
            auto lost = open.find(*evicted);
            ASSERT_NE(lost, open.end()) << hog.what;
            const IpAddress source = lost->second.first;
            open.erase(lost);
            evicted = reopen(source);
            if (evicted && *evicted == peer->permit.id()) {
                peer_lost = true;
                break;
            }
            ++reopenings;
        }
        if (hog.peer_lasts) {
            EXPECT_TRUE(peer_lost) << hog.what;
            EXPECT_EQ(reopenings, *hog.peer_lasts) << hog.what;
        } else {
            EXPECT_FALSE(peer_lost) << hog.what << " after " << reopenings;
        }
        EXPECT_EQ(permits->free(), 0u) << hog.what;
    }
}

TEST(HandshakePermits, GivingBackFreesTheSourcesShareAndTheTotal) {
    auto permits = HandshakePermits::create();
    std::vector<HandshakePermit> flood;
    for (int i = 0; i < 4; ++i) flood.push_back(std::move(permits->try_take(host(1))->permit));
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
        for (int i = 0; i < 2; ++i) flood.push_back(std::move(permits->try_take(host(1, s))->permit));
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
    auto mapped = permits->try_take(*IpAddress::parse("::ffff:127.0.0.2"));
    EXPECT_TRUE(mapped);
    EXPECT_EQ(permits->held_by_prefix(IpAddress::v4({127, 0, 0, 2})), 1u);
}

}  // namespace
}  // namespace vemo::mesh
