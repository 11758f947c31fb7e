/*
 * Implements NIP-44 version 2: the conversation key is HKDF-extract over the ECDH x coordinate,
 * per-message keys are expanded from it and a 32-byte nonce, and each message is length-prefixed,
 * padded, encrypted with ChaCha20 and authenticated with HMAC-SHA256 over nonce and ciphertext.
 * Intermediate key material and padded plaintext are wiped after use.
 */
#include "link/nip44.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/crypto.hpp"
#include "link/identity.hpp"

namespace vemo::link {
namespace {

// Key material and plaintext do not outlive their use; a plain fill before a free may be
// dropped by the optimiser, OPENSSL_cleanse is not.
template <class Buffer>
void wipe(Buffer& buffer) {
    OPENSSL_cleanse(buffer.data(), buffer.size());
}
void wipe(Nip44MessageKeys& keys) {
    wipe(keys.chacha_key);
    wipe(keys.chacha_nonce);
    wipe(keys.hmac_key);
}

}  // namespace

Bytes32 conversation_key_from_shared_x(const Bytes32& shared) {
    static constexpr std::string_view salt = "nip44-v2";
    return hkdf_extract_sha256(as_bytes(salt), shared);
}

LinkResult<Bytes32> conversation_key(const NodeIdentity& identity, std::string_view peer_key_hex) {
    auto shared = shared_x(identity, peer_key_hex);
    if (!shared) return shared.error();
    Bytes32 key = conversation_key_from_shared_x(*shared);
    wipe(*shared);
    return key;
}

Nip44MessageKeys nip44_message_keys(const Bytes32& conversation_key, const Bytes32& nonce) {
    // The 76 bytes are split into a 32-byte ChaCha20 key, a 12-byte nonce and a 32-byte HMAC key,
    // in that order.
    Bytes okm = hkdf_expand_sha256(conversation_key, nonce, 76);
    Nip44MessageKeys keys{};
    std::copy(okm.begin(), okm.begin() + 32, keys.chacha_key.begin());
    std::copy(okm.begin() + 32, okm.begin() + 44, keys.chacha_nonce.begin());
    std::copy(okm.begin() + 44, okm.begin() + 76, keys.hmac_key.begin());
    wipe(okm);
    return keys;
}

// Lengths up to 32 pad to 32; above that, the chunk is 32 while the next power of two is at most
// 256 and one eighth of it otherwise. For 200 the power is 256 and the result 224; for 300 the
// power is 512, the chunk 64 and the result 320.
std::size_t nip44_padded_length(std::size_t length) {
    if (length <= 32) return 32;
    std::size_t power = 1;
    while (power < length) power <<= 1;
    std::size_t chunk = power <= 256 ? 32 : power / 8;
    return (length + chunk - 1) / chunk * chunk;
}

LinkResult<Bytes> nip44_encrypt(ByteView plaintext, const Bytes32& conversation_key, const Bytes32& nonce) {
    const std::size_t n = plaintext.size();
    // An empty plaintext is refused with TooLarge as well.
    if (n == 0 || n > nip44_max_plaintext) return LinkError::TooLarge;
    Bytes padded(2 + nip44_padded_length(n), 0);
    // The two-byte big-endian length comes first so that decryption can cut off the zero padding
    // after the message.
    padded[0] = static_cast<std::uint8_t>(n >> 8);
    padded[1] = static_cast<std::uint8_t>(n);
    std::copy(plaintext.begin(), plaintext.end(), padded.begin() + 2);
    auto keys = nip44_message_keys(conversation_key, nonce);
    Bytes ciphertext = chacha20(keys.chacha_key, keys.chacha_nonce, 0, padded);
    wipe(padded);
    auto mac = hmac_sha256(keys.hmac_key, {ByteView(nonce), ByteView(ciphertext)});
    wipe(keys);
    Bytes payload;
    payload.reserve(1 + 32 + ciphertext.size() + 32);
    // Payload layout: version byte 0x02, nonce, ciphertext, MAC, which is 65 bytes more than the
    // padded buffer.
    payload.push_back(0x02);
    payload.insert(payload.end(), nonce.begin(), nonce.end());
    payload.insert(payload.end(), ciphertext.begin(), ciphertext.end());
    payload.insert(payload.end(), mac.begin(), mac.end());
    return payload;
}

LinkResult<Bytes> nip44_decrypt(ByteView payload, const Bytes32& conversation_key) {
    if (payload.size() > nip44_max_payload) return LinkError::TooLarge;
    if (payload.size() < nip44_min_payload || payload[0] != 0x02) return LinkError::Encoding;
    Bytes32 nonce{};
    std::copy(payload.begin() + 1, payload.begin() + 33, nonce.begin());
    // The ciphertext is everything between the 33-byte head and the 32-byte MAC.
    ByteView ciphertext = payload.subspan(33, payload.size() - 65);
    ByteView received_mac = payload.subspan(payload.size() - 32);
    auto keys = nip44_message_keys(conversation_key, nonce);
    auto mac = hmac_sha256(keys.hmac_key, {ByteView(nonce), ciphertext});
    // The MAC is compared in constant time before anything is decrypted; on a mismatch the keys
    // are still wiped and Authenticity is returned.
    if (!constant_time_equal(mac, received_mac)) {
        wipe(keys);
        return LinkError::Authenticity;
    }
    Bytes padded = chacha20(keys.chacha_key, keys.chacha_nonce, 0, ciphertext);
    wipe(keys);
    const std::size_t n = std::size_t{padded[0]} << 8 | padded[1];
    LinkResult<Bytes> result = LinkError::TooLarge;  // a length of 0 or above the limit
    if (n != 0 && n <= nip44_max_plaintext) {
        // The payload must be exactly as long as encryption would make it for n, 67 bytes beyond
        // the padded length, so extra or missing padding is refused with Encoding.
        if (payload.size() != nip44_padded_length(n) + 67 || padded.size() < 2 + n)
            result = LinkError::Encoding;
        else
            result = Bytes(padded.begin() + 2, padded.begin() + 2 + static_cast<std::ptrdiff_t>(n));
    }
    wipe(padded);
    return result;
}

}  // namespace vemo::link
