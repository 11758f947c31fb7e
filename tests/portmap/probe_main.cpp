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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "portmap/mapper.hpp"
#include "portmap/pcp_natpmp.hpp"

using namespace vemo;
using namespace vemo::portmap;

namespace {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

sockaddr_in endpoint(Ipv4Octets ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    return sa;
}

std::string endpoint_text(const Ipv4Endpoint& e) { return format_ipv4(e.address) + ":" + std::to_string(e.port); }

int open_listener(bool tcp, std::uint16_t port) {
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = endpoint({0, 0, 0, 0}, port);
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

int map(const std::string& method_word, const std::string& protocol_word, std::uint16_t port, unsigned lifetime) {
    const bool tcp = protocol_word == "tcp";
    int listener = open_listener(tcp, port);
    if (listener < 0) {
        say("failed cannot listen");
        return 1;
    }
    MapperConfig config;
    config.methods = {method_word == "pcp" ? PortMapMethod::Pcp : PortMapMethod::NatPmp};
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
    say("lease method=" + std::string(method_display_name(lease->method)) +
        " protocol=" + std::string(protocol_display_name(lease->protocol)) +
        " external=" + endpoint_text(lease->external) + " internal=" + endpoint_text(lease->internal) +
        " lifetime=" + std::to_string(lease->lifetime.value_or(0)) +
        " gateway=" + format_ipv4(lease->gateway) + " interface=" + mapper->route_interface().value_or("-") +
        " mapper-external=" + format_ipv4(mapper->external_address().value_or(Ipv4Octets{})));
    say("received " + wait_for_text(listener, tcp));
    auto released = release_lease(*mapper, *lease);
    say(released ? "released" : "release-failed " + released.error().text());
    ::close(listener);
    return 0;
}

int send(const std::string& protocol_word, const std::string& ip_text, std::uint16_t port, const std::string& text) {
    auto ip = parse_ipv4(ip_text);
    if (!ip) return 2;
    const bool tcp = protocol_word == "tcp";
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in to = endpoint(*ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 1;
    bool sent = ::send(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 6 && std::string(argv[1]) == "map")
        return map(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])),
                   static_cast<unsigned>(std::stoul(argv[5])));
    if (argc == 6 && std::string(argv[1]) == "send")
        return send(argv[2], argv[3], static_cast<std::uint16_t>(std::stoi(argv[4])), argv[5]);
    std::fputs("usage: portmap_probe map pcp|natpmp udp|tcp PORT LIFETIME | send udp|tcp IPV4 PORT TEXT\n", stderr);
    return 2;
}
