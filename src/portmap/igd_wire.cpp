/*
 * Converts between UPnP IGD texts and values without any network I/O. It picks the preferred WAN
 * connection service from a device description and resolves its control URL, builds the SOAP body
 * and headers of an action, and reads an answer into out-arguments or a failure. It also reads the
 * out-arguments of particular actions. A caller builds arguments, wraps them with soap_envelope
 * and soap_headers, then passes the reply's status and body to read_soap_answer and the result to
 * an out-argument reader. service_rows is shared by every lookup here and is indexed by the
 * WanService value.
 */
#include "portmap/igd_wire.hpp"

#include <array>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "portmap/xml.hpp"

namespace vemo::portmap {

namespace {

struct ServiceRow {
    WanService service;
    std::string_view name;
    std::string_view type;
};

// Row i must describe WanService value i: wan_service_name and wan_service_type index this array
// by the enum's value, so reordering rows changes which names and types the services get.
constexpr std::array<ServiceRow, 3> service_rows = {{
    {WanService::WanIpConnection2, "WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:2"},
    {WanService::WanIpConnection1, "WANIPConnection:1", "urn:schemas-upnp-org:service:WANIPConnection:1"},
    {WanService::WanPppConnection1, "WANPPPConnection:1", "urn:schemas-upnp-org:service:WANPPPConnection:1"},
}};

// Matches the whole trimmed type exactly and case-sensitively, so a type such as WANIPConnection:3
// is not recognised.
std::optional<WanService> service_of_type(std::string_view type) {
    for (const auto& row : service_rows)
        if (row.type == type) return row.service;
    return std::nullopt;
}

// Accepts whatever parse_plus_decimal accepts, then drops values above 65535: "70000" gives
// nullopt. Zero passes, so callers that need a real port check for it themselves, as
// read_reserved_port does.
std::optional<std::uint16_t> parse_u16(std::string_view text) {
    auto n = parse_plus_decimal(text);
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

// Replaces all five XML predefined entity characters, so a value such as a description containing
// '<' cannot end an element early; every other byte is copied unchanged.
void append_escaped(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out.push_back(c);
        }
    }
}

}  // namespace

std::string_view wan_service_name(WanService service) { return service_rows[static_cast<std::size_t>(service)].name; }
std::string_view wan_service_type(WanService service) { return service_rows[static_cast<std::size_t>(service)].type; }

std::optional<WanService> wan_service_from_name(std::string_view name) {
    for (const auto& row : service_rows)
        if (row.name == name) return row.service;
    return std::nullopt;
}

// Returns fixed literals with static lifetime, so the view can be kept after the call, as
// SoapFailure::detail does.
std::string_view upnp_error_text(std::uint16_t code) {
    switch (code) {
        case 401: return "invalid action";
        case 402: return "invalid arguments";
        case 501: return "action failed";
        case 606: return "action not authorised";
        case 714: return "no such entry";
        case 715: return "wildcard not permitted in source address";
        case 716: return "wildcard not permitted in external port";
        case 718: return "conflict with another mapping";
        case 724: return "external and internal ports must match";
        case 725: return "only permanent leases supported";
        case 726: return "remote host must be a wildcard";
        case 727: return "external port must be a wildcard";
        case 728: return "no port maps available";
        case 729: return "conflict with another mechanism";
        case 732: return "wildcard not permitted in internal port";
        default: return "unknown error";
    }
}

Result<HttpUrl, std::string_view> resolve_control_url(std::string_view text, const HttpUrl& base) {
    text = trim_white_space(text);
    if (text.size() > max_url_length) return std::string_view("URL too long");
    if (text.starts_with("//")) return std::string_view("network-path reference");
    HttpUrl url = base;
    constexpr std::string_view scheme = "http://";
    if (text.size() >= scheme.size() && iequals_ascii(text.substr(0, scheme.size()), scheme)) {
        auto absolute = parse_http_url(text);
        if (!absolute) return absolute.error();
        url = *absolute;
    } else if (text.find(':') < text.find('/')) {
        return std::string_view("not an http URL");
    } else if (text.starts_with("/")) {
        url.path = std::string(text);
    } else {
        // Example: base path "/desc/root.xml?x=1" loses its query, is cut after its last slash to
        // "/desc/", and with text "ctl/wan" becomes "/desc/ctl/wan".
        std::string_view directory = base.path;
        directory = directory.substr(0, directory.find('?'));
        auto slash = directory.rfind('/');
        // A base path without any slash leaves an empty directory, so the joined path lacks its
        // leading '/' and fails the check below.
        directory = slash == std::string_view::npos ? std::string_view() : directory.substr(0, slash + 1);
        url.path = std::string(directory).append(text);
    }
    if (url.path.empty() || url.path.size() > max_url_length || url.path.front() != '/' || !is_url_path_text(url.path))
        return std::string_view("bad path");
    return url;
}

// A non-empty URLBase replaces the location as base, and a malformed one fails the whole read.
// Service elements are searched at any depth; those missing serviceType or controlURL, or of an
// unknown type, are skipped.
Result<DeviceService, std::string_view> read_device_description(std::string_view text, const HttpUrl& location) {
    auto root = parse_xml(text);
    if (!root) return root.error();
    if (root->name != "root") return std::string_view("not a device description");
    HttpUrl base = location;
    if (const XmlElement* url_base = xml_child(root->children, "URLBase")) {
        std::string_view given = trim_white_space(url_base->text);
        if (!given.empty()) {
            auto parsed = parse_http_url(given);
            if (!parsed) return parsed.error();
            base = *parsed;
        }
    }
    std::optional<DeviceService> chosen;
    for (const XmlElement* service : xml_descendants(root->children, "service")) {
        const XmlElement* type = xml_child(service->children, "serviceType");
        const XmlElement* control = xml_child(service->children, "controlURL");
        if (!type || !control) continue;
        auto kind = service_of_type(trim_white_space(type->text));
        // Only a strictly more preferred kind replaces the choice, and the first of equal kinds is
        // kept. For services listed as IP:1, IP:2, PPP:1 the result is IP:2, and PPP:1's control
        // URL is never resolved.
        if (!kind || (chosen && *kind >= chosen->service)) continue;
        auto url = resolve_control_url(control->text, base);
        // A bad control URL fails the whole read only when its service would have been chosen.
        if (!url) return url.error();
        chosen = DeviceService{*url, *kind};
    }
    if (!chosen) return std::string_view("no WAN connection service");
    return *chosen;
}

// Only values go through append_escaped; the action and argument names are written as given. The
// namespace URI is the service type, matching the SOAPAction header.
std::string soap_envelope(std::string_view action, WanService service, const SoapArguments& arguments) {
    std::string body = "<?xml version=\"1.0\"?>\r\n";
    body +=
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    body.append("<u:").append(action).append(" xmlns:u=\"").append(wan_service_type(service)).append("\">");
    for (const auto& [name, value] : arguments) {
        body.append("<").append(name).append(">");
        append_escaped(body, value);
        body.append("</").append(name).append(">");
    }
    body.append("</u:").append(action).append("></s:Body></s:Envelope>\r\n");
    return body;
}

// SOAPAction is the service type and action joined by '#', inside double quotes.
std::vector<std::pair<std::string, std::string>> soap_headers(std::string_view action, WanService service) {
    std::string soap_action = "\"";
    soap_action.append(wan_service_type(service)).append("#").append(action).append("\"");
    return {{"Content-Type", "text/xml; charset=\"utf-8\""}, {"SOAPAction", std::move(soap_action)}};
}

// The body must be valid UTF-8 XML with an Envelope root and a Body child before the status is
// looked at. A failure with a code is the gateway's refusal; a failure without one is an invalid
// reply.
Result<SoapArguments, SoapFailure> read_soap_answer(std::string_view action, std::uint16_t status, ByteView body) {
    auto invalid = [](std::string_view detail) { return SoapFailure{std::nullopt, detail}; };
    std::string_view text = as_text(body);
    if (!is_valid_utf8(text)) return invalid("not text");
    auto root = parse_xml(text);
    if (!root) return invalid(root.error());
    if (root->name != "Envelope") return invalid("not a SOAP envelope");
    const XmlElement* soap_body = xml_child(root->children, "Body");
    if (!soap_body) return invalid("no SOAP body");
    // Any status but 200 is read as a fault, so a 200 carrying a Fault is an invalid reply ("no
    // action response").
    if (status == 200) {
        const XmlElement* response = xml_child(soap_body->children, std::string(action) + "Response");
        if (!response) return invalid("no action response");
        return soap_out_arguments(response->children);
    }
    const XmlElement* fault = xml_child(soap_body->children, "Fault");
    if (!fault) return invalid("unexpected HTTP status");
    // Only the first UPnPError under the Fault is read. For example, status 500 with error code
    // 714 gives {714, "no such entry"}, and a code above 65535 gives "fault without a UPnP error
    // code".
    auto errors = xml_descendants(fault->children, "UPnPError");
    std::optional<std::uint16_t> code;
    if (!errors.empty())
        if (auto text_code = fault_error_code(errors.front()->children)) code = parse_u16(*text_code);
    if (!code) return invalid("fault without a UPnP error code");
    return SoapFailure{code, upnp_error_text(*code)};
}

// The first argument with the name wins when a gateway repeats it.
std::optional<std::string_view> soap_out_argument(const SoapArguments& arguments, std::string_view name) {
    for (const auto& [n, v] : arguments)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

SoapArguments add_port_mapping_arguments(ProtocolWord protocol, std::uint16_t external_port, Ipv4Octets internal_client,
                                         std::uint16_t internal_port, std::string_view description,
                                         std::uint32_t lease_seconds) {
    // The order here is the order the arguments appear in the envelope; NewEnabled is always "1".
    return {
        {"NewRemoteHost", ""},
        {"NewExternalPort", std::to_string(external_port)},
        {"NewProtocol", std::string(protocol)},
        {"NewInternalPort", std::to_string(internal_port)},
        {"NewInternalClient", format_ipv4(internal_client)},
        {"NewEnabled", "1"},
        {"NewPortMappingDescription", std::string(description)},
        {"NewLeaseDuration", std::to_string(lease_seconds)},
    };
}

SoapArguments port_mapping_key(ProtocolWord protocol, std::uint16_t external_port) {
    return {{"NewRemoteHost", ""},
            {"NewExternalPort", std::to_string(external_port)},
            {"NewProtocol", std::string(protocol)}};
}

Result<Ipv4Octets, std::string_view> read_external_ip_address(const SoapArguments& out) {
    auto value = soap_out_argument(out, "NewExternalIPAddress");
    if (!value || value->size() >= 16) return std::string_view("no external address");
    auto address = parse_ipv4(*value);
    if (!address) return std::string_view("no external address");
    return *address;
}

Result<std::uint16_t, std::string_view> read_reserved_port(const SoapArguments& out) {
    auto value = soap_out_argument(out, "NewReservedPort");
    std::optional<std::uint16_t> port = value ? parse_u16(*value) : std::nullopt;
    // Zero is refused as well as a missing or out-of-range value, so a granted port is always
    // nonzero.
    if (!port || *port == 0) return std::string_view("no reserved port");
    return *port;
}

// All five out-arguments are required, and the first one missing gives the shared "missing SOAP
// argument" text.
Result<UpnpEntry, std::string_view> read_port_mapping_entry(const SoapArguments& out) {
    constexpr std::string_view missing = "missing SOAP argument";
    UpnpEntry entry;
    auto port = soap_out_argument(out, "NewInternalPort");
    if (!port) return missing;
    auto internal_port = parse_u16(*port);
    if (!internal_port) return std::string_view("bad internal port");
    entry.internal_port = *internal_port;
    auto client = soap_out_argument(out, "NewInternalClient");
    if (!client) return missing;
    auto address = parse_ipv4(*client);
    if (!address) return std::string_view("bad internal client");
    entry.internal_client = *address;
    auto lease = soap_out_argument(out, "NewLeaseDuration");
    if (!lease) return missing;
    // Uses parse_decimal rather than parse_plus_decimal, and allows up to 4294967295, the full
    // range of the lease_duration field.
    auto seconds = parse_decimal(*lease);
    if (!seconds || *seconds > 0xFFFFFFFFu) return std::string_view("bad lease");
    entry.lease_duration = static_cast<std::uint32_t>(*seconds);
    auto enabled = soap_out_argument(out, "NewEnabled");
    if (!enabled) return missing;
    // Only the exact words "1", "true" and "yes" mean enabled; any other value, "TRUE" included,
    // reads as disabled rather than as an error.
    entry.enabled = *enabled == "1" || *enabled == "true" || *enabled == "yes";
    auto description = soap_out_argument(out, "NewPortMappingDescription");
    if (!description) return missing;
    entry.description = std::string(*description);
    return entry;
}

}  // namespace vemo::portmap
