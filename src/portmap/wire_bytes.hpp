/*
 * Writes and reads 16- and 32-bit unsigned integers in big-endian order at a given position of a
 * byte buffer. The caller must make sure that the bytes touched exist.
 */
#pragma once
// Big-endian field access for the PCP and NAT-PMP codecs.
#include <cstdint>

#include "common/bytes.hpp"

namespace vemo::portmap::wire {

inline void put_u16(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}
inline void put_u32(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// The most significant byte comes first, so bytes 0x12 0x34 at `at` give 0x1234. `at + 1` must lie
// inside the view.
inline std::uint16_t get_u16(ByteView b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
inline std::uint32_t get_u32(ByteView b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

}  // namespace vemo::portmap::wire
