/*
 * Implements the steps the probe programs share: flushed output lines, argument words, and a
 * listening socket. map_and_wait binds the port, asks the Mapper for the same external port, and
 * prints the lease through the caller's callback. It then waits for traffic and releases the
 * lease.
 */
#include "probe_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "portmap/renewal.hpp"

namespace vemo::portmap::probe {

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string endpoint_text(const SocketAddress& e) { return e.to_string(); }

PortMapMethod method_from_word(const std::string& word) {
    return word == "pcp" ? PortMapMethod::Pcp : word == "natpmp" ? PortMapMethod::NatPmp : PortMapMethod::Upnp;
}

// std::stoi throws on non-numeric text, and numbers above 65535 wrap in the cast, so 70000 becomes
// 4464.
std::uint16_t port_argument(const char* text) { return static_cast<std::uint16_t>(std::stoi(text)); }

std::string lease_left_text(std::uint32_t seconds) {
    // Rounds up to the next multiple of ten in 64 bits: 7195 gives 7200, 7200 stays 7200 and 0
    // stays 0.
    return std::to_string((static_cast<std::uint64_t>(seconds) + 9) / 10 * 10);
}

int open_listener(bool tcp, std::uint16_t port) {
    int fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The zeroed sin_addr is INADDR_ANY, so the socket takes the port on every local address.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    if (tcp && ::listen(fd, 4) != 0) return -1;
    return fd;
}

std::string wait_for_text(int fd, bool tcp) {
    pollfd p{fd, POLLIN, 0};
    // A TCP listener waits up to 15 s for a connection and then up to 5 s for its data. Only one
    // recv of at most 512 bytes is read, and the accepted socket is closed while fd stays open.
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

int map_and_wait(MapperConfig config, const std::string& protocol_word, std::uint16_t port, unsigned lifetime,
                 const std::function<void(Mapper&, const Lease&)>& print_lease) {
    const bool tcp = protocol_word == "tcp";
    // The port is bound before the mapping is requested, so traffic forwarded as soon as the
    // gateway grants it already has a socket.
    int listener = open_listener(tcp, port);
    if (listener < 0) {
        say("failed cannot listen");
        return 1;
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
    const auto asked = std::chrono::steady_clock::now();
    auto lease = mapper->request_mapping(request);
    if (!lease) {
        // How long the exchange took, apart from starting the program, for tests that time it.
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::fprintf(stderr, "request-ms %lld\n", static_cast<long long>(took.count()));
        say("failed " + lease.error().text());
        return 1;
    }
    print_lease(*mapper, *lease);
    say("received " + wait_for_text(listener, tcp));
    // The exit status stays 0 even when the release fails; only the printed line shows it.
    auto released = release_lease(*mapper, *lease);
    say(released ? "released" : "release-failed " + released.error().text());
    ::close(listener);
    return 0;
}

}  // namespace vemo::portmap::probe
