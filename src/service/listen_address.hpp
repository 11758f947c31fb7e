#pragma once
#include <array>
#include <cstdint>

#include "common/address.hpp"

namespace vemo {

// Where a service listens for TCP connections, in the fields the listener reads; endpoint()
// gives it as the house's socket address.
struct ListenAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
    std::uint16_t port = 0;

    static ListenAddress from(const SocketAddress& a) { return {a.ip.is_v6(), a.ip.bytes, a.port}; }
    SocketAddress endpoint() const {
        return {v6 ? IpAddress::v6(address) : IpAddress::v4({address[0], address[1], address[2], address[3]}), port};
    }
};

}  // namespace vemo
