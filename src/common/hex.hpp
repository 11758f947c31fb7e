#pragma once
// Lower-case hex. Readers refuse upper-case digits: every hex text the node reads is lower case.
#include <array>
#include <optional>

#include "common/bytes.hpp"

namespace vemo {

std::string hex_encode(ByteView bytes);

// Any even length; nullopt on an odd length or a character outside [0-9a-f].
std::optional<Bytes> hex_decode(std::string_view text);

// Exactly N bytes (2N characters), else nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_decode_fixed(std::string_view text);

bool is_lower_hex(std::string_view text);

}  // namespace vemo

#include "common/hex_impl.hpp"
