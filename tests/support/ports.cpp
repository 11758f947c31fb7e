#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace

std::uint16_t free_port(int type, bool both) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = bind_loopback(type, 0);
        if (fd < 0) throw std::runtime_error("cannot bind a loopback socket");
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        std::uint16_t port = ntohs(a.sin_port);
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
