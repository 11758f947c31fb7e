#pragma once
// Which resolved addresses a relay connection may use without a proxy. Pure.
#include <array>
#include <cstdint>

#include "common/address.hpp"

namespace vemo::control {

// Public IPv6: inside 2000::/3 and outside 2002::/16, 3fff::/16, 2001::/23 and 2001:db8::/32.
bool is_public_ipv6(const std::array<std::uint8_t, 16>& a);

// A candidate address of a relay: allowed when it is public, or always in local-test mode.
bool relay_address_allowed(bool v6, const std::array<std::uint8_t, 16>& a, bool local_test);
inline bool relay_address_allowed(const IpAddress& ip, bool local_test) {
    return relay_address_allowed(ip.is_v6(), ip.bytes, local_test);
}

}  // namespace vemo::control
