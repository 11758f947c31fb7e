/*
 * Tests NIP-44 padding, payload size limits and the checks on decryption. A payload is laid out as
 * a version byte 2, a 32-byte nonce, a ciphertext of a two-byte length plus the padded plaintext,
 * and a 32-byte MAC over the nonce and ciphertext. forge builds that layout by hand, so the length
 * checks that run after the MAC can be reached.
 */
#include <gtest/gtest.h>
#include "common/crypto.hpp"

#include "helpers.hpp"
#include "link/nip44.hpp"

namespace vemo::link {
namespace {

using test_support::bytes32_of;
using test_support::identity_of;

TEST(Nip44, PaddedLengthsAndPayloadSizes) {
    // The minimum is 32, and larger lengths round up in steps. For example, 257 rounds up to 320,
    // which is 5 × 64.
    const std::pair<std::size_t, std::size_t> pads[] = {{1, 32}, {32, 32}, {33, 64}, {257, 320}, {16384, 16384}};
    for (auto [n, padded] : pads) EXPECT_EQ(nip44_padded_length(n), padded) << n;
    // Size is 1 + 32 + (2 + padded) + 32. For example, 1 byte gives 1 + 32 + 34 + 32 = 99, and
    // 16384 gives 16451.
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 99}, {33, 131}, {16384, 16451}};
    for (auto [n, size] : sizes)
        EXPECT_EQ(nip44_encrypt(Bytes(n, 'x'), bytes32_of(1), bytes32_of(2))->size(), size) << n;
    // Empty plaintext and anything over 16384 bytes are refused.
    EXPECT_EQ(nip44_encrypt(Bytes{}, bytes32_of(1), bytes32_of(2)).error(), LinkError::TooLarge);
    EXPECT_EQ(nip44_encrypt(Bytes(16385, 'x'), bytes32_of(1), bytes32_of(2)).error(), LinkError::TooLarge);
}

TEST(Nip44, DecryptRefusals) {
    const Bytes32 key = bytes32_of(7);
    Bytes payload = nip44_encrypt(as_bytes("hello"), key, bytes32_of(9)).value();
    EXPECT_EQ(as_text(*nip44_decrypt(payload, key)), "hello");
    // 98 bytes is one below the smallest payload, 99.
    EXPECT_EQ(nip44_decrypt(Bytes(98, 2), key).error(), LinkError::Encoding);
    Bytes v1 = payload;
    v1[0] = 1;
    EXPECT_EQ(nip44_decrypt(v1, key).error(), LinkError::Encoding);
    Bytes big(16452, 2);
    // 16452 is one byte over the largest payload, 16451.
    EXPECT_EQ(nip44_decrypt(big, key).error(), LinkError::TooLarge);
    // Any changed byte of nonce, ciphertext or MAC fails the MAC.
    for (std::size_t i = 1; i < payload.size(); ++i) {
        Bytes bad = payload;
        bad[i] ^= 0x01;
        auto r = nip44_decrypt(bad, key);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error(), LinkError::Authenticity) << i;
    }
    EXPECT_EQ(nip44_decrypt(payload, bytes32_of(8)).error(), LinkError::Authenticity);
}

// A payload whose MAC is right but whose length field lies, made by hand.
Bytes forge(const Bytes32& key, const Bytes& padded) {
    const Bytes32 nonce = bytes32_of(3);
    auto keys = nip44_message_keys(key, nonce);
    // The plaintext is encrypted exactly as given, length field included, so the caller controls
    // the length.
    Bytes ct = chacha20(keys.chacha_key, keys.chacha_nonce, 0, padded);
    auto mac = hmac_sha256(keys.hmac_key, {ByteView(nonce), ByteView(ct)});
    Bytes out;
    out.reserve(1 + nonce.size() + ct.size() + mac.size());
    out.push_back(2);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), ct.begin(), ct.end());
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

TEST(Nip44, LengthFieldChecksAfterTheMac) {
    const Bytes32 key = bytes32_of(5);
    // Here the length is 0, and the refusal comes only after the MAC has passed.
    EXPECT_EQ(nip44_decrypt(forge(key, Bytes(34, 0)), key).error(), LinkError::TooLarge);  // length 0
    Bytes wrong(34, 0);
    // The length is big-endian, so this byte gives a length of 40.
    wrong[1] = 40;  // 40 bytes pad to 64, but the buffer holds 32
    EXPECT_EQ(nip44_decrypt(forge(key, wrong), key).error(), LinkError::Encoding);
    Bytes ok(34, 0);
    ok[1] = 3;
    EXPECT_EQ(nip44_decrypt(forge(key, ok), key)->size(), 3u);
}

// Both sides get the same key, so a payload from a decrypts with b's key.
TEST(Nip44, ConversationKeyFromEitherSide) {
    auto a = identity_of('a'), b = identity_of('b');
    auto ab = conversation_key(a, b.public_key_hex()).value();
    auto ba = conversation_key(b, a.public_key_hex()).value();
    EXPECT_EQ(ab, ba);
    auto payload = nip44_encrypt(as_bytes("from a"), ab, bytes32_of(4)).value();
    EXPECT_EQ(as_text(*nip44_decrypt(payload, ba)), "from a");
    EXPECT_EQ(conversation_key(a, "zz").error(), LinkError::Encoding);
}

}  // namespace
}  // namespace vemo::link
