#pragma once
// Hashes, MACs, HKDF and ChaCha20 over OpenSSL's EVP interface, and CRC-32 from zlib.
// These never fail on any input; an internal OpenSSL failure (out of memory) throws
// std::runtime_error, which is not a data-path outcome.
#include <array>

#include "common/bytes.hpp"

namespace vemo {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha1Digest sha1(ByteView data);
Sha256Digest sha256(ByteView data);
Md5Digest md5(ByteView data);

Sha1Digest hmac_sha1(ByteView key, ByteView data);
// HMAC-SHA1 over the concatenation of the parts, without copying them together.
Sha1Digest hmac_sha1(ByteView key, std::initializer_list<ByteView> parts);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
// HMAC over the concatenation of the parts, without copying them together.
Sha256Digest hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

// RFC 5869 with SHA-256. Expand takes at most 255 * 32 bytes of output.
Sha256Digest hkdf_extract_sha256(ByteView salt, ByteView ikm);
Bytes hkdf_expand_sha256(ByteView prk, ByteView info, std::size_t length);
Bytes hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// RFC 8439 ChaCha20 (32-byte key, 12-byte nonce, 32-bit block counter). Encryption and
// decryption are the same operation.
Bytes chacha20(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& nonce,
               std::uint32_t counter, ByteView data);

std::uint32_t crc32(ByteView data);

}  // namespace vemo
