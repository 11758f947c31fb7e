/*
 * Template body of hex_decode_fixed, kept in a header so each N is instantiated where it is used.
 * The length check comes first, so a wrong length gives nullopt before anything is decoded.
 */
#pragma once
namespace vemo {
namespace detail {
bool hex_decode_into(std::string_view text, std::uint8_t* out, std::size_t n);
}
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_decode_fixed(std::string_view text) {
    std::array<std::uint8_t, N> out{};
    if (text.size() != 2 * N || !detail::hex_decode_into(text, out.data(), N)) return std::nullopt;
    return out;
}
}  // namespace vemo
