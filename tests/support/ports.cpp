#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace vemo::test {
namespace {

int bind_loopback(int type, std::uint16_t port) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The first port the system hands out to outgoing connections and to sockets bound to port 0.
// Ports are picked below it: one picked from that range could be taken by another test's
// outgoing connection between the pick and the bind of the program that is to listen on it.
std::uint16_t first_ephemeral_port() {
    unsigned low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return static_cast<std::uint16_t>(std::min(low, 65535u));
}

// A candidate: below the ephemeral range when there is room there, else from the system.
int bind_candidate(int type, std::uint16_t& port) {
    static thread_local std::mt19937 draw{std::random_device{}()};
    constexpr std::uint16_t lowest = 10000;
    static const std::uint16_t below = first_ephemeral_port();  // read once
    if (below > lowest + 1000) {
        port = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(lowest, below - 1u)(draw));
        return bind_loopback(type, port);
    }
    int fd = bind_loopback(type, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

std::uint16_t free_port(int type, bool both) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::uint16_t port = 0;
        int fd = bind_candidate(type, port);
        if (fd < 0) continue;  // taken
        close(fd);
        if (!both) return port;
        int other = bind_loopback(type == SOCK_STREAM ? SOCK_DGRAM : SOCK_STREAM, port);
        if (other >= 0) {
            close(other);
            return port;
        }
    }
    throw std::runtime_error("no free port");
}

std::uint16_t free_port_outside(int type, bool both, std::uint16_t low, std::uint16_t high) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint16_t port = free_port(type, both);
        if (port < low || port > high) return port;
    }
    throw std::runtime_error("no free port outside the range");
}

}  // namespace vemo::test
