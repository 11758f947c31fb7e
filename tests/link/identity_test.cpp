/*
 * Tests identity derivation from a secret, the shared x coordinate between two identities, and the
 * x-only key and Schnorr helpers.
 */
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "helpers.hpp"

namespace vemo::link {
namespace {

using test_support::identity_of;

TEST(Identity, DerivationRules) {
    // A secret of 31 bytes is refused with Crypto, so at least 32 bytes are needed.
    EXPECT_EQ(derive_identity(as_bytes(std::string(31, 's'))).error(), LinkError::Crypto);
    auto a = derive_identity(as_bytes(std::string(32, 's')));
    ASSERT_TRUE(a);
    // Derivation is deterministic, and changing only the last byte of the secret changes the key.
    EXPECT_EQ(a->public_key_hex(), derive_identity(as_bytes(std::string(32, 's')))->public_key_hex());
    std::string other(32, 's');
    other[31] = 't';
    EXPECT_NE(a->public_key_hex(), derive_identity(as_bytes(other))->public_key_hex());
    // The secret key is HMAC-SHA256(secret, "vemo-link-identity-v1").
    auto k = hmac_sha256(as_bytes(std::string(32, 's')), as_bytes("vemo-link-identity-v1"));
    EXPECT_EQ(identity_from_secret_key(k)->public_key_hex(), a->public_key_hex());
    // A key longer than 64 bytes is replaced by its SHA-256, as HMAC prescribes.
    std::string long_secret(100, 'L');
    auto digest = sha256(as_bytes(long_secret));
    EXPECT_EQ(derive_identity(as_bytes(long_secret))->public_key_hex(), derive_identity(digest)->public_key_hex());
    EXPECT_EQ(identity_from_secret_key(Bytes32{}).error(), LinkError::Crypto);
    // public_key_hex emits lower-case hex only.
    EXPECT_TRUE(std::all_of(a->public_key_hex().begin(), a->public_key_hex().end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(Identity, SharedXIsSymmetric) {
    // Many pairs, so that both parities of y on each side are met.
    for (char x = 'a'; x < 'k'; ++x) {
        // This pairs 'a' with 'k', 'b' with 'l', and so on up to 'j' with 't'.
        auto a = identity_of(x), b = identity_of(static_cast<char>(x + 10));
        auto ab = shared_x(a, b.public_key_hex()), ba = shared_x(b, a.public_key_hex());
        ASSERT_TRUE(ab && ba);
        EXPECT_EQ(*ab, *ba);
    }
}

TEST(Identity, SharedXRefusals) {
    auto a = identity_of('a');
    std::string upper = identity_of('b').public_key_hex();
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    // Upper-case or short hex is an Encoding error. Well-formed hex that is not a curve point is a
    // Crypto error.
    EXPECT_EQ(shared_x(a, upper).error(), LinkError::Encoding);
    EXPECT_EQ(shared_x(a, "abc").error(), LinkError::Encoding);
    // x = 5 has no square root of x^3 + 7 on the curve.
    EXPECT_EQ(shared_x(a, std::string(63, '0') + "5").error(), LinkError::Crypto);
    EXPECT_EQ(shared_x(a, std::string(64, 'f')).error(), LinkError::Crypto);
}

TEST(Identity, XonlyHelpers) {
    auto a = identity_of('a');
    EXPECT_TRUE(is_valid_xonly_key(a.public_key()));
    EXPECT_FALSE(is_valid_xonly_key(test_support::bytes32_of(0xff)));
    auto sig = sign_digest(a, test_support::bytes32_of(1), test_support::bytes32_of(2)).value();
    EXPECT_TRUE(verify_schnorr(a.public_key(), test_support::bytes32_of(1), sig));
    // The same signature fails against a different digest.
    EXPECT_FALSE(verify_schnorr(a.public_key(), test_support::bytes32_of(3), sig));
}

}  // namespace
}  // namespace vemo::link
