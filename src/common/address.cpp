#include "common/address.hpp"

#include <cstring>

namespace vemo {

bool is_public_ipv4(Ipv4Octets a) {
    const std::uint32_t v = std::uint32_t{a[0]} << 24 | a[1] << 16 | a[2] << 8 | a[3];
    struct Block {
        std::uint32_t base;
        int prefix;
    };
    static constexpr Block refused[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
        {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    for (auto b : refused) {
        std::uint32_t mask = ~std::uint32_t{0} << (32 - b.prefix);
        if ((v & mask) == b.base) return false;
    }
    return true;
}

}  // namespace vemo

#include <arpa/inet.h>

namespace vemo {

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
    if (text.size() > 15) return std::nullopt;
    char buf[16] = {};
    text.copy(buf, text.size());
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    Ipv4Octets out;
    std::memcpy(out.data(), &a.s_addr, 4);
    return out;
}

std::string format_ipv4(Ipv4Octets a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

}  // namespace vemo
