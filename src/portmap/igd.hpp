#pragma once
// The UPnP IGD client's network side: SSDP discovery of the gateway's device, the description
// fetch, SOAP calls to its WAN connection service and the actions the mapper uses. Only the
// gateway's own address is trusted: search answers from elsewhere are dropped, and a location
// or control URL on another host is refused. Every call blocks, bounded by the mapper's
// request time-out; the texts are in igd_wire.hpp.
#include <cstdint>
#include <string_view>

#include "common/address.hpp"
#include "common/result.hpp"
#include "portmap/igd_types.hpp"
#include "portmap/igd_wire.hpp"
#include "portmap/lease.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

class Mapper;

// The longest lease asked of a UPnP IGD gateway: one week.
inline constexpr std::uint32_t max_upnp_lease_seconds = 604800;

// "UDP" or "TCP".
ProtocolWord upnp_protocol_word(PortMapProtocol protocol);

// Searches for the gateway's Internet Gateway Device and reads its description; the service on
// the gateway's address, or the last failure (NoAnswer when the gateway said nothing).
Result<IgdService, PortMapError> discover_igd(const Mapper& mapper);

// POSTs one action; the out-arguments, the gateway's UPnP error as Refused, or the failure.
Result<SoapArguments, PortMapError> soap_call(const IgdService& service, std::string_view action,
                                              const SoapArguments& arguments);

// GetExternalIPAddress.
Result<Ipv4Octets, PortMapError> get_external_ip_address(const IgdService& service);

// The mapping that AddPortMapping and AddAnyPortMapping ask for.
struct UpnpMapping {
    PortMapProtocol protocol = PortMapProtocol::Udp;
    std::uint16_t external_port = 0;
    Ipv4Octets internal_client{};
    std::uint16_t internal_port = 0;
    std::string_view description;
    std::uint32_t lease_seconds = 0;  // 0 = permanent
};

// AddPortMapping: the granted port is the requested one.
Result<std::uint16_t, PortMapError> add_port_mapping(const IgdService& service, const UpnpMapping& mapping);
// AddAnyPortMapping: the granted port is the gateway's NewReservedPort.
Result<std::uint16_t, PortMapError> add_any_port_mapping(const IgdService& service, const UpnpMapping& mapping);
// AddAnyPortMapping on a WANIPConnection:2 service, AddPortMapping otherwise; never both.
Result<std::uint16_t, PortMapError> upnp_add_mapping(const IgdService& service, const UpnpMapping& mapping);

Result<UpnpEntry, PortMapError> get_specific_port_mapping_entry(const IgdService& service, PortMapProtocol protocol,
                                                                std::uint16_t external_port);

// Removes our mapping: absent (714) counts as done; one that is not ours (another client, port
// or description) is left in place with NotThisRelays.
Result<void, PortMapError> delete_port_mapping(const IgdService& service, PortMapProtocol protocol,
                                               std::uint16_t external_port, const SocketAddress& expected_internal,
                                               std::string_view expected_description);

}  // namespace vemo::portmap
