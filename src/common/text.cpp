/*
 * Parses unsigned decimals and refuses overflow, splits text on one character, and folds ASCII
 * case for comparisons.
 */
#include "common/text.hpp"

namespace vemo {

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying that value * 10 + d stays within UINT64_MAX.
        // 18446744073709551615 is accepted; 18446744073709551616 is refused.
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
    // Only one plus is removed, so ++5 fails, and a lone + fails as an empty number.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    return parse_decimal(text);
}

// Adjacent separators give empty pieces, and a trailing separator gives an empty last piece: a,,b,
// gives a, empty, b, empty. The pieces are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    lower_ascii_in_place(out);
    return out;
}

void lower_ascii_in_place(std::string& text) {
    for (char& c : text) c = to_lower_ascii(c);
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
    return true;
}

}  // namespace vemo
