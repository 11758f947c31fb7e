#pragma once
// The stateless NONCE: 38 characters of URL-safe base64 (no padding) of 28 bytes:
//   8  issue time, big-endian UNIX seconds
//   20 HMAC-SHA1(nonce key, issue time || client IP (4 or 16 bytes) || realm)
// Valid for the same client IP and realm while its time is not in the future and at most
// 600 s old. The key is drawn per server, so a new server refuses an old server's nonces.
#include <array>
#include <cstdint>
#include <string>

#include "common/address.hpp"
#include "common/bytes.hpp"

namespace vemo::relay {

using NonceKey = std::array<std::uint8_t, 32>;

inline constexpr std::uint64_t nonce_lifetime_seconds = 600;
inline constexpr std::size_t nonce_text_size = 38;

std::string make_nonce(std::uint64_t issued_unix, const IpAddress& client, std::string_view realm, const NonceKey& key);

bool check_nonce(ByteView nonce, const IpAddress& client, std::string_view realm, const NonceKey& key,
                 std::uint64_t now_unix);

}  // namespace vemo::relay
