#pragma once
// The ways of asking a gateway for a mapping and the two protocols a mapping forwards, with the
// words a person reads for them.
#include <cstdint>
#include <string_view>

namespace vemo::portmap {

// In the order they are tried by default. The numbers are fixed.
enum class PortMapMethod : std::uint8_t { Pcp = 0, NatPmp = 1, Upnp = 2 };
enum class PortMapProtocol : std::uint8_t { Udp = 0, Tcp = 1 };

// "PCP", "NAT-PMP", "UPnP IGD".
std::string_view method_display_name(PortMapMethod method);
// "pcp", "natpmp", "upnp": the word of the mapping record's lines and of supervised mode's
// "portmap" lines.
std::string_view method_word(PortMapMethod method);
// "UDP", "TCP".
std::string_view protocol_display_name(PortMapProtocol protocol);

}  // namespace vemo::portmap
