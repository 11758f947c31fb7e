/*
 * Maps each method and protocol to its fixed display name or lowercase word; any protocol other
 * than Tcp reads as UDP.
 */
#include "portmap/method.hpp"

namespace vemo::portmap {

std::string_view method_display_name(PortMapMethod method) {
    switch (method) {
        case PortMapMethod::Pcp: return "PCP";
        case PortMapMethod::NatPmp: return "NAT-PMP";
        case PortMapMethod::Upnp: return "UPnP IGD";
    }
    // Reached only for a value outside the three enumerators, such as one made by a cast; it falls
    // back to the PCP name.
    return "PCP";
}

std::string_view method_word(PortMapMethod method) {
    switch (method) {
        case PortMapMethod::Pcp: return "pcp";
        case PortMapMethod::NatPmp: return "natpmp";
        case PortMapMethod::Upnp: return "upnp";
    }
    return "pcp";
}

std::string_view protocol_display_name(PortMapProtocol protocol) {
    return protocol == PortMapProtocol::Tcp ? "TCP" : "UDP";
}

}  // namespace vemo::portmap
