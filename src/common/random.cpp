/*
 * Fills buffers from getentropy, turns 32 random bytes into a URL-safe token text, and checks
 * whether a text has a token's shape.
 */
#include "common/random.hpp"

#include <unistd.h>

#include <algorithm>

#include "common/base64.hpp"

namespace vemo {

bool os_random(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        std::size_t n = std::min<std::size_t>(out.size(), 256);  // getentropy's limit per call
        if (getentropy(out.data(), n) != 0) return false;
        out = out.subspan(n);
    }
    return true;
}

std::optional<std::string> random_token(const RandomSource& random) {
    // 32 bytes are 256 bits; at 6 bits per character that rounds up to 43 characters with no
    // padding.
    std::array<std::uint8_t, 32> raw{};
    if (!random(raw)) return std::nullopt;
    return base64_encode(raw, Base64::UrlSafe);
}

bool is_token_text(std::string_view text) {
    // Checks the shape only, so any 43 characters from the alphabet pass, whoever made them.
    return text.size() == 43 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

}  // namespace vemo
