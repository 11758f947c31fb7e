#pragma once
// The TURN REST credential: the owner API issues it and the relay checks it, with the same
// secret and these same functions.
//   user name = decimal expiry in UNIX seconds, ":", a name (at most 256 bytes in all)
//   password  = standard padded base64 of HMAC-SHA1(secret, user name)
//   key       = MD5(user name ":" realm ":" password), the MESSAGE-INTEGRITY key
#include <optional>

#include "common/crypto.hpp"

namespace vemo {

inline constexpr std::size_t max_turn_username = 256;

// The expiry of a well-formed user name: at most 256 bytes, a non-empty expiry part of
// decimal digits (one leading "+" tolerated) that fits in 64 bits, and at least one byte
// after the first ":". nullopt for anything else.
std::optional<std::uint64_t> username_expiry(std::string_view username);

std::string turn_password(ByteView secret, std::string_view username);

Md5Digest long_term_key(std::string_view username, std::string_view realm, std::string_view password);

}  // namespace vemo
