#pragma once
// Randomness from the operating system's entropy source. Code that must be tested with chosen
// draws takes a RandomSource; os_random is the real one.
#include <functional>
#include <optional>

#include "common/bytes.hpp"

namespace vemo {

// Fills the buffer; false when the entropy source fails.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

bool os_random(std::span<std::uint8_t> out);

// 32 random bytes as 43 characters of URL-safe base64 without padding: pairing ids, offer
// codes, grant salts and temporary file names.
std::optional<std::string> random_token(const RandomSource& random = os_random);

// Exactly 43 characters of the URL-safe base64 alphabet.
bool is_token_text(std::string_view text);

}  // namespace vemo
