// Published vectors: RFC 4231 and RFC 2202 (HMAC), RFC 5869 (HKDF), RFC 8439 (ChaCha20),
// FIPS 180 / RFC 1321 "abc" digests, and the CRC-32 check value.
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/hex.hpp"

namespace vemo {
namespace {

// Accepts any container with data() and size(), such as the fixed digest arrays and Bytes, and
// returns its hex text.
template <class A>
std::string hex(const A& a) {
    return hex_encode(ByteView(a.data(), a.size()));
}
// Dereferences the decode result without checking it, so it is only for literal test vectors known
// to be valid hex.
Bytes unhex(std::string_view s) { return *hex_decode(s); }

TEST(Crypto, Digests) {
    EXPECT_EQ(hex(md5(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex(sha1(as_bytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The empty-input row checks that a zero-length view hashes as an empty message.
    EXPECT_EQ(hex(sha256(ByteView{})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Hmac) {
    EXPECT_EQ(hex(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hex(hmac_sha1(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
              "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    // Parts give the same MAC as their concatenation.
    EXPECT_EQ(hmac_sha256(as_bytes("Jefe"), {as_bytes("what do ya "), as_bytes(""), as_bytes("want for nothing?")}),
              hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?")));
}

TEST(Crypto, Hkdf) {
    Bytes ikm(22, 0x0b);
    Bytes salt = unhex("000102030405060708090a0b0c");
    Bytes info = unhex("f0f1f2f3f4f5f6f7f8f9");
    // Extract and expand are run separately here, then the one-call hkdf_sha256 is checked below
    // against a vector with empty salt and info, asking for 42 output bytes.
    auto prk = hkdf_extract_sha256(salt, ikm);
    EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(hex(hkdf_expand_sha256(prk, info, 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    // Test case 3: empty salt and info.
    EXPECT_EQ(hex(hkdf_extract_sha256({}, ikm)), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
    EXPECT_EQ(hex(hkdf_sha256({}, ikm, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(Crypto, ChaCha20Rfc8439) {
    std::array<std::uint8_t, 32> key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 12> nonce{0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
    std::string text =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen would be it.";
    // The block counter starts at 1, as the vector requires. Running the same key, nonce and
    // counter over the ciphertext must restore the text, because the keystream is XORed in both
    // directions.
    auto out = chacha20(key, nonce, 1, as_bytes(text));
    EXPECT_EQ(hex_encode(out),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
              "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
    EXPECT_EQ(as_text(chacha20(key, nonce, 1, out)), text);
}

TEST(Crypto, Crc32) {
    EXPECT_EQ(crc32(as_bytes("123456789")), 0xcbf43926u);
    // Empty input gives 0, because the initial and final inversions cancel when no bytes are
    // processed.
    EXPECT_EQ(crc32({}), 0u);
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
    // Inputs of different length compare unequal rather than being compared over the shorter
    // length.
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("ab")));
}

}  // namespace
}  // namespace vemo
