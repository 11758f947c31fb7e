/*
 * Checks that bytes are well-formed UTF-8 by reading each lead byte's sequence length and
 * narrowing the range its second byte may take. The narrowed ranges refuse overlong forms,
 * surrogates (ED A0 80, U+D800, fails because A0 > 9F) and code points above U+10FFFF.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace vemo {

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        std::uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;  // no surrogates
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before p[1] or p[i] is read.
        if (end - p < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (int i = 2; i < len; ++i)
            if ((p[i] & 0xc0) != 0x80) return false;
        p += len;
    }
    return true;
}

}  // namespace vemo
