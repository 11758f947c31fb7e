#pragma once
// Fixed keys and nonces for the fuzz targets that encrypt: a run then depends on its input alone.
#include <cstdint>

#include "link/event.hpp"

namespace vemo::fuzz {

// 32 bytes, every one `value`.
inline link::Bytes32 fill(std::uint8_t value) {
    link::Bytes32 b{};
    b.fill(value);
    return b;
}

}  // namespace vemo::fuzz
