/*
 * Converts bytes to and from lower-case hex, and compares byte strings in a time that does not
 * depend on where they differ.
 */
#include "common/hex.hpp"

namespace vemo {
namespace {
// Gives the value of one lower-case digit, or -1. Every reader here goes through this, so each one
// refuses upper-case digits.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
}  // namespace

std::string hex_encode(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits pick the first digit: byte 0xa5 gives a5.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

namespace detail {
// Checks that the text is exactly 2n characters before writing. On a bad digit it returns false
// and leaves out partly written.
bool hex_decode_into(std::string_view text, std::uint8_t* out, std::size_t n) {
    if (text.size() != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}
}  // namespace detail

std::optional<Bytes> hex_decode(std::string_view text) {
    // Odd lengths are refused before sizing, since size / 2 would silently drop the last
    // character.
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    if (!detail::hex_decode_into(text, out.data(), out.size())) return std::nullopt;
    return out;
}

bool is_lower_hex(std::string_view text) {
    for (char c : text)
        if (nibble(c) < 0) return false;
    return true;
}

// ORs together the XOR of every pair, so the loop always runs the whole length and the time
// depends only on the length.
bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size()) return false;
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
    return diff == 0;
}

}  // namespace vemo
