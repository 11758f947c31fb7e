/*
 * Tests PeerDirectory, which keeps verified peer adverts grouped under named route sets. Each
 * route set has its own revision number. update is all-or-nothing: a refused call leaves the
 * directory equal to a copy saved before it. list_peers filters adverts by time and sorts them by
 * pubkey. purge_expired drops expired adverts along with their routes and revisions.
 * remove_route_set drops one set.
 */
#include <gtest/gtest.h>

#include <map>

#include "helpers.hpp"
#include "link/peer_directory.hpp"

namespace vemo::link {
namespace {

using test_support::now;

using test_support::identity_of;

// Every advert uses this one address, so adverts differ only by signer, time and name.
SocketAddress address() { return *parse_socket_address_v6("[fd00::1]:3745"); }

Event advert(const NodeIdentity& who, std::uint64_t at = now, std::optional<std::string> name = std::nullopt) {
    return build_peer_advert(who, address(), name, at).value().event;
}

NodeIdentity numbered(int i) {
    std::string secret = "peer-directory-test-secret-" + std::to_string(i);
    // resize pads with '.' or cuts to 32 bytes, the length derive_identity accepts.
    secret.resize(32, '.');
    return derive_identity(as_bytes(secret)).value();
}

TEST(PeerDirectory, RevisionsAreStaleUntilForgotten) {
    PeerDirectory dir(identity_of('o').public_key_hex());
    auto peer = identity_of('p');
    ASSERT_TRUE(dir.update("r", 3, {advert(peer)}, now));
    // Within a route set the revision must rise; an equal or lower one is Stale.
    EXPECT_EQ(dir.update("r", 3, {advert(peer)}, now + 1).error(), LinkError::Stale);
    EXPECT_EQ(dir.update("r", 2, {advert(peer)}, now + 1).error(), LinkError::Stale);
    // max_revision itself is refused as Stale, even though it is above 3.
    EXPECT_EQ(dir.update("r", max_revision, {}, now + 1).error(), LinkError::Stale);
    // At now + 90, revision 3 is accepted again, so a stored revision stops blocking after some
    // time.
    EXPECT_TRUE(dir.update("r", 3, {advert(peer, now + 90)}, now + 90));
    EXPECT_TRUE(dir.update("r", max_revision - 1, {}, now + 91));
}

TEST(PeerDirectory, RefusedUpdatesChangeNothing) {
    auto own = identity_of('o');
    PeerDirectory dir(own.public_key_hex());
    auto p = identity_of('p'), q = identity_of('q');
    ASSERT_TRUE(dir.update("r1", 1, {advert(p)}, now));
    const PeerDirectory before = dir;
    // These updates are refused: listing the directory's own key, listing the same peer twice,
    // nine adverts in one set, and any forged advert even next to a valid one.
    EXPECT_EQ(dir.update("r2", 1, {advert(q), advert(own)}, now).error(), LinkError::Invalid);
    EXPECT_EQ(dir.update("r2", 1, {advert(q), advert(q)}, now).error(), LinkError::Invalid);
    EXPECT_EQ(dir.update("r2", 1, std::vector<Event>(9, advert(q)), now).error(), LinkError::TooLarge);
    Event forged = advert(q);
    forged.content[5] = 'x';
    EXPECT_EQ(dir.update("r2", 1, {advert(q), forged}, now).error(), LinkError::Authenticity);
    // Route names with a space or a dot, empty names, and names of 129 characters are refused. A
    // 128-character name using ':' and '_' is accepted.
    EXPECT_EQ(dir.update("bad name", 1, {advert(q)}, now).error(), LinkError::TooLarge);
    EXPECT_EQ(dir.update("a.b", 1, {advert(q)}, now).error(), LinkError::TooLarge);
    EXPECT_EQ(dir.update("", 1, {advert(q)}, now).error(), LinkError::TooLarge);
    EXPECT_EQ(dir.update(std::string(129, 'n'), 1, {advert(q)}, now).error(), LinkError::TooLarge);
    EXPECT_EQ(dir, before);
    EXPECT_TRUE(dir.update(std::string(126, 'n') + ":_", 1, {advert(q)}, now));
}

TEST(PeerDirectory, AtMostEightListedPeers) {
    PeerDirectory dir(identity_of('o').public_key_hex());
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(dir.update("route-" + std::to_string(i), 1, {advert(numbered(i))}, now)) << i;
    const PeerDirectory before = dir;
    // Eight peers fill the directory. A ninth distinct peer is DirectoryFull whichever route set
    // names it.
    EXPECT_EQ(dir.update("route-8", 1, {advert(numbered(8))}, now).error(), LinkError::DirectoryFull);
    EXPECT_EQ(dir, before);
    auto listed = dir.list_peers(now);
    ASSERT_EQ(listed.size(), 8u);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](const PeerAdvert& a, const PeerAdvert& b) {
        return a.event.pubkey < b.event.pubkey;
    }));
    // A route set that names peers already listed adds none.
    EXPECT_TRUE(dir.update("route-again", 1, {advert(numbered(0), now + 1), advert(numbered(1))}, now + 1));
}

TEST(PeerDirectory, AliasCollisions) {
    // Aliases have 22 bits, so a few thousand keys hold a colliding pair.
    std::map<Ipv4Octets, int> seen;
    std::optional<std::pair<int, int>> pair;
    for (int i = 0; i < 40000 && !pair; ++i) {
        auto alias = peer_alias_ipv4(numbered(i).public_key_hex()).value();
        auto [it, inserted] = seen.emplace(alias, i);
        if (!inserted) pair = {it->second, i};
    }
    ASSERT_TRUE(pair);
    auto a = numbered(pair->first), b = numbered(pair->second);
    PeerDirectory dir(identity_of('o').public_key_hex());
    ASSERT_TRUE(dir.update("r1", 1, {advert(a)}, now));
    EXPECT_EQ(dir.update("r2", 1, {advert(b)}, now).error(), LinkError::AliasCollision);
    PeerDirectory mine(a.public_key_hex());
    // An alias is also refused when it collides with the directory's own key.
    EXPECT_EQ(mine.update("r1", 1, {advert(b)}, now).error(), LinkError::AliasCollision);
}

TEST(PeerDirectory, NewerAdvertsReplaceOlderOnes) {
    PeerDirectory dir(identity_of('o').public_key_hex());
    auto p = identity_of('p');
    Event one = advert(p, now, std::string("one.example")), two = advert(p, now, std::string("two.example"));
    // Both adverts share created_at, so their order here comes from the id alone.
    const Event& low = one.id < two.id ? one : two;
    const Event& high = one.id < two.id ? two : one;
    ASSERT_TRUE(dir.update("r", 1, {high}, now));
    EXPECT_TRUE(dir.update("r", 2, {high}, now));  // the same event again
    // A same-time advert with the lower id is Stale, as is an older one. Only the same event or a
    // newer one is taken.
    EXPECT_EQ(dir.update("r", 3, {low}, now).error(), LinkError::Stale);
    EXPECT_EQ(dir.update("r", 3, {advert(p, now - 1)}, now).error(), LinkError::Stale);
    EXPECT_TRUE(dir.update("r", 3, {advert(p, now + 1)}, now + 1));
    EXPECT_EQ(dir.peers().at(p.public_key_hex()).event.created_at, now + 1);
}

TEST(PeerDirectory, EmptyUpdatesAndExpiry) {
    PeerDirectory dir(identity_of('o').public_key_hex());
    auto p = identity_of('p'), q = identity_of('q');
    ASSERT_TRUE(dir.update("r1", 1, {advert(p)}, now));
    ASSERT_TRUE(dir.update("r2", 1, {advert(q, now + 100)}, now + 100));
    EXPECT_EQ(dir.list_peers(now + 100).size(), 2u);
    // An empty update for r1 at revision 2 stops r1 from listing p.
    ASSERT_TRUE(dir.update("r1", 2, {}, now + 101));
    EXPECT_EQ(dir.revisions().at("r1").revision, 2u);
    auto listed = dir.list_peers(now + 101);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].event.pubkey, q.public_key_hex());
    // The advert itself is kept until it expires.
    EXPECT_EQ(dir.peers().count(p.public_key_hex()), 1u);  // kept until it expires
    // p's advert ends at now + 600, q's at now + 700.
    EXPECT_EQ(dir.list_peers(now + 699).size(), 1u);
    // Adverts last 600 s, and expiry is exclusive: q, stamped at now + 100, is gone at now + 700.
    EXPECT_TRUE(dir.list_peers(now + 700).empty());
    dir.purge_expired(now + 600);
    EXPECT_EQ(dir.peers().size(), 1u);
    dir.purge_expired(now + 700);
    EXPECT_TRUE(dir.peers().empty());
    EXPECT_TRUE(dir.routes().empty());
    // Purging the last adverts also empties their routes and revisions.
    EXPECT_TRUE(dir.revisions().empty());
    ASSERT_TRUE(dir.update("r3", 1, {advert(p, now + 800)}, now + 800));
    dir.remove_route_set("r3");
    // Removing the only set naming p hides p even before its advert expires.
    EXPECT_TRUE(dir.list_peers(now + 800).empty());
}

}  // namespace
}  // namespace vemo::link
