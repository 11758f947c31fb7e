/*
 * Checks how two nodes set up a link before any frames flow. Key material comes from HKDF-SHA256
 * over a shared x, with the challenge then the nonce as salt, and is split into directional halves
 * by role; the node with the lower key hex dials. The hello carries fixed leading bytes and a
 * 32-byte challenge, and handshake frames are a 2-byte length followed by a signed event as JSON.
 * The acceptor checks the dialer's event against its own key, its challenge, the clock and the
 * expiration the peer table reports. A fixed vector and, when installed, the openssl command
 * provide independent HKDF values.
 */
#include "service/mesh/link_handshake.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"
#include "helpers.hpp"
#include "link/handshake.hpp"
#include "support/process.hpp"

namespace vemo::mesh {
namespace {

using link::NodeIdentity;
using link::test_support::bytes32_of;
using link::test_support::identity_of;
using link::test_support::now;

// Byte i is first + i, wrapping at 256: counting_bytes(1) runs 1..32 and counting_bytes(0) runs
// 0..31.
Bytes32 counting_bytes(std::uint8_t first) {
    Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// Computed by tests/mesh/link_keys_vector.py and, the same, by `openssl kdf ... HKDF`.
constexpr std::string_view vector_okm =
    "3496f58e5d963f1556710e84eb75a25dd8eb7d1123adf67ac57e2609d638cd7e"
    "f109e2961cdce863423c4886faeeb3d15f9581c8b26f143bff555eda933254df";

TEST(LinkKeys, MaterialMatchesIndependentHkdf) {
    // The inputs are the shared x, then the challenge, then the nonce; the result is 64 bytes, or
    // 128 hex digits.
    auto okm = link_key_material(counting_bytes(1), bytes32_of(0xab), bytes32_of(0xcd));
    EXPECT_EQ(hex_encode(okm), vector_okm);
}

TEST(LinkKeys, HalvesGoToTheirDirection) {
    auto dialer = link_keys_from_shared_x(counting_bytes(1), bytes32_of(0xab), bytes32_of(0xcd), LinkRole::Dialer);
    auto acceptor = link_keys_from_shared_x(counting_bytes(1), bytes32_of(0xab), bytes32_of(0xcd), LinkRole::Acceptor);
    // The dialer sends with the first 32 bytes and receives with the last 32, and the acceptor
    // holds the same halves swapped.
    EXPECT_EQ(hex_encode(dialer.send_key), vector_okm.substr(0, 64));
    EXPECT_EQ(hex_encode(dialer.receive_key), vector_okm.substr(64));
    EXPECT_EQ(acceptor.send_key, dialer.receive_key);
    EXPECT_EQ(acceptor.receive_key, dialer.send_key);
    EXPECT_EQ(dialer.send_seq, 0u);
    EXPECT_EQ(dialer.receive_seq, 0u);
}

// Random inputs, checked against the openssl command's HKDF when it is installed.
TEST(LinkKeys, MatchesOpensslCommandOnRandomInputs) {
    auto openssl = test::find_on_path("openssl");
    if (!openssl) GTEST_SKIP() << "the openssl command is not installed";
    // Three rounds of random inputs. The salt given to openssl is the challenge followed by the
    // nonce, with the same info string and a 64-byte output length.
    for (int round = 0; round < 3; ++round) {
        Bytes32 x{}, challenge{}, nonce{};
        ASSERT_TRUE(os_random(x) && os_random(challenge) && os_random(nonce));
        test::ProcessOptions options;
        auto r = test::run_process(
            {*openssl, "kdf", "-keylen", "64", "-kdfopt", "digest:SHA256", "-kdfopt", "hexkey:" + hex_encode(x),
             "-kdfopt", "hexsalt:" + hex_encode(challenge) + hex_encode(nonce), "-kdfopt",
             "info:vemo-peer-v1/directions", "HKDF"},
            options);
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected;
        // Only hex digits are kept, lowercased, so separators and line breaks in the command's
        // output do not affect the comparison.
        for (char c : r.out)
            if (std::isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(std::tolower(c));
        EXPECT_EQ(hex_encode(link_key_material(x, challenge, nonce)), expected);
    }
}

TEST(LinkKeys, BothNodesDeriveMatchingKeysFromTheirIdentities) {
    auto a = identity_of('a');
    auto b = identity_of('b');
    // Each node computes its role from its own key and then the other's; the two results must
    // differ so that one side dials and the other accepts.
    auto role_a = link_role(a.public_key_hex(), b.public_key_hex());
    auto role_b = link_role(b.public_key_hex(), a.public_key_hex());
    ASSERT_NE(role_a, role_b);
    // Each side passes its own identity, the other's public key hex, and the same challenge and
    // nonce, so the halves match crosswise.
    auto ka = derive_link_keys(a, b.public_key_hex(), bytes32_of(1), bytes32_of(2), role_a).value();
    auto kb = derive_link_keys(b, a.public_key_hex(), bytes32_of(1), bytes32_of(2), role_b).value();
    EXPECT_EQ(ka.send_key, kb.receive_key);
    EXPECT_EQ(ka.receive_key, kb.send_key);
    EXPECT_NE(ka.send_key, ka.receive_key);
    // Another challenge gives other keys.
    auto other = derive_link_keys(a, b.public_key_hex(), bytes32_of(3), bytes32_of(2), role_a).value();
    EXPECT_NE(other.send_key, ka.send_key);
    // A peer key that is not hex fails with an Encoding error instead of producing keys.
    EXPECT_EQ(derive_link_keys(a, "zz", bytes32_of(1), bytes32_of(2), role_a).error(), LinkError::Encoding);
}

TEST(LinkRoleRule, LowerKeyHexDials) {
    // Roles follow string order of the hex: "0a" < "0b", and "a0" < "b0" shows that the first
    // differing digit decides.
    EXPECT_EQ(link_role("0a", "0b"), LinkRole::Dialer);
    EXPECT_EQ(link_role("0b", "0a"), LinkRole::Acceptor);
    EXPECT_EQ(link_role("a0", "b0"), LinkRole::Dialer);
}

TEST(LinkHello, EncodesMagicVersionAndChallenge) {
    auto hello = encode_link_hello(counting_bytes(0));
    // The first five bytes are fixed and the challenge follows; reading the hello back returns the
    // challenge.
    EXPECT_EQ(hex_encode(ByteView(hello).first(5)), "56454d4f01");
    EXPECT_EQ(read_link_hello(hello).value(), counting_bytes(0));
}

TEST(LinkHello, RefusesOtherMagicOrVersion) {
    struct Case {
        std::size_t at;
        std::uint8_t value;
    };
    // Bytes 0 and 3 are changed within the leading bytes, and byte 4 is the version; both a higher
    // and a zero version are refused.
    for (Case c : {Case{0, 'v'}, Case{3, 'o'}, Case{4, 0x02}, Case{4, 0x00}}) {
        auto hello = encode_link_hello(counting_bytes(0));
        hello[c.at] = c.value;
        EXPECT_EQ(read_link_hello(hello).error(), LinkError::Invalid) << c.at;
    }
    auto hello = encode_link_hello(counting_bytes(0));
    // A hello cut to 36 bytes is refused too.
    EXPECT_EQ(read_link_hello(ByteView(hello).first(36)).error(), LinkError::Invalid);
}

TEST(HandshakeFrame, LengthHeaderTable) {
    struct Case {
        std::array<std::uint8_t, 2> header;
        std::optional<std::size_t> length;
    };
    // The header is a big-endian length: 0x0800 = 2048 is the largest accepted, 0x0102 = 258, and
    // anything above 2048 is TooLarge.
    for (Case c : {Case{{0, 0}, 0}, Case{{0x08, 0x00}, 2048}, Case{{0x08, 0x01}, std::nullopt},
                   Case{{0xff, 0xff}, std::nullopt}, Case{{0x01, 0x02}, 258}}) {
        auto n = handshake_frame_length(c.header);
        if (c.length) {
            EXPECT_EQ(n.value(), *c.length);
        } else {
            EXPECT_EQ(n.error(), LinkError::TooLarge);
        }
    }
}

TEST(HandshakeFrame, RoundTripsASignedEvent) {
    auto dialer = identity_of('d');
    auto acceptor = identity_of('c');
    auto event =
        link::build_peer_handshake(dialer, acceptor.public_key_hex(), bytes32_of(1), bytes32_of(2), now).value();
    // The frame is the 2-byte length followed by the event's record-form JSON as text.
    auto frame = encode_handshake_frame(event).value();
    std::size_t n = handshake_frame_length(ByteView(frame).first(2)).value();
    ASSERT_EQ(n + 2, frame.size());
    EXPECT_EQ(as_text(ByteView(frame).subspan(2)), link::event_record_json(event).value());
    EXPECT_EQ(read_handshake_body(ByteView(frame).subspan(2)).value(), event);
}

TEST(HandshakeFrame, BodyRefusals) {
    auto dialer = identity_of('d');
    auto event =
        link::build_peer_handshake(dialer, identity_of('c').public_key_hex(), bytes32_of(1), bytes32_of(2), now)
            .value();
    // The object form is read as well as the record form.
    std::string object = write_json(link::event_to_json(event));
    // write_json of event_to_json produces the object form, which reads back to the same event.
    EXPECT_EQ(read_handshake_body(as_bytes(object)).value(), event);
    EXPECT_EQ(read_handshake_body(as_bytes("{}")).error(), LinkError::Encoding);
    EXPECT_EQ(read_handshake_body(as_bytes("not json")).error(), LinkError::Encoding);
    auto tampered = event;
    tampered.content = "other";
    auto json = link::event_record_json(tampered).value();
    // Changing the content after signing makes the event fail to read back; the error kind is not
    // pinned here.
    EXPECT_FALSE(read_handshake_body(as_bytes(json)));
    // A 2049-byte body is refused as TooLarge whatever it contains.
    EXPECT_EQ(read_handshake_body(Bytes(2049, ' ')).error(), LinkError::TooLarge);
    // An event too large for a frame is not sent.
    auto big = link::sign_event(dialer, link::kind_peer_handshake, {}, std::string(2100, 'x'), now).value();
    // The 2100 content bytes alone take the JSON past 2048, so encoding refuses the event.
    EXPECT_EQ(encode_handshake_frame(big).error(), LinkError::TooLarge);
}

// Two identities with a fixed challenge and nonce, where low holds the lower key hex and so dials
// high.
struct AcceptorCase {
    NodeIdentity low = identity_of('a');
    NodeIdentity high = identity_of('b');
    Bytes32 challenge = bytes32_of(7);
    Bytes32 nonce = bytes32_of(9);
    // The identities come from fixed letters, so their order is fixed but not known in advance;
    // the swap puts the lower key in low.
    AcceptorCase() {
        if (low.public_key_hex() > high.public_key_hex()) std::swap(low, high);
    }
    // Stands in for the peer-table lookup: whatever key is asked for, it returns the given
    // expiration, or none.
    static std::function<std::optional<std::uint64_t>(std::string_view)> table(std::optional<std::uint64_t> exp) {
        return [exp](std::string_view) { return exp; };
    }
};

TEST(DialerHandshakeCheck, AcceptsTheLowerKeyInTheTable) {
    AcceptorCase c;
    auto e = link::build_peer_handshake(c.low, c.high.public_key_hex(), c.challenge, c.nonce, now).value();
    // The lower key signs towards the higher with an advert expiring one second after now, and the
    // check returns the nonce carried in the event.
    EXPECT_EQ(check_dialer_handshake(e, c.high.public_key_hex(), c.challenge, now, c.table(now + 1)).value(), c.nonce);
}

TEST(DialerHandshakeCheck, Refusals) {
    AcceptorCase c;
    std::string own = c.high.public_key_hex();
    auto good = link::build_peer_handshake(c.low, own, c.challenge, c.nonce, now).value();
    // The higher key tried to dial the lower one.
    auto wrong_way = link::build_peer_handshake(c.high, c.low.public_key_hex(), c.challenge, c.nonce, now).value();
    // The higher key signs towards the lower, so the role rule refuses the event even though its
    // advert is still valid.
    EXPECT_FALSE(check_dialer_handshake(wrong_way, c.low.public_key_hex(), c.challenge, now, c.table(now + 60)));
    // Absent from the table, or its advert expired (expiration == now counts as expired).
    EXPECT_FALSE(check_dialer_handshake(good, own, c.challenge, now, c.table(std::nullopt)));
    EXPECT_FALSE(check_dialer_handshake(good, own, c.challenge, now, c.table(now)));
    // Another challenge.
    EXPECT_FALSE(check_dialer_handshake(good, own, bytes32_of(8), now, c.table(now + 60)));
    // A repeated or malformed nonce tag.
    for (auto tags : {link::Tags{{"p", own},
                                 {"challenge", hex_encode(c.challenge)},
                                 {"nonce", hex_encode(c.nonce)},
                                 {"nonce", hex_encode(c.nonce)},
                                 {"expiration", std::to_string(now + 30)}},
                      link::Tags{{"p", own},
                                 {"challenge", hex_encode(c.challenge)},
                                 {"nonce", "XYZ"},
                                 {"expiration", std::to_string(now + 30)}}}) {
        // The events are hand-built with content "vemo-peer-v1": one carries the nonce tag twice
        // and one carries a non-hex nonce, and both are refused.
        auto e = link::sign_event(c.low, link::kind_peer_handshake, tags, "vemo-peer-v1", now).value();
        EXPECT_FALSE(check_dialer_handshake(e, own, c.challenge, now, c.table(now + 60)));
    }
    // Expired handshake event.
    EXPECT_FALSE(check_dialer_handshake(good, own, c.challenge, now + 31, c.table(now + 60)));
}

}  // namespace
}  // namespace vemo::mesh
