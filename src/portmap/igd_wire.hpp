#pragma once
// The UPnP IGD texts, pure: which WAN connection service a device description offers and where
// its control URL points, the SOAP envelope of an action and the reading of its answer, and the
// out-arguments of each action. The network side is in igd.cpp.
//
//   WanService   short name (record word)   service type
//   0            WANIPConnection:2          urn:schemas-upnp-org:service:WANIPConnection:2
//   1            WANIPConnection:1          urn:schemas-upnp-org:service:WANIPConnection:1
//   2            WANPPPConnection:1         urn:schemas-upnp-org:service:WANPPPConnection:1
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/address.hpp"
#include "common/result.hpp"
#include "portmap/http_response.hpp"

namespace vemo::portmap {

// In order of preference: a smaller value is better.
enum class WanService : std::uint8_t {
    WanIpConnection2 = 0,
    WanIpConnection1 = 1,
    WanPppConnection1 = 2,
};

std::string_view wan_service_name(WanService service);
std::string_view wan_service_type(WanService service);
// Exact, case-sensitive short name.
std::optional<WanService> wan_service_from_name(std::string_view name);

// The text that goes with a UPnP error code in a refusal ("unknown error" for codes not listed).
std::string_view upnp_error_text(std::uint16_t code);

// What a gateway's answer to GetSpecificPortMappingEntry says.
struct UpnpEntry {
    std::string description;
    std::uint32_t lease_duration = 0;  // seconds; 0 = permanent
    Ipv4Octets internal_client{};
    std::uint16_t internal_port = 0;
    bool enabled = false;
};

struct DeviceService {
    HttpUrl control;
    WanService service = WanService::WanIpConnection1;
};

// The chosen WAN connection service of a description fetched from `location`, or a fixed
// detail text ("no WAN connection service" when the device offers none).
Result<DeviceService, std::string_view> read_device_description(std::string_view text, const HttpUrl& location);

// A control URL as a description writes it, resolved against the base URL.
Result<HttpUrl, std::string_view> resolve_control_url(std::string_view text, const HttpUrl& base);

using SoapArguments = std::vector<std::pair<std::string, std::string>>;

// The POST body of an action; argument values are written with XML entity references.
std::string soap_envelope(std::string_view action, WanService service, const SoapArguments& arguments);

// The two extra header lines of a SOAP POST: Content-Type and SOAPAction.
std::vector<std::pair<std::string, std::string>> soap_headers(std::string_view action, WanService service);

// Inclusive limit on a SOAP answer's body.
inline constexpr std::size_t max_soap_body = 16384;
// Inclusive limit on a device description's body.
inline constexpr std::size_t max_description_body = 65536;

// A SOAP answer that is no success: the gateway's UPnP error code, or a fixed detail text of
// an invalid reply.
struct SoapFailure {
    std::optional<std::uint16_t> code;
    std::string_view detail;
};

// The out-arguments of an answer with that HTTP status and body.
Result<SoapArguments, SoapFailure> read_soap_answer(std::string_view action, std::uint16_t status, ByteView body);

// The value of one out-argument, by exact name.
std::optional<std::string_view> soap_out_argument(const SoapArguments& arguments, std::string_view name);

// "UDP" or "TCP".
using ProtocolWord = std::string_view;

// The eight arguments of AddPortMapping and AddAnyPortMapping, in their order.
SoapArguments add_port_mapping_arguments(ProtocolWord protocol, std::uint16_t external_port, Ipv4Octets internal_client,
                                         std::uint16_t internal_port, std::string_view description,
                                         std::uint32_t lease_seconds);
// NewRemoteHost (empty), NewExternalPort, NewProtocol: the key of GetSpecificPortMappingEntry
// and DeletePortMapping.
SoapArguments port_mapping_key(ProtocolWord protocol, std::uint16_t external_port);

// Out-argument readers; their errors are invalid-reply detail texts.
Result<Ipv4Octets, std::string_view> read_external_ip_address(const SoapArguments& out);
Result<std::uint16_t, std::string_view> read_reserved_port(const SoapArguments& out);
Result<UpnpEntry, std::string_view> read_port_mapping_entry(const SoapArguments& out);

}  // namespace vemo::portmap
