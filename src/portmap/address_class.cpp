/*
 * Classifies an IPv4 address by testing it against fixed prefix tables in order, and the first
 * group with a match decides.
 */
#include "portmap/address_class.hpp"

namespace vemo::portmap {

namespace {

bool in_prefix(Ipv4Octets a, Ipv4Octets net, int bits) {
    std::uint32_t x = (std::uint32_t{a[0]} << 24) | (a[1] << 16) | (a[2] << 8) | a[3];
    std::uint32_t n = (std::uint32_t{net[0]} << 24) | (net[1] << 16) | (net[2] << 8) | net[3];
    std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (x & mask) == (n & mask);
}

struct Prefix {
    Ipv4Octets net;
    int bits;
};

constexpr Prefix private_prefixes[] = {{{10, 0, 0, 0}, 8}, {{172, 16, 0, 0}, 12}, {{192, 168, 0, 0}, 16}};
constexpr Prefix unusable_prefixes[] = {
    {{0, 0, 0, 0}, 8},     {{127, 0, 0, 0}, 8},     {{169, 254, 0, 0}, 16}, {{192, 0, 0, 0}, 24}, {{192, 0, 2, 0}, 24},
    {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 4},  {{240, 0, 0, 0}, 4},
};

}  // namespace

AddressClass classify_external_address(Ipv4Octets address) {
    if (in_prefix(address, {100, 64, 0, 0}, 10)) return AddressClass::Shared;
    for (const auto& p : private_prefixes)
        if (in_prefix(address, p.net, p.bits)) return AddressClass::Private;
    for (const auto& p : unusable_prefixes)
        if (in_prefix(address, p.net, p.bits)) return AddressClass::Unusable;
    return AddressClass::Public;
}

}  // namespace vemo::portmap
