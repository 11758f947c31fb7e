// The mesh supervisor's replan as a table: which adverts expire, which link tasks stay, which
// peers get a new one.
#include "service/mesh/link_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vemo::mesh {
namespace {

// An IPv6 address fd00::last with a port and scope id, so cases can differ in exactly one of the
// three.
SocketAddress peer_address(std::uint8_t last, std::uint16_t port = 3745, std::uint32_t scope = 0) {
    auto a = SocketAddress::v6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}, port);
    a.scope_id = scope;
    return a;
}

// The expiration defaults to 2000, later than any clock used in these cases.
link::PeerAdvert advert(std::optional<std::string> name, SocketAddress address, std::uint64_t expiration = 2000) {
    link::PeerAdvert a;
    a.name = std::move(name);
    a.address = address;
    a.expiration = expiration;
    return a;
}

// plan_links may return keys in any order, so sorting makes the comparison independent of order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(LinkPlan, KeepsWhatIsUnchangedAndReplacesWhatChanged) {
    const auto a1 = peer_address(1);
    struct Case {
        const char* what;
        PeerAdverts table;
        // Each running entry holds the name, the address and a flag that marks a task that has
        // ended.
        std::map<std::string, RunningLink> running;
        std::vector<std::string> stop;
        std::vector<std::string> start;
    };
    // A peer is stopped and started again when its name, address, port or scope differs, or when
    // its task has ended. It is kept when all of these match, including when both names are
    // absent. It is only stopped when it has left the table, and only started when it is new.
    const Case cases[] = {
        {"nothing at all", {}, {}, {}, {}},
        {"a new peer gets a task", {{"a", advert("a.peers", a1)}}, {}, {}, {"a"}},
        {"the same advert again keeps the task",
         {{"a", advert("a.peers", a1)}},
         {{"a", {"a.peers", a1, false}}},
         {},
         {}},
        {"an advert without a name, unchanged, keeps the task",
         {{"a", advert(std::nullopt, a1)}},
         {{"a", {std::nullopt, a1, false}}},
         {},
         {}},
        {"a new name replaces the task", {{"a", advert("b.peers", a1)}}, {{"a", {"a.peers", a1, false}}}, {"a"}, {"a"}},
        {"a name given where there was none replaces the task",
         {{"a", advert("a.peers", a1)}},
         {{"a", {std::nullopt, a1, false}}},
         {"a"},
         {"a"}},
        {"a name taken away replaces the task",
         {{"a", advert(std::nullopt, a1)}},
         {{"a", {"a.peers", a1, false}}},
         {"a"},
         {"a"}},
        {"a new address replaces the task",
         {{"a", advert("a.peers", peer_address(2))}},
         {{"a", {"a.peers", a1, false}}},
         {"a"},
         {"a"}},
        {"a new port replaces the task",
         {{"a", advert("a.peers", peer_address(1, 3746))}},
         {{"a", {"a.peers", a1, false}}},
         {"a"},
         {"a"}},
        {"a new scope replaces the task",
         {{"a", advert("a.peers", peer_address(1, 3745, 2))}},
         {{"a", {"a.peers", a1, false}}},
         {"a"},
         {"a"}},
        {"a task that ended by itself is replaced",
         {{"a", advert("a.peers", a1)}},
         {{"a", {"a.peers", a1, true}}},
         {"a"},
         {"a"}},
        {"a peer gone from the table loses its task", {}, {{"a", {"a.peers", a1, false}}}, {"a"}, {}},
        {"each peer on its own",
         {{"a", advert("a.peers", a1)},
          {"b", advert("b2.peers", peer_address(2))},
          {"c", advert("c.peers", peer_address(3))}},
         {{"a", {"a.peers", a1, false}},
          {"b", {"b.peers", peer_address(2), false}},
          {"d", {"d.peers", peer_address(4), false}}},
         {"b", "d"},
         {"b", "c"}},
    };
    // In the last case a is kept, b is replaced for its new name, c is new and d is stopped.
    for (const auto& c : cases) {
        // The plan comes from the table and the running tasks alone; a replaced peer appears in
        // both stop and start.
        auto plan = plan_links(c.table, c.running);
        EXPECT_EQ(sorted(plan.stop), c.stop) << c.what;
        EXPECT_EQ(sorted(plan.start), c.start) << c.what;
    }
}

TEST(LinkPlan, PrunesAdvertsExpiringAtOrBeforeNow) {
    PeerAdverts table = {{"past", advert("p", peer_address(1), 999)},
                         {"now", advert("n", peer_address(2), 1000)},
                         {"next", advert("x", peer_address(3), 1001)}};
    // Entries whose expiration is at or before 1000 are removed: 999 and 1000 go, 1001 stays.
    prune_expired(table, 1000);
    ASSERT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.contains("next"));
    // A clock before 1970 reads 0: nothing is removed.
    PeerAdverts kept = {{"a", advert("a", peer_address(1), 1)}};
    // With now at 0, an expiration of 1 is still in the future, so the entry stays.
    prune_expired(kept, 0);
    EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace vemo::mesh
