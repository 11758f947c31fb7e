#pragma once
// One request/answer exchange with the gateway over UDP: the request is sent at 0, 0.25, 0.75,
// 1.75 s... (the wait doubles from 250 ms) until an answer is accepted or the deadline passes.
// Answers that do not fit are rejected and the wait goes on; the last rejection's detail is
// what a silent end reports. An ICMP refusal ends the exchange at once.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"
#include "net/unique_fd.hpp"
#include "portmap/mapper_time.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

// What checking one datagram gives: accepted (the caller keeps what it decoded), rejected
// with a fixed detail (keep waiting), or a failure that ends the exchange.
struct Accepted {};
struct Rejected {
    std::string_view detail;
};
using AnswerVerdict = std::variant<Accepted, Rejected, PortMapError>;
using AnswerCheck = std::function<AnswerVerdict(ByteView answer)>;

// A decoded answer of type T, or its rejection, or the failure it gives.
template <class T>
using Checked = std::variant<T, Rejected, PortMapError>;

// What a successful PCP MAP or NAT-PMP mapping exchange yields. NAT-PMP does not carry the
// external address in its mapping answer; it stays 0.0.0.0 there.
struct GatewayGrant {
    std::uint32_t lifetime = 0;  // seconds
    std::uint32_t epoch = 0;     // the gateway's seconds since it started
    std::uint16_t external_port = 0;
    Ipv4Octets external_address{};
    friend bool operator==(const GatewayGrant&, const GatewayGrant&) = default;
};

// The exchange's view of the socket and the clock, so its timing is tested without waiting.
class ExchangeTransport {
public:
    virtual ~ExchangeTransport() = default;
    virtual Instant now() = 0;
    virtual std::optional<IoErrorKind> send(ByteView datagram) = 0;
    virtual Result<std::size_t, IoErrorKind> receive(std::span<std::uint8_t> buffer, Duration wait) = 0;
};

// Answers longer than this are cut to it by the receive buffer; the checks refuse them.
inline constexpr std::size_t exchange_buffer_size = 1101;

// Runs the exchange; the accepted answer's length in the buffer (exchange_buffer_size bytes).
Result<std::size_t, PortMapError> run_exchange(ExchangeTransport& transport, ByteView request, Duration timeout,
                                               std::span<std::uint8_t> buffer, const AnswerCheck& check);

// A UDP socket connected to the gateway's port (the kernel then drops datagrams from any other
// sender, and ICMP errors for the gateway come back as "connection refused" or "reset"), and this
// computer's IPv4 address towards it.
struct GatewaySocket {
    net::UniqueFd fd;
    Ipv4Octets local_address{};
};

// Binds 0.0.0.0 port 0 and connects (nothing is sent); NoGateway when the local address is not
// IPv4 or is 0.0.0.0, a socket error by its kind.
Result<GatewaySocket, PortMapError> open_gateway_socket(Ipv4Octets gateway, std::uint16_t port);

// Opens a socket to the gateway's port and runs the exchange on it with the monotonic clock.
// The accepted answer's bytes.
Result<Bytes, PortMapError> exchange_with_gateway(Ipv4Octets gateway, std::uint16_t port, Duration timeout,
                                                  ByteView request, const AnswerCheck& check);

}  // namespace vemo::portmap
