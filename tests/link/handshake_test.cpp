/*
 * Tests the peer handshake. The dialer builds a signed event that names the acceptor and carries a
 * challenge, a nonce and an expiration. The acceptor checks it against the expected keys,
 * challenge, nonce and current time. Pair fixes both identities and both values, so each test
 * varies only the event or the clock.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "link/handshake.hpp"

namespace vemo::link {
namespace {

using test_support::now;

using test_support::bytes32_of;
using test_support::identity_of;

struct Pair {
    NodeIdentity dialer = identity_of('d');
    NodeIdentity acceptor = identity_of('c');
    Bytes32 challenge = bytes32_of(0xab);
    Bytes32 nonce = bytes32_of(0xcd);

    Event from_dialer(std::uint64_t at = now) {
        return build_peer_handshake(dialer, acceptor.public_key_hex(), challenge, nonce, at).value();
    }
    LinkStatus check(const Event& e, std::uint64_t at = now) {
        return check_peer_handshake(e, dialer.public_key_hex(), acceptor.public_key_hex(), challenge, nonce, at);
    }
    // The mutated event is signed again with the dialer's key, so the check gets past signature
    // verification and reaches the handshake rules.
    Event resigned(const Event& e) { return sign_event(dialer, e.kind, e.tags, e.content, e.created_at).value(); }
};

TEST(PeerHandshake, BuiltEventShape) {
    Pair p;
    Event e = p.from_dialer();
    EXPECT_EQ(e.kind, kind_peer_handshake);
    EXPECT_EQ(e.content, "vemo-peer-v1");
    EXPECT_EQ(e.tags, (Tags{{"p", p.acceptor.public_key_hex()},
                            {"challenge", hex_lower(p.challenge)},
                            {"nonce", hex_lower(p.nonce)},
                            {"expiration", std::to_string(now + 30)}}));
    EXPECT_TRUE(p.check(e));
}

TEST(PeerHandshake, LifetimeAndClockSkew) {
    Pair p;
    Event e = p.from_dialer();
    EXPECT_TRUE(p.check(e, now + 29));
    // The expiration second itself is already refused, so the window is [now, now + 30).
    EXPECT_EQ(p.check(e, now + 30).error(), LinkError::Expiration);
    // An event stamped 60 s ahead of the checker's clock is accepted and one stamped 61 s ahead is
    // refused, so forward clock skew is capped at 60 s.
    EXPECT_TRUE(p.check(p.from_dialer(now + 60)));
    EXPECT_EQ(p.check(p.from_dialer(now + 61)).error(), LinkError::Expiration);
    // Built 30 s ago, this event expires exactly now and is refused.
    EXPECT_EQ(p.check(p.from_dialer(now - 30)).error(), LinkError::Expiration);
}

TEST(PeerHandshake, Refusals) {
    Pair p;
    const Event good = p.from_dialer();
    struct Case {
        const char* what;
        void (*mutate)(Event&, Pair&);
        LinkError expect;
    };
    const Case cases[] = {
        {"p names a third node", [](Event& e, Pair&) { e.tags[0][1] = identity_of('t').public_key_hex(); },
         LinkError::Invalid},
        {"upper-case challenge",
         [](Event& e, Pair&) {
             // An upper-case challenge is reported as Authenticity, not Encoding: it is treated as
             // a challenge that does not match.
             for (auto& c : e.tags[1][1]) c = static_cast<char>(std::toupper(c));
         },
         LinkError::Authenticity},
        {"other nonce", [](Event& e, Pair&) { e.tags[2][1] = std::string(64, '0'); }, LinkError::Authenticity},
        {"two nonce tags", [](Event& e, Pair&) { e.tags.push_back(e.tags[2]); }, LinkError::Invalid},
        {"no challenge tag", [](Event& e, Pair&) { e.tags.erase(e.tags.begin() + 1); }, LinkError::Invalid},
        {"nonce with three strings", [](Event& e, Pair&) { e.tags[2].push_back("x"); }, LinkError::Invalid},
        {"content with newline", [](Event& e, Pair&) { e.content += "\n"; }, LinkError::Authenticity},
        {"wrong kind", [](Event& e, Pair&) { e.kind = kind_control_request; }, LinkError::Invalid},
    };
    for (const auto& c : cases) {
        Event e = good;
        c.mutate(e, p);
        auto r = p.check(p.resigned(e));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expect) << c.what;
    }
    // Signed by someone else than the expected peer.
    Event stranger =
        build_peer_handshake(identity_of('s'), p.acceptor.public_key_hex(), p.challenge, p.nonce, now).value();
    // The signature is valid, but the pubkey is not the dialer's.
    EXPECT_EQ(p.check(stranger).error(), LinkError::Authenticity);
    // Changed after signing.
    Event tampered = good;
    tampered.tags[2][1] = std::string(64, '1');
    // This copy is not re-signed, so the event's own verification fails.
    EXPECT_EQ(p.check(tampered).error(), LinkError::Authenticity);
    // Extra tags that repeat none of the four are fine.
    Event extra = good;
    extra.tags.push_back({"x", "y"});
    // Extra tags are fine as long as none of them repeats the four handshake tags.
    EXPECT_TRUE(p.check(p.resigned(extra)));
}

}  // namespace
}  // namespace vemo::link
