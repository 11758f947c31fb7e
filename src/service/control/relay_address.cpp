/*
 * Decides whether a resolved relay address may be used: local-test mode allows any address, IPv6
 * must pass the prefix checks of is_public_ipv6, and IPv4 is judged by is_public_ipv4.
 */
#include "service/control/relay_address.hpp"

#include "common/address.hpp"

namespace vemo::control {

bool is_public_ipv6(const std::array<std::uint8_t, 16>& a) {
    if ((a[0] & 0xe0) != 0x20) return false;                                         // 2000::/3
    if (a[0] == 0x20 && a[1] == 0x02) return false;                                  // 2002::/16
    if (a[0] == 0x3f && a[1] == 0xff) return false;                                  // 3fff::/16
    if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // 2001:db8::/32
    // Masking the third byte matches both 0x00 and 0x01, which covers the whole /23.
    if (a[0] == 0x20 && a[1] == 0x01 && (a[2] & 0xfe) == 0x00) return false;         // 2001::/23
    return true;
}

bool relay_address_allowed(bool v6, const std::array<std::uint8_t, 16>& a, bool local_test) {
    if (local_test) return true;
    if (v6) return is_public_ipv6(a);
    // For IPv4, only the first four bytes of the array are read.
    return is_public_ipv4(Ipv4Octets{a[0], a[1], a[2], a[3]});
}

}  // namespace vemo::control
