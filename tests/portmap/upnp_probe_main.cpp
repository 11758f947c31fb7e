// upnp_probe: a small program that the UPnP IGD router tests run inside network namespaces.
//   upnp_probe actions PORT
//       discovers the gateway's IGD and runs each action once, printing one line per step; the
//       TCP mapping of AddAnyPortMapping (PORT + 1) is left in place.
//   upnp_probe map METHOD[,METHOD...] udp|tcp PORT LIFETIME
//       listens on PORT, asks for a mapping with the methods in that order and prints
//       "lease ..." and "tried ..." (or "failed TEXT"); then waits up to 15 s for one datagram or
//       connection, prints "received TEXT", releases and prints "released" (or
//       "release-failed TEXT").
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "common/text.hpp"
#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"
#include "portmap/pcp_natpmp.hpp"

using namespace vemo;
using namespace vemo::portmap;

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string endpoint_text(const Ipv4Endpoint& e) { return format_ipv4(e.address) + ":" + std::to_string(e.port); }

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
    auto external = get_external_ip_address(*mapper, *service);
    say("external " + outcome(external, external ? format_ipv4(*external) : ""));

    const Ipv4Octets me = mapper->local_address();
    UpnpMapping udp{PortMapProtocol::Udp, port, me, port, "vemo relay", 3600};
    auto added = add_port_mapping(*service, udp);
    say("add " + outcome(added, added ? std::to_string(*added) : ""));
    auto entry = get_specific_port_mapping_entry(*service, PortMapProtocol::Udp, port);
    say("entry " + outcome(entry, entry ? endpoint_text({entry->internal_client, entry->internal_port}) + " lease=" +
                                              std::to_string(entry->lease_duration) +
                                              " enabled=" + (entry->enabled ? "yes" : "no") + " description=" +
                                              entry->description
                                        : ""));

    // Left in place, so that the test finds its forward in the router.
    auto tcp_port = static_cast<std::uint16_t>(port + 1);
    UpnpMapping tcp{PortMapProtocol::Tcp, tcp_port, me, tcp_port, "vemo relay", 3600};
    auto any = add_any_port_mapping(*service, tcp);
    say("addany " + outcome(any, any ? std::to_string(*any) : ""));

    UpnpMapping other{PortMapProtocol::Udp, static_cast<std::uint16_t>(port + 2), *parse_ipv4("192.168.77.99"), port,
                      "vemo relay", 3600};
    auto refused = add_port_mapping(*service, other);
    say("other-client " + outcome(refused, "granted"));

    auto foreign = delete_port_mapping(*service, PortMapProtocol::Udp, port, {me, port}, "someone else");
    say("delete-foreign " + outcome(foreign, "deleted"));
    auto deleted = delete_port_mapping(*service, PortMapProtocol::Udp, port, {me, port}, "vemo relay");
    say("delete " + outcome(deleted, "deleted"));
    auto gone = get_specific_port_mapping_entry(*service, PortMapProtocol::Udp, port);
    say("entry-after " + outcome(gone, "present"));
    auto again = delete_port_mapping(*service, PortMapProtocol::Udp, port, {me, port}, "vemo relay");
    say("delete-again " + outcome(again, "deleted"));
    return 0;
}

int open_listener(bool tcp, std::uint16_t port) {
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    if (tcp && ::listen(fd, 4) != 0) return -1;
    return fd;
}

std::string wait_for_text(int fd, bool tcp) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 15000) <= 0) return {};
    int from = fd;
    if (tcp) {
        from = ::accept(fd, nullptr, nullptr);
        if (from < 0) return {};
        pollfd q{from, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) return {};
    }
    char buffer[512];
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (tcp) ::close(from);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

int map(const std::string& methods, const std::string& protocol_word, std::uint16_t port, unsigned lifetime) {
    const bool tcp = protocol_word == "tcp";
    int listener = open_listener(tcp, port);
    if (listener < 0) {
        say("failed cannot listen");
        return 1;
    }
    MapperConfig config;
    config.methods.clear();
    for (auto word : split(methods, ',')) {
        config.methods.push_back(word == "pcp" ? PortMapMethod::Pcp
                                 : word == "natpmp" ? PortMapMethod::NatPmp
                                                    : PortMapMethod::Upnp);
    }
    auto mapper = Mapper::create(std::move(config));
    if (!mapper) {
        say("failed " + mapper.error().text());
        return 1;
    }
    MapRequest request;
    request.lifetime = std::chrono::seconds(lifetime);
    request.internal_port = port;
    request.external_port = port;
    request.protocol = tcp ? PortMapProtocol::Tcp : PortMapProtocol::Udp;
    auto lease = mapper->request_mapping(request);
    if (!lease) {
        say("failed " + lease.error().text());
        return 1;
    }
    const auto* upnp = std::get_if<UpnpLease>(&lease->detail);
    say("lease method=" + std::string(method_display_name(lease->method)) +
        " external=" + endpoint_text(lease->external) + " internal=" + endpoint_text(lease->internal) +
        " lifetime=" + (lease->lifetime ? std::to_string(*lease->lifetime) : "permanent") +
        " control=" + (upnp ? format_http_url(upnp->control_url) : "-") +
        " service=" + (upnp ? std::string(wan_service_name(upnp->service)) : "-"));
    std::string tried;
    for (const auto& f : mapper->method_errors())
        tried += (tried.empty() ? "" : "; ") + std::string(method_display_name(f.method)) + ": " + f.error.text();
    say("tried " + tried);
    say("received " + wait_for_text(listener, tcp));
    auto released = release_lease(*mapper, *lease);
    say(released ? "released" : "release-failed " + released.error().text());
    ::close(listener);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "actions")
        return actions(static_cast<std::uint16_t>(std::stoi(argv[2])));
    if (argc == 6 && std::string(argv[1]) == "map")
        return map(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])),
                   static_cast<unsigned>(std::stoul(argv[5])));
    std::fputs("usage: upnp_probe actions PORT | map METHODS udp|tcp PORT LIFETIME\n", stderr);
    return 2;
}
