// upnp_probe: a small program that the UPnP IGD router tests run inside network namespaces.
//   upnp_probe actions PORT
//       discovers the gateway's IGD and runs each action once, printing one line per step; the
//       TCP mapping of AddAnyPortMapping (PORT + 1) is left in place.
//   upnp_probe map METHOD[,METHOD...] udp|tcp PORT LIFETIME
//       listens on PORT, asks for a mapping with the methods in that order and prints
//       "lease ..." and "tried ..." (or "failed TEXT"); then waits up to 15 s for one datagram or
//       connection, prints "received TEXT", releases and prints "released" (or
//       "release-failed TEXT").
#include <cstdio>
#include <string>

#include "common/text.hpp"
#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"
#include "portmap/pcp_natpmp.hpp"
#include "probe_support.hpp"

using namespace vemo;
using namespace vemo::portmap;
using namespace vemo::portmap::probe;

namespace {

template <class T>
std::string outcome(const Result<T, PortMapError>& r, const std::string& ok) {
    return r ? ok : "error " + r.error().text();
}

int actions(std::uint16_t port) {
    MapperConfig config;
    config.methods = {PortMapMethod::Upnp};
    auto mapper = Mapper::create(std::move(config));
    if (!mapper) {
        say("failed " + mapper.error().text());
        return 1;
    }
    auto service = discover_igd(*mapper);
    if (!service) {
        say("failed " + service.error().text());
        return 1;
    }
    say("service " + std::string(wan_service_name(service->service)) + " " + format_http_url(service->control));
    auto external = get_external_ip_address(*service);
    say("external " + outcome(external, external ? format_ipv4(*external) : ""));

    const Ipv4Octets me = mapper->local_address();
    UpnpMapping udp{PortMapProtocol::Udp, port, me, port, "vemo relay", 3600};
    auto added = add_port_mapping(*service, udp);
    say("add " + outcome(added, added ? std::to_string(*added) : ""));
    auto entry = get_specific_port_mapping_entry(*service, PortMapProtocol::Udp, port);
    say("entry " +
        outcome(entry, entry ? endpoint_text(SocketAddress::v4(entry->internal_client, entry->internal_port)) +
                                   " lease=" + lease_left_text(entry->lease_duration) +
                                   " enabled=" + (entry->enabled ? "yes" : "no") + " description=" + entry->description
                             : ""));

    // Left in place, so that the test finds its forward in the router.
    auto tcp_port = static_cast<std::uint16_t>(port + 1);
    UpnpMapping tcp{PortMapProtocol::Tcp, tcp_port, me, tcp_port, "vemo relay", 3600};
    auto any = add_any_port_mapping(*service, tcp);
    say("addany " + outcome(any, any ? std::to_string(*any) : ""));

    UpnpMapping other{PortMapProtocol::Udp,
                      static_cast<std::uint16_t>(port + 2),
                      *parse_ipv4("192.168.77.99"),
                      port,
                      "vemo relay",
                      3600};
    auto refused = add_port_mapping(*service, other);
    say("other-client " + outcome(refused, "granted"));

    auto foreign =
        delete_port_mapping(*service, PortMapProtocol::Udp, port, SocketAddress::v4(me, port), "someone else");
    say("delete-foreign " + outcome(foreign, "deleted"));
    auto deleted = delete_port_mapping(*service, PortMapProtocol::Udp, port, SocketAddress::v4(me, port), "vemo relay");
    say("delete " + outcome(deleted, "deleted"));
    auto gone = get_specific_port_mapping_entry(*service, PortMapProtocol::Udp, port);
    say("entry-after " + outcome(gone, "present"));
    auto again = delete_port_mapping(*service, PortMapProtocol::Udp, port, SocketAddress::v4(me, port), "vemo relay");
    say("delete-again " + outcome(again, "deleted"));
    return 0;
}

int map(const std::string& methods, const std::string& protocol_word, std::uint16_t port, unsigned lifetime) {
    MapperConfig config;
    config.methods.clear();
    for (auto word : split(methods, ',')) config.methods.push_back(method_from_word(std::string(word)));
    return map_and_wait(std::move(config), protocol_word, port, lifetime, [](Mapper& mapper, const Lease& lease) {
        const auto* upnp = std::get_if<UpnpLease>(&lease.detail);
        say("lease method=" + std::string(method_display_name(lease.method)) +
            " external=" + endpoint_text(lease.external) + " internal=" + endpoint_text(lease.internal) +
            " lifetime=" + (lease.lifetime ? std::to_string(*lease.lifetime) : "permanent") +
            " control=" + (upnp ? format_http_url(upnp->control_url) : "-") +
            " service=" + (upnp ? std::string(wan_service_name(upnp->service)) : "-"));
        std::string tried;
        for (const auto& f : mapper.method_errors())
            tried += (tried.empty() ? "" : "; ") + std::string(method_display_name(f.method)) + ": " + f.error.text();
        say("tried " + tried);
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "actions") return actions(port_argument(argv[2]));
    if (argc == 6 && std::string(argv[1]) == "map")
        return map(argv[2], argv[3], port_argument(argv[4]), static_cast<unsigned>(std::stoul(argv[5])));
    std::fputs("usage: upnp_probe actions PORT | map METHODS udp|tcp PORT LIFETIME\n", stderr);
    return 2;
}
