/*
 * Owns a POSIX UDP descriptor, closing it on destruction or move assignment. connect_to binds any
 * address, then connects to the peer so the kernel chooses the route and source address.
 * local_endpoint reads that address back, and open_gateway_socket joins the two steps. Send and
 * receive map each errno to an IoErrorKind.
 */
#include "portmap/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace vemo::portmap {

namespace {

// Must run right after the failing call, before anything else can overwrite errno.
IoErrorKind last_error() { return io_error_kind_from_errno(errno); }

}  // namespace

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        // The self check keeps a self-move from closing the descriptor it would then keep.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Result<UdpSocket, IoErrorKind> UdpSocket::connect_to(Ipv4Octets address, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return last_error();
    // Wrapping the descriptor at once makes every early return below close it through the
    // destructor.
    UdpSocket socket(fd);
    sockaddr_storage any{};
    socklen_t any_size = to_sockaddr(SocketAddress::v4({0, 0, 0, 0}, 0), any);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), any_size) != 0) return last_error();
    sockaddr_storage peer{};
    socklen_t peer_size = to_sockaddr(SocketAddress::v4(address, port), peer);
    // For UDP, connect sends nothing; it fixes the peer and source address.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), peer_size) != 0) return last_error();
    return socket;
}

Result<std::optional<Ipv4Endpoint>, IoErrorKind> UdpSocket::local_endpoint() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
    if (ss.ss_family != AF_INET) return std::optional<Ipv4Endpoint>{};
    const auto& sa = reinterpret_cast<const sockaddr_in&>(ss);
    Ipv4Endpoint local;
    std::memcpy(local.address.data(), &sa.sin_addr, 4);
    local.port = ntohs(sa.sin_port);
    return std::optional<Ipv4Endpoint>{local};
}

std::optional<IoErrorKind> UdpSocket::send(ByteView datagram) {
    for (;;) {
        // MSG_NOSIGNAL turns a would-be SIGPIPE into an error return; EINTR resends the whole
        // datagram.
        ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(datagram.size())) return std::nullopt;
        // A partial count is not resumed, since a datagram cannot be continued.
        if (n >= 0) return IoErrorKind::WriteZero;
        if (errno != EINTR) return last_error();
    }
}

Result<std::size_t, IoErrorKind> UdpSocket::receive(std::span<std::uint8_t> buffer, Duration wait) {
    // Whole milliseconds, rounded up so that a short wait still waits.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // A negative wait becomes zero, which polls without blocking; poll takes an int, so longer
    // waits are capped. A wait of 1.2 ms becomes 2.
    if (ms < 0) ms = 0;
    ms = std::min<long long>(ms, std::numeric_limits<int>::max());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(ms));
    if (ready < 0) return last_error();
    if (ready == 0) return IoErrorKind::TimedOut;
    // MSG_DONTWAIT keeps recv from blocking if the readiness poll reported no longer holds.
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return last_error();
    return static_cast<std::size_t>(n);
}

Result<GatewaySocket, PortMapError> open_gateway_socket(Ipv4Octets gateway, std::uint16_t port) {
    auto socket = UdpSocket::connect_to(gateway, port);
    if (!socket) return port_map_error_from_io(socket.error());
    auto local = socket->local_endpoint();
    if (!local) return port_map_error_from_io(local.error());
    if (!*local || (*local)->address == Ipv4Octets{0, 0, 0, 0}) return PortMapError::no_gateway();
    return GatewaySocket{std::move(*socket), (*local)->address};
}

}  // namespace vemo::portmap
