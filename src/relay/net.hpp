#pragma once
// Thin non-blocking socket helpers for the relay loop (Linux): descriptors that close
// themselves, sockaddr conversion, and calls that report errors as values.
#include <sys/socket.h>

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "relay/socket_address.hpp"

namespace vemo::relay {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();

private:
    int fd_ = -1;
};

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out);
SocketAddress from_sockaddr(const sockaddr_storage& in);

inline std::error_code errno_code(int e) { return {e, std::system_category()}; }

// A non-blocking, close-on-exec UDP socket of the address's family (IPv6 only for IPv6),
// optionally with SO_REUSEPORT, bound to the address.
Result<UniqueFd, std::error_code> open_bound_udp(const SocketAddress& address, bool reuse_port);
// A non-blocking, close-on-exec TCP listener with SO_REUSEADDR bound to the address.
Result<UniqueFd, std::error_code> open_tcp_listener(const SocketAddress& address, int backlog);
Result<SocketAddress, std::error_code> local_address(int fd);

enum class IoStatus { Ok, WouldBlock, Closed, Failed };
struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t bytes = 0;
    int error = 0;  // errno when Failed
};

// recvfrom, retried when interrupted.
IoResult receive_from(int fd, std::span<std::uint8_t> buffer, SocketAddress& source);
// sendto (or send when no address), retried when interrupted.
IoResult send_datagram(int fd, ByteView bytes, const SocketAddress* destination);

// An error that a UDP socket reports for an earlier datagram (an ICMP message), not a broken
// socket: reading goes on after it.
bool is_datagram_soft_error(int error);

}  // namespace vemo::relay
