#pragma once
// NIP-44 version 2 payloads, with the node's plaintext limit of 1 to 16384 bytes.
//   payload = 0x02 | nonce (32) | ChaCha20(padded plaintext) | HMAC-SHA256(nonce | ciphertext)
//   padded plaintext = u16 big-endian length | plaintext | zeros up to the padded length
// Pure byte functions; the caller supplies the key and a fresh nonce, and does the base64.
#include <array>

#include "link/event.hpp"

namespace vemo::link {

inline constexpr std::size_t nip44_max_plaintext = 16384;
inline constexpr std::size_t nip44_min_payload = 99;
inline constexpr std::size_t nip44_max_payload = 16451;
inline constexpr std::size_t nip44_min_text = 132;    // base64 of the smallest payload
inline constexpr std::size_t nip44_max_text = 21936;  // base64 of the largest payload

class NodeIdentity;

// HKDF-SHA256 extract with the salt "nip44-v2" over shared_x (identity, peer key).
LinkResult<Bytes32> conversation_key(const NodeIdentity& identity, std::string_view peer_key_hex);
// The same from a shared x coordinate (for known-answer tests and callers with their own keys).
Bytes32 conversation_key_from_shared_x(const Bytes32& shared);

struct Nip44MessageKeys {
    std::array<std::uint8_t, 32> chacha_key;
    std::array<std::uint8_t, 12> chacha_nonce;
    std::array<std::uint8_t, 32> hmac_key;
};
Nip44MessageKeys nip44_message_keys(const Bytes32& conversation_key, const Bytes32& nonce);

// Padded length of a plaintext of `length` bytes (length >= 1).
std::size_t nip44_padded_length(std::size_t length);

LinkResult<Bytes> nip44_encrypt(ByteView plaintext, const Bytes32& conversation_key, const Bytes32& nonce);
// Checks length and version, then the MAC in constant time, and only then decrypts.
LinkResult<Bytes> nip44_decrypt(ByteView payload, const Bytes32& conversation_key);

}  // namespace vemo::link
