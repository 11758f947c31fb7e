#pragma once
// Big-endian (network order) integers in byte buffers, for the wire codecs. The readers and
// writers take a pointer to at least as many bytes as the integer has: the codec checks the
// length first. The appenders grow a byte vector.
#include <cstdint>

#include "common/bytes.hpp"

namespace vemo {

constexpr std::uint16_t read_u16_be(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

constexpr std::uint32_t read_u32_be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::uint64_t read_u64_be(const std::uint8_t* p) {
    return (std::uint64_t{read_u32_be(p)} << 32) | read_u32_be(p + 4);
}

constexpr void write_u16_be(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

constexpr void write_u32_be(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

constexpr void write_u64_be(std::uint8_t* p, std::uint64_t v) {
    write_u32_be(p, static_cast<std::uint32_t>(v >> 32));
    write_u32_be(p + 4, static_cast<std::uint32_t>(v));
}

inline void append_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

inline void append_u16_be(Bytes& out, std::uint16_t v) {
    out.resize(out.size() + 2);
    write_u16_be(out.data() + out.size() - 2, v);
}

inline void append_u32_be(Bytes& out, std::uint32_t v) {
    out.resize(out.size() + 4);
    write_u32_be(out.data() + out.size() - 4, v);
}

inline void append_u64_be(Bytes& out, std::uint64_t v) {
    out.resize(out.size() + 8);
    write_u64_be(out.data() + out.size() - 8, v);
}

}  // namespace vemo
