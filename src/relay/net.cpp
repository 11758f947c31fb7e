/*
 * Wraps the POSIX socket calls the relay uses: socket creation, binding, listening, conversion
 * between SocketAddress and sockaddr_storage, and datagram I/O. Sockets get non-blocking and
 * close-on-exec at creation. Each failing call becomes an error_code or IoResult built from errno
 * right after the call, and the I/O functions retry interrupted calls.
 */
#include "relay/net.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vemo::relay {

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
    // Zeroing first leaves sin_zero, padding and any unset field at zero. The returned length
    // tells bind or sendto which structure was filled.
    std::memset(&out, 0, sizeof out);
    if (a.ip.is_v4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&out);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.ip.bytes.data(), 4);
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_flowinfo = htonl(a.flow_info);
    s->sin6_scope_id = a.scope_id;
    std::memcpy(&s->sin6_addr, a.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

SocketAddress from_sockaddr(const sockaddr_storage& in) {
    SocketAddress a;
    // Any family other than AF_INET6 is read as IPv4.
    if (in.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), &s->sin6_addr, 16);
        a.ip = IpAddress::v6(b);
        a.port = ntohs(s->sin6_port);
        a.flow_info = ntohl(s->sin6_flowinfo);
        a.scope_id = s->sin6_scope_id;
        return a;
    }
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    Ipv4Octets b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    a.ip = IpAddress::v4(b);
    a.port = ntohs(s->sin_port);
    return a;
}

namespace {

// Must run directly after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return errno_code(errno); }

Result<UniqueFd, std::error_code> open_socket(const SocketAddress& address, int type) {
    int family = address.ip.is_v4() ? AF_INET : AF_INET6;
    // Passing SOCK_NONBLOCK and SOCK_CLOEXEC with the type sets both at creation, with no window
    // in which the descriptor lacks them.
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // On any later failure, fd's destructor closes the descriptor, so the early returns leave
    // nothing open.
    if (!fd) return last_error();
    if (family == AF_INET6) {
        // Said explicitly: an IPv6 socket serves IPv6 only, whatever the host's default.
        int one = 1;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return last_error();
    }
    return fd;
}

std::error_code bind_to(int fd, const SocketAddress& address) {
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(address, ss);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return last_error();
    return {};
}

}  // namespace

Result<UniqueFd, std::error_code> open_bound_udp(const SocketAddress& address, bool reuse_port) {
    auto fd = open_socket(address, SOCK_DGRAM);
    if (!fd) return fd.error();
    if (reuse_port) {
        int one = 1;
        // Lets several sockets bind the same address and port; it is set before bind, as the
        // kernel requires.
        if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return last_error();
    }
    if (auto ec = bind_to(fd->get(), address)) return ec;
    return std::move(*fd);
}

Result<UniqueFd, std::error_code> open_tcp_listener(const SocketAddress& address, int backlog) {
    auto fd = open_socket(address, SOCK_STREAM);
    if (!fd) return fd.error();
    int one = 1;
    // Allows rebinding the listening port while connections from an earlier listener are still in
    // TIME_WAIT.
    if (::setsockopt(fd->get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return last_error();
    if (auto ec = bind_to(fd->get(), address)) return ec;
    if (::listen(fd->get(), backlog) != 0) return last_error();
    return std::move(*fd);
}

Result<SocketAddress, std::error_code> local_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    return from_sockaddr(ss);
}

IoResult receive_from(int fd, std::span<std::uint8_t> buffer, SocketAddress& source) {
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            source = from_sockaddr(ss);
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        if (errno == EINTR) continue;
        // No errno is kept for would-block here, while send_datagram below keeps it in its result.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
        return {IoStatus::Failed, 0, errno};
    }
}

IoResult send_datagram(int fd, ByteView bytes, const SocketAddress* destination) {
    sockaddr_storage ss;
    socklen_t len = 0;
    if (destination) len = to_sockaddr(*destination, ss);
    for (;;) {
        // MSG_NOSIGNAL suppresses SIGPIPE. With no destination, a null address and length 0 make
        // sendto behave like send on a connected socket.
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             destination ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
        if (n >= 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, errno};
        return {IoStatus::Failed, 0, errno};
    }
}

// Each listed errno reports a problem with a particular destination or datagram, such as a refused
// port or an oversized message, rather than with the socket.
bool is_datagram_soft_error(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EPROTO:
        case EMSGSIZE:
            return true;
        default:
            return false;
    }
}

}  // namespace vemo::relay
