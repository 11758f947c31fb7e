#pragma once
// Small text readers shared by the settings, the HTTP heads, TURN user names and event tags.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vemo {

// One or more decimal digits and nothing else; nullopt when the value does not fit in 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text);
// The same with one optional leading "+", as unsigned numbers are written in the wire texts.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);

// The pieces between separators; an empty text is one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII letters folded to lower case; every other byte (UTF-8 included) as it is.
constexpr char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_lower_ascii(std::string_view text);
void lower_ascii_in_place(std::string& text);

// Equal when ASCII letters are folded to lower case; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace vemo
