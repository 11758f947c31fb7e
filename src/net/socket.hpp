#pragma once
// Opening sockets: UDP sockets and TCP listeners, non-blocking and close-on-exec, bound,
// connected and asked for their address, with errors as values.
#include "common/address.hpp"
#include "common/result.hpp"
#include "net/unique_fd.hpp"

namespace vemo::net {

// A non-blocking, close-on-exec UDP socket of the family (IPv6 only for IPv6), not bound.
Result<UniqueFd, std::error_code> open_udp(IpAddress::Family family);
std::error_code bind_to(int fd, const SocketAddress& address);
// Sets the socket's default destination (and the only source its datagrams are taken from).
std::error_code connect_to(int fd, const SocketAddress& address);
std::error_code set_non_blocking(int fd, bool on);
std::error_code set_reuse_port(int fd);
// A non-blocking, close-on-exec UDP socket of the address's family (IPv6 only for IPv6),
// optionally with SO_REUSEPORT, bound to the address.
Result<UniqueFd, std::error_code> open_bound_udp(const SocketAddress& address, bool reuse_port);
// A non-blocking, close-on-exec TCP listener with SO_REUSEADDR bound to the address.
Result<UniqueFd, std::error_code> open_tcp_listener(const SocketAddress& address, int backlog);
Result<SocketAddress, std::error_code> local_address(int fd);

}  // namespace vemo::net
