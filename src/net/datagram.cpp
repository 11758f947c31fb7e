/*
 * Wraps recvfrom and sendto for single datagrams, retrying on EINTR. receive_datagram always tries
 * a non-blocking read first and polls only when the queue is empty. It loops until a datagram
 * arrives, a hard error occurs, or the deadline passes.
 */
#include "net/datagram.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace vemo::net {

IoResult receive_datagram(int fd, std::span<std::uint8_t> buffer, SocketAddress& source,
                          std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    // The deadline is fixed at the first empty read, so spurious wake-ups and interrupted polls
    // never extend the total wait.
    std::optional<clock::time_point> deadline;  // read only when the queue is empty
    for (;;) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
        if (n >= 0) {
            source = from_sockaddr(ss);
            return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::Failed, 0, errno};
        if (timeout.count() <= 0) return {IoStatus::WouldBlock, 0, 0};
        if (!deadline) deadline = clock::now() + timeout;
        // Rounding up means 0.3 ms left waits 1 ms instead of returning early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock::now());
        if (left.count() <= 0) return {IoStatus::WouldBlock, 0, 0};
        pollfd p{fd, POLLIN, 0};
        // The wait is capped at 2^30 ms so it fits poll's int argument.
        int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
        // A timeout, readiness or EINTR all loop back to recvfrom, which then reports data, an
        // error, or an empty queue.
        if (r < 0 && errno != EINTR) return {IoStatus::Failed, 0, errno};
    }
}

IoResult send_datagram(int fd, ByteView bytes, const SocketAddress* destination) {
    sockaddr_storage ss;
    socklen_t len = 0;
    // With no destination, a zero length and a null address make sendto act as send on a connected
    // socket.
    if (destination) len = to_sockaddr(*destination, ss);
    for (;;) {
        ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                             destination ? reinterpret_cast<sockaddr*>(&ss) : nullptr, len);
        if (n >= 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
        if (errno == EINTR) continue;
        // Unlike receive_datagram, a WouldBlock here carries the errno.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, errno};
        return {IoStatus::Failed, 0, errno};
    }
}

bool is_datagram_soft_error(int error) {
    switch (error) {
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EPROTO:
        case EMSGSIZE: return true;
        default: return false;
    }
}

}  // namespace vemo::net
