/*
 * Runs one UDP request/answer exchange with the gateway. run_exchange drives the retry schedule
 * through the ExchangeTransport interface: it sends the request, receives until a doubling wait or
 * the overall deadline ends, and hands each datagram to the caller's AnswerCheck. SocketTransport
 * is the real transport, over a file descriptor and the monotonic clock. open_gateway_socket makes
 * the connected UDP socket and reads this side's IPv4 address. exchange_with_gateway ties these
 * together with a stack buffer of exchange_buffer_size bytes and copies out only the accepted
 * answer.
 */
#include "portmap/exchange.hpp"

#include "net/datagram.hpp"
#include "net/socket.hpp"

#include <algorithm>
#include <array>

namespace vemo::portmap {

namespace {

// On a connected UDP socket an ICMP error from the gateway surfaces as connection refused or
// reset; both callers treat it as the gateway's silence rather than as a local failure.
bool is_icmp_refusal(IoErrorKind kind) {
    return kind == IoErrorKind::ConnectionRefused || kind == IoErrorKind::ConnectionReset;
}

class SocketTransport final : public ExchangeTransport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    Instant now() override { return real_clock().monotonic(); }
    std::optional<IoErrorKind> send(ByteView datagram) override {
        const net::IoResult sent = net::send_datagram(fd_, datagram, nullptr);
        // Only a complete send is success; a datagram written short is reported as WriteZero.
        if (sent.status == net::IoStatus::Ok)
            return sent.bytes == datagram.size() ? std::nullopt : std::optional(IoErrorKind::WriteZero);
        return io_error_kind_from_errno(sent.error);
    }
    // Whole milliseconds, rounded up so that a short wait still waits.
    Result<std::size_t, IoErrorKind> receive(std::span<std::uint8_t> buffer, Duration wait) override {
        SocketAddress from;
        // A wait already past becomes 0 ms instead of a negative timeout.
        const auto ms = std::max(std::chrono::ceil<std::chrono::milliseconds>(wait), std::chrono::milliseconds(0));
        const net::IoResult got = net::receive_datagram(fd_, buffer, from, ms);
        switch (got.status) {
            case net::IoStatus::Ok: return got.bytes;
            // No datagram within the wait is reported as TimedOut, which run_exchange takes as the
            // end of the current wait and a cue to resend.
            case net::IoStatus::WouldBlock: return IoErrorKind::TimedOut;
            default: return io_error_kind_from_errno(got.error);
        }
    }

private:
    int fd_;
};

}  // namespace

Result<std::size_t, PortMapError> run_exchange(ExchangeTransport& transport, ByteView request, Duration timeout,
                                               std::span<std::uint8_t> buffer, const AnswerCheck& check) {
    // The deadline is fixed once, so resends and rejected answers never extend the whole exchange.
    const Instant deadline = transport.now() + timeout;
    // The wait after each send starts at 250 ms and doubles after every send.
    Duration interval = std::chrono::milliseconds(250);
    std::optional<std::string_view> last_rejection;
    // With a rejected answer seen, a silent end reports InvalidReply with the latest rejection's
    // detail; with none, NoAnswer.
    auto silent_end = [&]() -> PortMapError {
        return last_rejection ? PortMapError::invalid_reply(*last_rejection) : PortMapError::no_answer();
    };

    // Every pass either sends once and waits until a later instant, or returns; the deadline
    // bounds both loops.
    for (;;) {
        Instant now = transport.now();
        if (now >= deadline) return silent_end();
        if (auto error = transport.send(request)) {
            if (is_icmp_refusal(*error)) return silent_end();
            return port_map_error_from_io(*error);
        }
        // Example with a 1 s timeout: the sends at 0 and 0.25 s wait until 0.25 and 0.75 s. The
        // send at 0.75 s waits until min(1.75, 1.0) = 1.0 s, and the next pass then returns at the
        // deadline after three sends.
        const Instant wait_until = std::min(now + interval, deadline);
        interval *= 2;
        // The clock is read again after each datagram, so the time spent on rejected answers comes
        // out of the same wait.
        for (now = transport.now(); now < wait_until; now = transport.now()) {
            auto received = transport.receive(buffer, wait_until - now);
            if (!received) {
                IoErrorKind kind = received.error();
                // A timeout ends this wait and goes back to resend.
                if (kind == IoErrorKind::TimedOut || kind == IoErrorKind::WouldBlock) break;
                // An interrupted receive is retried with whatever time is left.
                if (kind == IoErrorKind::Interrupted) continue;
                if (is_icmp_refusal(kind)) return silent_end();
                return PortMapError::local_io(kind);
            }
            // A reported length above the buffer is cut to the buffer's size, so the check never
            // reads past it.
            std::size_t n = std::min(*received, buffer.size());
            AnswerVerdict verdict = check(ByteView(buffer.data(), n));
            if (std::holds_alternative<Accepted>(verdict)) return n;
            if (auto* rejected = std::get_if<Rejected>(&verdict)) {
                last_rejection = rejected->detail;
                continue;
            }
            // The only remaining alternative is a PortMapError, which ends the exchange with that
            // error.
            return std::get<PortMapError>(std::move(verdict));
        }
    }
}

Result<GatewaySocket, PortMapError> open_gateway_socket(Ipv4Octets gateway, std::uint16_t port) {
    auto fd = net::open_udp(IpAddress::Family::V4);
    if (!fd) return port_map_error_from_io(fd.error());
    // Port 0 lets the kernel choose the local port.
    if (auto ec = net::bind_to(fd->get(), SocketAddress::v4({0, 0, 0, 0}, 0))) return port_map_error_from_io(ec);
    if (auto ec = net::connect_to(fd->get(), SocketAddress::v4(gateway, port))) return port_map_error_from_io(ec);
    // Reading the local address after connect gives the source address the kernel chose for the
    // route to the gateway.
    auto local = net::local_address(fd->get());
    if (!local) return port_map_error_from_io(local.error());
    if (!local->ip.is_v4() || local->ip.is_unspecified()) return PortMapError::no_gateway();
    return GatewaySocket{std::move(*fd), local->ip.v4_octets()};
}

Result<Bytes, PortMapError> exchange_with_gateway(Ipv4Octets gateway, std::uint16_t port, Duration timeout,
                                                  ByteView request, const AnswerCheck& check) {
    auto opened = open_gateway_socket(gateway, port);
    if (!opened) return opened.error();
    // The transport only holds the descriptor number; `opened` owns it and closes it when this
    // function returns.
    SocketTransport transport(opened->fd.get());
    std::array<std::uint8_t, exchange_buffer_size> buffer{};
    auto n = run_exchange(transport, request, timeout, buffer, check);
    if (!n) return n.error();
    // Only the first n bytes, the accepted answer, are copied out.
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
}

}  // namespace vemo::portmap
