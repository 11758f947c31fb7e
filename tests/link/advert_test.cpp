/*
 * Tests the building and parsing of signed profile adverts. Standard and peer adverts are built
 * from an identity and checked for content, expiration tag, signature and failure on bad
 * randomness. parse_peer_advert is run over a table of time windows and one of malformed tags and
 * contents. Each case is signed afresh by advert_event, so only the intended rule differs. The
 * file also covers the 127.x.y.z alias derived from a key's SHA-256 and the text form of IPv6
 * socket addresses.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "helpers.hpp"
#include "link/advert.hpp"

namespace vemo::link {
namespace {

using test_support::now;

using test_support::identity_of;

// Dereferences without a check, since the literal always parses. This is the port the peer-advert
// tests accept; 3746 is refused below.
SocketAddress fd_address() { return *parse_socket_address_v6("[fd00::1]:3745"); }

// A peer advert signed by `who`, with content and tags of our choosing.
Event advert_event(const NodeIdentity& who, std::string content, Tags tags, std::uint64_t created = now,
                   std::uint16_t kind = kind_profile_advert) {
    // value() does not return on a signing error, so a test using a bad identity stops here
    // instead of parsing a broken event.
    return sign_event(who, kind, std::move(tags), std::move(content), created).value();
}
Tags exp_tag(std::uint64_t value) { return {{"expiration", std::to_string(value)}}; }
// The keys are in sorted order, the same form the builder writes.
const std::string peer_content = R"({"address":"[fd00::1]:3745","profile":"vemo-peer-v1","v":1})";

TEST(Adverts, StandardAdvert) {
    auto a = build_standard_advert(identity_of('n'), now);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->event.content, R"({"profile":"vemo-standard-v1","v":1})");
    // The expiration is created + 600 and is carried as the only tag.
    EXPECT_EQ(a->event.tags, exp_tag(now + 600));
    EXPECT_EQ(a->expiration, now + 600);
    EXPECT_EQ(a->event.kind, kind_profile_advert);
    EXPECT_TRUE(verify_event(a->event));
    // Near the end of time the expiration saturates, and the window check refuses it.
    auto late = build_standard_advert(identity_of('n'), UINT64_MAX - 100);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->expiration, UINT64_MAX);
    // With failing randomness the builder reports Crypto instead of producing an unsigned advert.
    EXPECT_EQ(build_standard_advert(identity_of('n'), now, test_support::failing_random).error(), LinkError::Crypto);
}

TEST(Adverts, PeerAdvertBuiltAndChecked) {
    auto a = build_peer_advert(identity_of('n'), fd_address(), std::string("node.example"), now);
    ASSERT_TRUE(a);
    // The name key appears only when a name is given, in its sorted place between address and
    // profile.
    EXPECT_EQ(a->event.content, R"({"address":"[fd00::1]:3745","name":"node.example","profile":"vemo-peer-v1","v":1})");
    EXPECT_EQ(a->name, "node.example");
    EXPECT_EQ(a->expiration, now + 600);
    EXPECT_EQ(a->address, fd_address());
    EXPECT_EQ(a->alias, *peer_alias_ipv4(identity_of('n').public_key_hex()));
    auto unnamed = build_peer_advert(identity_of('n'), fd_address(), std::nullopt, now);
    ASSERT_TRUE(unnamed);
    EXPECT_FALSE(unnamed->name);
    // An upper-case letter in the name is enough to refuse it as Invalid.
    EXPECT_EQ(build_peer_advert(identity_of('n'), fd_address(), std::string("Bad.example"), now).error(),
              LinkError::Invalid);
    SocketAddress scoped = fd_address();
    // A scope id shows up in the text form as %3, and a peer advert refuses an address that has
    // one.
    scoped.scope_id = 3;
    EXPECT_EQ(scoped.to_string(), "[fd00::1%3]:3745");
    EXPECT_EQ(build_peer_advert(identity_of('n'), scoped, std::nullopt, now).error(), LinkError::Invalid);
    SocketAddress port = fd_address();
    port.port = 3746;
    EXPECT_EQ(build_peer_advert(identity_of('n'), port, std::nullopt, now).error(), LinkError::Invalid);
    // The address type holds IPv4 too; a peer advert takes IPv6 alone.
    const auto v4 = SocketAddress::v4({10, 0, 0, 1}, peer_link_port);
    EXPECT_EQ(build_peer_advert(identity_of('n'), v4, std::nullopt, now).error(), LinkError::Invalid);
}

TEST(Adverts, TimeWindows) {
    auto peer = identity_of('p');
    struct Case {
        std::uint64_t created;
        std::uint64_t expiration;
        // 255 is no real error value here; it marks the rows expected to parse.
        LinkError expect;  // 255: passes
    };
    // The rows trace the rule created <= now + 60 (61 ahead is Invalid) and now < expiration <=
    // created + 600 (otherwise Expiration). For example, created now-599 with expiration now+1
    // spans exactly 600 and passes, while created now with expiration now+601 fails.
    const Case cases[] = {
        {now + 60, now + 600, LinkError{255}},
        {now + 61, now + 600, LinkError::Invalid},
        {now, now, LinkError::Expiration},
        {now, now + 600, LinkError{255}},
        {now, now + 601, LinkError::Expiration},
        {now + 60, now + 660, LinkError{255}},
        {now + 60, now + 661, LinkError::Expiration},
        {now - 599, now + 1, LinkError{255}},
    };
    for (const auto& c : cases) {
        auto r = parse_peer_advert(advert_event(peer, peer_content, exp_tag(c.expiration), c.created), now);
        if (c.expect == LinkError{255}) {
            EXPECT_TRUE(r) << c.created - now << " " << c.expiration - now;
        } else {
            ASSERT_FALSE(r) << c.created - now << " " << c.expiration - now;
            EXPECT_EQ(r.error(), c.expect) << c.created - now << " " << c.expiration - now;
        }
    }
}

TEST(Adverts, ParseRefusals) {
    auto peer = identity_of('p');
    const std::string exp = std::to_string(now + 600);
    struct Case {
        const char* what;
        std::string content;
        Tags tags;
        LinkError expect;
    };
    // Tag rows need exactly one expiration tag of two strings holding a number; "-1" or "" fails
    // as Expiration. Content over 256 bytes is Invalid. Bad JSON, a v that is not the integer 1,
    // the standard profile or a non-object is Encoding. A null or bad name and an address that is
    // missing, link-local, IPv4, scoped, on another port or without a port is Invalid.
    const Case cases[] = {
        {"two expirations", peer_content, {{"expiration", exp}, {"expiration", exp}}, LinkError::Invalid},
        {"three strings", peer_content, {{"expiration", exp, "x"}}, LinkError::Invalid},
        {"no expiration", peer_content, {{"x", "y"}}, LinkError::Invalid},
        {"negative", peer_content, {{"expiration", "-1"}}, LinkError::Expiration},
        {"empty", peer_content, {{"expiration", ""}}, LinkError::Expiration},
        {"257 bytes", std::string(257, ' '), exp_tag(now + 600), LinkError::Invalid},
        {"not json", "{", exp_tag(now + 600), LinkError::Encoding},
        {"v 1.0", R"({"address":"[fd00::1]:3745","profile":"vemo-peer-v1","v":1.0})", exp_tag(now + 600),
         LinkError::Encoding},
        {"v \"1\"", R"({"address":"[fd00::1]:3745","profile":"vemo-peer-v1","v":"1"})", exp_tag(now + 600),
         LinkError::Encoding},
        {"standard profile", R"({"address":"[fd00::1]:3745","profile":"vemo-standard-v1","v":1})", exp_tag(now + 600),
         LinkError::Encoding},
        {"array", "[1]", exp_tag(now + 600), LinkError::Encoding},
        {"name null", R"({"address":"[fd00::1]:3745","name":null,"profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
        {"bad name", R"({"address":"[fd00::1]:3745","name":"x","profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
        {"no address", R"({"profile":"vemo-peer-v1","v":1})", exp_tag(now + 600), LinkError::Invalid},
        {"link-local", R"({"address":"[fe80::1]:3745","profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
        {"other port", R"({"address":"[fd00::1]:3746","profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
        {"scope id", R"({"address":"[fd00::1%2]:3745","profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
        {"IPv4", R"({"address":"10.0.0.1:3745","profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
        {"not an address", R"({"address":"[fd00::1]","profile":"vemo-peer-v1","v":1})", exp_tag(now + 600),
         LinkError::Invalid},
    };
    for (const auto& c : cases) {
        auto r = parse_peer_advert(advert_event(peer, c.content, c.tags), now);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.expect) << c.what;
    }
    // Kind 1 instead of the profile advert kind is Invalid even when signed correctly.
    EXPECT_EQ(parse_peer_advert(advert_event(peer, peer_content, exp_tag(now + 600), now, 1), now).error(),
              LinkError::Invalid);
    Event tampered = advert_event(peer, peer_content, exp_tag(now + 600));
    // The content is changed after signing, and that alone is detected as Authenticity.
    tampered.content = R"({"address":"[fd00::2]:3745","profile":"vemo-peer-v1","v":1})";
    EXPECT_EQ(parse_peer_advert(tampered, now).error(), LinkError::Authenticity);
    // Extra keys and extra tags are ignored; one leading plus sign is read.
    auto extra = parse_peer_advert(
        advert_event(peer, R"({"address":"[fcff:ffff::1]:3745","extra":[1],"profile":"vemo-peer-v1","v":1})",
                     {{"t", "x"}, {"expiration", "+" + exp}}),
        now);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->expiration, now + 600);
}

// The alias is 127, then the first digest byte with its top two bits replaced by 01, then digest
// bytes 1 and 2. The second octet therefore always falls in 64..127.
TEST(Adverts, AliasDerivation) {
    // Search small keys for digests with the prefixes the rule is easiest to see on.
    auto alias_of_digest = [](const Sha256Digest& h) {
        return Ipv4Octets{127, static_cast<std::uint8_t>((h[0] & 0x3f) | 0x40), h[1], h[2]};
    };
    // Runs over the keys for 'a' through 'y', since 'z' is excluded by the < test.
    for (char c = 'a'; c < 'z'; ++c) {
        auto key = identity_of(c).public_key_hex();
        auto alias = peer_alias_ipv4(key);
        ASSERT_TRUE(alias);
        EXPECT_EQ(*alias, alias_of_digest(sha256(*decode_hex32(key))));
        EXPECT_EQ((*alias)[0], 127);
        EXPECT_GE((*alias)[1], 64);
        EXPECT_LE((*alias)[1], 127);
    }
    // 0xff & 0x3f = 0x3f, then | 0x40 = 0x7f = 127. 0x00 gives 0x40 = 64. Bytes 0xaa and 0xbb pass
    // through as 170 and 187.
    EXPECT_EQ(alias_of_digest(Sha256Digest{0xff, 0x01, 0x02}), (Ipv4Octets{127, 127, 1, 2}));
    EXPECT_EQ(alias_of_digest(Sha256Digest{0x00, 0xaa, 0xbb}), (Ipv4Octets{127, 64, 170, 187}));
    std::string upper = identity_of('a').public_key_hex();
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    // The same key in upper-case hex is refused as Encoding, so only lower-case hex keys are read.
    EXPECT_EQ(peer_alias_ipv4(upper).error(), LinkError::Encoding);
}

TEST(Adverts, SocketAddressText) {
    // Parsing normalizes the text: hex is lower-cased and the zero groups collapse to fd00::1.
    EXPECT_EQ(parse_socket_address_v6("[FD00:0:0:0:0:0:0:1]:3745")->to_string(), "[fd00::1]:3745");
    // Refused forms: no brackets, empty port, port 65536, non-numeric scope, non-hex address and
    // IPv4.
    for (const char* bad : {"fd00::1:3745", "[fd00::1]:", "[fd00::1]:65536", "[fd00::1%x]:1", "[zz]:1", "1.2.3.4:1"})
        EXPECT_FALSE(parse_socket_address_v6(bad)) << bad;
}

}  // namespace
}  // namespace vemo::link
