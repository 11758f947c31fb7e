// portmap_probe: a small program that router tests run inside network namespaces.
//   portmap_probe map pcp|natpmp udp|tcp PORT LIFETIME
//       listens on PORT, asks the default gateway for a mapping with that one method and prints
//       "lease ..." (or "failed TEXT"); then waits up to 15 s for one datagram or connection,
//       prints "received TEXT", releases the mapping and prints "released" (or
//       "release-failed TEXT").
//   portmap_probe send udp|tcp IPV4 PORT TEXT
//       sends TEXT once to IPV4:PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "portmap/mapper.hpp"
#include "portmap/pcp_natpmp.hpp"
#include "probe_support.hpp"

using namespace vemo;
using namespace vemo::portmap;
using namespace vemo::portmap::probe;

namespace {

int map(const std::string& method_word, const std::string& protocol_word, std::uint16_t port, unsigned lifetime) {
    MapperConfig config;
    config.methods = {method_from_word(method_word)};
    return map_and_wait(std::move(config), protocol_word, port, lifetime, [](Mapper& mapper, const Lease& lease) {
        say("lease method=" + std::string(method_display_name(lease.method)) + " protocol=" +
            std::string(protocol_display_name(lease.protocol)) + " external=" + endpoint_text(lease.external) +
            " internal=" + endpoint_text(lease.internal) + " lifetime=" + std::to_string(lease.lifetime.value_or(0)) +
            " gateway=" + format_ipv4(lease.gateway) + " interface=" + mapper.route_interface().value_or("-") +
            " mapper-external=" + format_ipv4(mapper.external_address().value_or(Ipv4Octets{})));
    });
}
int send(const std::string& protocol_word, const std::string& ip_text, std::uint16_t port, const std::string& text) {
    auto ip = parse_ipv4(ip_text);
    if (!ip) return 2;
    const bool tcp = protocol_word == "tcp";
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_storage to{};
    socklen_t to_size = to_sockaddr(SocketAddress::v4(*ip, port), to);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), to_size) != 0) return 1;
    bool sent = ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "map")
        return map(argv[2], argv[3], port_argument(argv[4]), static_cast<unsigned>(std::stoul(argv[5])));
    if (argc == 6 && std::string(argv[1]) == "send") return send(argv[2], argv[3], port_argument(argv[4]), argv[5]);
    std::fputs("usage: portmap_probe map pcp|natpmp udp|tcp PORT LIFETIME | send udp|tcp IPV4 PORT TEXT\n", stderr);
    return 2;
}
