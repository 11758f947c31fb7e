#pragma once
// How usable an external address that a gateway reports is for reaching this computer.
#include <cstdint>

#include "common/address.hpp"

namespace vemo::portmap {

enum class AddressClass : std::uint8_t { Public = 0, Shared = 1, Private = 2, Unusable = 3 };

// Shared for 100.64/10 (carrier-grade NAT); Private for 10/8, 172.16/12, 192.168/16; Unusable
// for 0/8, 127/8, 169.254/16, 192.0.0/24, the documentation and benchmark ranges, 224/4 and
// 240/4; Public otherwise.
AddressClass classify_external_address(Ipv4Octets address);

}  // namespace vemo::portmap
