/*
 * Encodes and strictly decodes Base64 in the standard and URL-safe alphabets. Encoding indexes one
 * of two 64-character tables, and decoding maps each character back through value_of. The decoder
 * checks length and padding first, then gathers six bits per character and emits a byte whenever
 * eight are held.
 */
#include "common/base64.hpp"

namespace vemo {
namespace {
constexpr char standard_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char url_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the character's position in the chosen table, or -1 for padding, white space and the two
// characters that belong only to the other alphabet, so a text mixing both alphabets is refused.
int value_of(char c, Base64 alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Base64::Standard) {
        if (c == '+') return 62;
        if (c == '/') return 63;
    } else {
        if (c == '-') return 62;
        if (c == '_') return 63;
    }
    return -1;
}
}  // namespace

std::string base64_encode(ByteView in, Base64 alphabet) {
    const char* chars = alphabet == Base64::Standard ? standard_chars : url_chars;
    std::string out;
    // Exact for the padded standard form; the unpadded URL-safe form may come out one or two
    // characters shorter.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        out += chars[v >> 6 & 63];
        out += chars[v & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 1) {
        std::uint32_t v = in[i] << 16;
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        if (alphabet == Base64::Standard) out += "==";
    } else if (rest == 2) {
        // Example: "Ma" packs to 0x4D6100, whose top three 6-bit groups are 19, 22 and 4, giving
        // "TWE" and then one '='.
        std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        out += chars[v >> 6 & 63];
        if (alphabet == Base64::Standard) out += '=';
    }
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text, Base64 alphabet) {
    std::size_t pad = 0;
    if (alphabet == Base64::Standard) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
    } else if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::size_t tail = text.size() % 4;  // 0, 2 or 3 characters in the last group
    if (alphabet == Base64::Standard && tail != 0 && tail + pad != 4) return std::nullopt;

    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c, alphabet);
        if (v < 0) return std::nullopt;
        // acc never holds more than 13 bits: under eight carried over plus six new.
        acc = acc << 6 | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // What is left are the low bits of the last character that fill no byte; they must be zero, so
    // "TWE=" decodes while "TWF=" is refused.
    if (acc != 0) return std::nullopt;  // stray bits in the last character
    return out;
}

}  // namespace vemo
