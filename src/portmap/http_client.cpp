/*
 * Carries one HTTP request over a fresh non-blocking TCP connection to an IPv4 address.
 * http_exchange connects, writes the text from build_http_request, and passes everything received
 * so far to read_response until the response is complete or refused. Each step that would block
 * goes through wait_for, which polls against the single deadline computed at the start. A deadline
 * passing at any stage ends the exchange with NoAnswer.
 */
#include "portmap/http_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/socket.hpp"
#include "net/unique_fd.hpp"

namespace vemo::portmap {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Milliseconds to wait in poll until the deadline, rounded up; 0 when it has passed.
int poll_wait(SteadyClock::time_point deadline) {
    auto left = deadline - SteadyClock::now();
    // A result of 0 means the time is up, so wait_for never calls poll with a zero wait.
    if (left <= SteadyClock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // The wait is capped at one hour so the cast to int cannot overflow; a longer deadline is
    // reached through repeated polls in wait_for's loop.
    return static_cast<int>(std::min<std::int64_t>(ms, 60 * 60 * 1000));
}

// Waits for the events until the deadline: true when ready, false when the time ran out,
// the error when poll failed.
Result<bool, std::error_code> wait_for(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        int wait = poll_wait(deadline);
        if (wait == 0) return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, wait);
        if (n > 0) return true;
        // EINTR, or poll timing out, loops back, recomputes the remaining time and stops once
        // poll_wait gives 0.
        if (n < 0 && errno != EINTR) return {in_place_error, net::last_error()};
    }
}

}  // namespace

Result<HttpResponse, PortMapError> http_exchange(const HttpUrl& url, std::string_view method,
                                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                                 ByteView body, std::size_t max_body, Duration timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    // A zero or negative timeout gives NoAnswer before any socket is opened.
    if (timeout <= Duration::zero()) return PortMapError::no_answer();

    net::UniqueFd socket{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!socket) return port_map_error_from_io(net::last_error());
    if (auto ec = net::connect_to(socket.get(), SocketAddress::v4(url.host, url.port))) {
        // A non-blocking connect normally reports EINPROGRESS, and an interrupted one goes on in
        // the background; both wait for the socket to become writable.
        if (ec.value() != EINPROGRESS && ec.value() != EINTR) return port_map_error_from_io(ec);
        auto ready = wait_for(socket.get(), POLLOUT, deadline);
        if (!ready) return port_map_error_from_io(ready.error());
        if (!*ready) return PortMapError::no_answer();
        int error = 0;
        socklen_t length = sizeof error;
        // Writability alone does not say whether the connect succeeded; SO_ERROR gives its
        // outcome, and if getsockopt fails its own errno is used instead.
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) return port_map_error_from_io(net::errno_code(error));
    }

    Bytes request = build_http_request(url, method, headers, body);
    std::size_t sent = 0;
    while (sent < request.size()) {
        auto ready = wait_for(socket.get(), POLLOUT, deadline);
        if (!ready) return port_map_error_from_io(ready.error());
        if (!*ready) return PortMapError::no_answer();
        // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            // A busy or interrupted send goes back to poll instead of failing.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return port_map_error_from_io(net::last_error());
        }
        if (n == 0) return PortMapError::local_io(IoErrorKind::WriteZero);
        sent += static_cast<std::size_t>(n);
    }

    Bytes received;
    std::uint8_t buffer[4096];
    for (;;) {
        auto ready = wait_for(socket.get(), POLLIN, deadline);
        if (!ready) return port_map_error_from_io(ready.error());
        if (!*ready) return PortMapError::no_answer();
        // A return of 0 means the peer closed its side; it is passed on as `ended`.
        ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return port_map_error_from_io(net::last_error());
        }
        received.insert(received.end(), buffer, buffer + n);
        // The reader parses the whole buffer from the start on every call. It refuses once
        // received passes max_received, which bounds the buffer's growth, and it never returns
        // NeedMore once the stream has ended, so this loop always finishes.
        ResponseRead read = read_response(received, max_body, n == 0);
        switch (read.kind) {
            case ResponseRead::Kind::Complete: return std::move(read.response);
            case ResponseRead::Kind::Refused: return PortMapError::invalid_reply(read.detail);
            case ResponseRead::Kind::NeedMore: break;
        }
    }
}

}  // namespace vemo::portmap
