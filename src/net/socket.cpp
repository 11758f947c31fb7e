/*
 * Thin wrappers over the POSIX socket calls that turn every failure into a std::error_code built
 * from errno. open_socket makes each socket here non-blocking and close-on-exec, and the open_
 * helpers build on it. They set options before bind, and for TCP before listen, because those
 * options must be in place when the address is taken. On a failed step the UniqueFd goes out of
 * scope and closes the half-made socket.
 */
#include "net/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vemo::net {
namespace {

Result<UniqueFd, std::error_code> open_socket(IpAddress::Family family_of, int type) {
    int family = family_of == IpAddress::Family::V4 ? AF_INET : AF_INET6;
    // Putting the flags in the socket type sets them at creation, with no gap before a later fcntl
    // in which another thread could exec and inherit the descriptor.
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return last_error();
    if (family == AF_INET6) {
        // Said explicitly: an IPv6 socket serves IPv6 only, whatever the host's default.
        int one = 1;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return last_error();
    }
    return fd;
}

}  // namespace

Result<UniqueFd, std::error_code> open_udp(IpAddress::Family family) { return open_socket(family, SOCK_DGRAM); }

std::error_code bind_to(int fd, const SocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(address, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

std::error_code connect_to(int fd, const SocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(address, ss);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

std::error_code set_non_blocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_error();
    int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // The second fcntl is skipped when the flag already has the wanted state.
    if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
    return {};
}

std::error_code set_reuse_port(int fd) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return last_error();
    return {};
}

Result<UniqueFd, std::error_code> open_bound_udp(const SocketAddress& address, bool reuse_port) {
    auto fd = open_socket(address.ip.family, SOCK_DGRAM);
    if (!fd) return fd.error();
    // SO_REUSEPORT takes effect only if it is set before bind.
    if (reuse_port) {
        if (auto ec = set_reuse_port(fd->get())) return ec;
    }
    if (auto ec = bind_to(fd->get(), address)) return ec;
    return std::move(*fd);
}

Result<UniqueFd, std::error_code> open_tcp_listener(const SocketAddress& address, int backlog) {
    auto fd = open_socket(address.ip.family, SOCK_STREAM);
    if (!fd) return fd.error();
    int one = 1;
    // SO_REUSEADDR before bind lets a restarted listener take the port while old connections still
    // linger in TIME_WAIT.
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_error();
    if (auto ec = bind_to(fd->get(), address)) return ec;
    if (::listen(fd->get(), backlog) != 0) return last_error();
    return std::move(*fd);
}

Result<SocketAddress, std::error_code> local_address(int fd) {
    sockaddr_storage ss{};
    // len starts at the buffer's size, and getsockname lowers it to the length of the address it
    // wrote.
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_sockaddr(ss);
}

}  // namespace vemo::net
