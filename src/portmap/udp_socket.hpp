#pragma once
// The mapper's socket calls, kept in this one file: a UDP socket connected to the gateway,
// sending and receiving with a bounded wait, and the error mapping of those calls.
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "portmap/lease.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

// A UDP socket connected to one address and port: the kernel drops datagrams from any other
// sender, and ICMP errors for that peer come back as "connection refused" or "reset".
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Binds 0.0.0.0 port 0 and connects to the peer (nothing is sent).
    static Result<UdpSocket, IoErrorKind> connect_to(Ipv4Octets address, std::uint16_t port);

    // The local address the kernel chose towards the peer; none when it is not IPv4.
    Result<std::optional<Ipv4Endpoint>, IoErrorKind> local_endpoint() const;

    // Sends one datagram; the error kind when it was not sent whole.
    std::optional<IoErrorKind> send(ByteView datagram);

    // Waits at most `wait` for one datagram and copies it into the buffer (cut to its size);
    // its length, or TimedOut when nothing came, or the kind of the receive error.
    Result<std::size_t, IoErrorKind> receive(std::span<std::uint8_t> buffer, Duration wait);

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct GatewaySocket {
    UdpSocket socket;
    Ipv4Octets local_address{};
};

// A socket connected to the gateway's port, and this computer's IPv4 address towards it;
// NoGateway when that address is not IPv4 or is 0.0.0.0.
Result<GatewaySocket, PortMapError> open_gateway_socket(Ipv4Octets gateway, std::uint16_t port);

}  // namespace vemo::portmap
