#pragma once
// Base64 in the two alphabets the node speaks: the standard one with '=' padding, and the
// URL-safe one without padding. Decoding is strict: the other alphabet, white space, wrong
// or missing padding and non-zero stray bits in the last character are all refused, so every
// byte string has exactly one accepted text.
#include <optional>

#include "common/bytes.hpp"

namespace vemo {

enum class Base64 { Standard, UrlSafe };

std::string base64_encode(ByteView bytes, Base64 alphabet);
std::optional<Bytes> base64_decode(std::string_view text, Base64 alphabet);

}  // namespace vemo
