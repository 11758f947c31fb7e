#pragma once
// Small text readers shared by the settings, the HTTP heads, TURN user names and event tags.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vemo {

// One or more decimal digits and nothing else; nullopt when the value does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
// The same with one optional leading "+", as unsigned numbers are written in the wire texts.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);

// The pieces between separators; an empty text is one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// Equal when ASCII letters are folded to lower case; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace vemo
