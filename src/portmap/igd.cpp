/*
 * Finds the gateway's UPnP Internet Gateway Device service and calls its SOAP actions.
 * discover_igd sends SSDP searches from an unconnected socket bound to the local address and
 * repeats them once after a third of the timeout. For each answer from the gateway it fetches the
 * description at the answer's location, until one yields a WAN connection service whose control
 * URL is on the gateway. soap_call sends every action as an HTTP POST to the control URL, and the
 * mapping functions build on it. delete_port_mapping reads the entry first and deletes it only if
 * it still matches what the caller expects.
 */
#include "portmap/igd.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/utf8.hpp"
#include "net/datagram.hpp"
#include "net/socket.hpp"
#include "net/unique_fd.hpp"
#include "portmap/http_client.hpp"
#include "portmap/mapper.hpp"
#include "portmap/ssdp.hpp"

namespace vemo::portmap {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Discovery stops after this many received datagrams or this many distinct locations, even before
// the deadline.
constexpr std::size_t max_search_datagrams = 64;
constexpr std::size_t max_locations_tried = 4;

// Multicast IPv4 addresses have 1110 as their top four bits.
bool is_multicast(Ipv4Octets ip) { return (ip[0] & 0xF0) == 224; }

// The unconnected UDP socket of one discovery: answers may come from any port of the gateway.
class SearchSocket {
public:
    std::optional<std::error_code> open(Ipv4Octets local) {
        auto fd = net::open_udp(IpAddress::Family::V4);
        if (!fd) return fd.error();
        fd_ = std::move(*fd);
        // Binding to the local address towards the gateway, with a kernel-chosen port, fixes the
        // source address of the searches.
        if (auto ec = net::bind_to(fd_.get(), SocketAddress::v4(local, 0))) return ec;
        return std::nullopt;
    }

    // Multicast searches leave through the interface towards the gateway and cross at most
    // one more router.
    std::optional<std::error_code> set_multicast(Ipv4Octets local) {
        in_addr interface {};
        std::memcpy(&interface, local.data(), 4);
        if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
            return net::last_error();
        unsigned char ttl = 2;
        if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) return net::last_error();
        return std::nullopt;
    }

    void send_to(const SocketAddress& target, std::string_view text) {
        // A lost search is like an unanswered one; the resend covers both.
        (void)net::send_datagram(fd_.get(), as_bytes(text), &target);
    }

    struct Datagram {
        std::size_t size = 0;
        SocketAddress from;
    };

    // One datagram within the wait (at least 1 ms); nullopt when none came.
    Result<std::optional<Datagram>, std::error_code> receive(std::span<std::uint8_t> buffer, Duration wait) {
        const auto ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds(1));
        Datagram d;
        const net::IoResult got = net::receive_datagram(fd_.get(), buffer, d.from, ms);
        // WouldBlock means the wait passed with nothing received.
        if (got.status == net::IoStatus::WouldBlock) return std::optional<Datagram>();
        if (got.status != net::IoStatus::Ok) return net::errno_code(got.error);
        d.size = got.bytes;
        return std::optional<Datagram>(d);
    }

private:
    net::UniqueFd fd_;
};

void search(SearchSocket& socket, const std::vector<SocketAddress>& targets) {
    for (const auto& target : targets) {
        const std::string host = target.to_string();
        // Each target gets one search per search type in igd_search_targets.
        for (auto st : igd_search_targets) socket.send_to(target, ssdp_search_message(host, st));
    }
}

// Fetches and reads the description at a location on the gateway.
Result<IgdService, PortMapError> fetch_description(const Mapper& mapper, const HttpUrl& location, Duration timeout) {
    auto answer = http_exchange(location, "GET", {}, {}, max_description_body, timeout);
    if (!answer) return answer.error();
    // Only status 200 counts as a description.
    if (answer->status != 200) return PortMapError::invalid_reply("description unavailable");
    std::string_view text = as_text(answer->body);
    if (!is_valid_utf8(text)) return PortMapError::invalid_reply("not text");
    auto found = read_device_description(text, location);
    if (!found) {
        // This one detail text is turned into its own error kind, NoWanService.
        if (found.error() == "no WAN connection service") return PortMapError::no_wan_service();
        return PortMapError::invalid_reply(found.error());
    }
    // A control URL on any host other than the gateway is refused.
    if (found->control.host != mapper.gateway()) return PortMapError::not_local_gateway();
    return IgdService{found->control, found->service, mapper.config().request_timeout};
}

Result<std::uint16_t, PortMapError> add_with(std::string_view action, const IgdService& service, const UpnpMapping& m) {
    auto out = soap_call(service, action,
                         add_port_mapping_arguments(upnp_protocol_word(m.protocol), m.external_port, m.internal_client,
                                                    m.internal_port, m.description, m.lease_seconds));
    if (!out) return out.error();
    // AddPortMapping keeps the requested port; AddAnyPortMapping's answer carries the port the
    // gateway reserved, which is returned instead.
    if (action == "AddPortMapping") return m.external_port;
    auto port = read_reserved_port(*out);
    if (!port) return PortMapError::invalid_reply(port.error());
    return *port;
}

bool is_absent(const PortMapError& e) {
    // A UPnP refusal with code 714 is what this code treats as the mapping being absent.
    return e.kind == PortMapErrorKind::Refused && e.method == PortMapMethod::Upnp && e.code == 714;
}

}  // namespace

ProtocolWord upnp_protocol_word(PortMapProtocol protocol) { return protocol == PortMapProtocol::Tcp ? "TCP" : "UDP"; }

Result<IgdService, PortMapError> discover_igd(const Mapper& mapper) {
    const Duration timeout = mapper.config().request_timeout;
    const Ipv4Octets gateway = mapper.gateway();
    SearchSocket socket;
    if (auto e = socket.open(mapper.local_address())) return port_map_error_from_io(*e);
    std::vector<SocketAddress> targets{mapper.config().ssdp};
    // For a multicast SSDP address the searches leave through the gateway's interface and are also
    // sent straight to the gateway's port 1900.
    if (is_multicast(mapper.config().ssdp.ip.v4_octets())) {
        if (auto e = socket.set_multicast(mapper.local_address())) return port_map_error_from_io(*e);
        targets.push_back(SocketAddress::v4(gateway, 1900));
    }
    const auto start = SteadyClock::now();
    search(socket, targets);
    const auto deadline = start + timeout;
    // A third of the timeout sets both the resend time and the longest single receive.
    const Duration third = timeout / 3;
    PortMapError last = PortMapError::no_answer();
    std::vector<HttpUrl> tried;
    std::size_t datagrams = 0;
    bool searched_again = false;
    std::vector<std::uint8_t> buffer(ssdp_receive_buffer);

    while (tried.size() < max_locations_tried && datagrams < max_search_datagrams) {
        auto now = SteadyClock::now();
        if (now >= deadline) break;
        if (!searched_again && now - start >= third) {
            searched_again = true;
            search(socket, targets);
        }
        // No receive lasts longer than a third of the timeout, so the resend check runs on time.
        auto got = socket.receive(buffer, std::min<Duration>(deadline - now, third));
        if (!got) return port_map_error_from_io(got.error());
        // An empty wait loops back to check the deadline and the resend.
        if (!*got) continue;
        // Every datagram counts towards the limit, including those from other senders.
        ++datagrams;
        const auto& d = **got;
        // Answers from any address other than the gateway's are skipped without changing `last`.
        if (!d.from.ip.is_v4() || d.from.ip.v4_octets() != gateway) continue;
        auto location = read_search_answer(ByteView(buffer.data(), d.size));
        if (!location) {
            last = PortMapError::invalid_reply(location.error());
            continue;
        }
        if (location->host != gateway) {
            last = PortMapError::not_local_gateway();
            continue;
        }
        // A location already tried is skipped and not counted again.
        if (std::find(tried.begin(), tried.end(), *location) != tried.end()) continue;
        tried.push_back(*location);
        auto left = deadline - SteadyClock::now();
        // The fetch gets the time that is left, but at least 1 ms, so it can end slightly after
        // the deadline.
        Duration wait = std::max<Duration>(std::min<Duration>(timeout, left), std::chrono::milliseconds(1));
        auto found = fetch_description(mapper, *location, wait);
        if (found) return found;
        last = found.error();
    }
    // NoAnswer when nothing usable came; otherwise the error from the latest answer or fetch.
    return last;
}

Result<SoapArguments, PortMapError> soap_call(const IgdService& service, std::string_view action,
                                              const SoapArguments& arguments) {
    std::string body = soap_envelope(action, service.service, arguments);
    auto answer = http_exchange(service.control, "POST", soap_headers(action, service.service), as_bytes(body),
                                max_soap_body, service.request_timeout);
    if (!answer) return answer.error();
    auto out = read_soap_answer(action, answer->status, answer->body);
    if (out) return std::move(*out);
    // A SOAP fault that carries an error code becomes Refused with that code; one without a code
    // becomes InvalidReply.
    if (out.error().code) return PortMapError::refused(PortMapMethod::Upnp, *out.error().code, out.error().detail);
    return PortMapError::invalid_reply(out.error().detail);
}

Result<Ipv4Octets, PortMapError> get_external_ip_address(const IgdService& service) {
    auto out = soap_call(service, "GetExternalIPAddress", {});
    if (!out) return out.error();
    auto address = read_external_ip_address(*out);
    if (!address) return PortMapError::invalid_reply(address.error());
    return *address;
}

Result<std::uint16_t, PortMapError> add_port_mapping(const IgdService& service, const UpnpMapping& mapping) {
    return add_with("AddPortMapping", service, mapping);
}

Result<std::uint16_t, PortMapError> add_any_port_mapping(const IgdService& service, const UpnpMapping& mapping) {
    return add_with("AddAnyPortMapping", service, mapping);
}

Result<std::uint16_t, PortMapError> upnp_add_mapping(const IgdService& service, const UpnpMapping& mapping) {
    // Only WANIPConnection:2 uses AddAnyPortMapping.
    if (service.service == WanService::WanIpConnection2) return add_any_port_mapping(service, mapping);
    return add_port_mapping(service, mapping);
}

Result<UpnpEntry, PortMapError> get_specific_port_mapping_entry(const IgdService& service, PortMapProtocol protocol,
                                                                std::uint16_t external_port) {
    auto out = soap_call(service, "GetSpecificPortMappingEntry",
                         port_mapping_key(upnp_protocol_word(protocol), external_port));
    if (!out) return out.error();
    auto entry = read_port_mapping_entry(*out);
    if (!entry) return PortMapError::invalid_reply(entry.error());
    return std::move(*entry);
}

Result<void, PortMapError> delete_port_mapping(const IgdService& service, PortMapProtocol protocol,
                                               std::uint16_t external_port, const SocketAddress& expected_internal,
                                               std::string_view expected_description) {
    auto entry = get_specific_port_mapping_entry(service, protocol, external_port);
    if (!entry) {
        // A mapping that is already gone counts as deleted.
        if (is_absent(entry.error())) return {};
        return entry.error();
    }
    // An entry with another description or internal address is left in place and reported as
    // NotThisRelays.
    if (entry->description != expected_description || entry->internal_client != expected_internal.ip.v4_octets() ||
        entry->internal_port != expected_internal.port)
        return PortMapError::not_this_relays();
    auto out = soap_call(service, "DeletePortMapping", port_mapping_key(upnp_protocol_word(protocol), external_port));
    // An entry that disappears between the read and the delete also counts as success.
    if (!out && !is_absent(out.error())) return out.error();
    return {};
}

}  // namespace vemo::portmap
