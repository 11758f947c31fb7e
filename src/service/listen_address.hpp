#pragma once
#include <array>
#include <cstdint>

namespace vemo {

// Where a service listens for TCP connections.
struct ListenAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
    std::uint16_t port = 0;
};

}  // namespace vemo
