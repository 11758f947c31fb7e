/*
 * Plain TCP transport: a non-blocking socket read and written directly, each call mapping the
 * result onto IoStatus and retrying only when a signal interrupts it.
 */
#include "relay/stream_transport.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <climits>

namespace vemo::relay {
namespace {

class TcpTransport final : public StreamTransport {
public:
    explicit TcpTransport(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const override { return fd_.get(); }

    IoResult read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (n > 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
            // recv returns 0 at end of stream, which is reported as Closed.
            if (n == 0) return {IoStatus::Closed, 0, 0};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
            return {IoStatus::Failed, 0, errno};
        }
    }

    IoResult write(ByteView bytes) override {
        // At most INT_MAX bytes go per call; the caller sees the smaller count and offers the rest
        // later.
        std::size_t size = std::min<std::size_t>(bytes.size(), INT_MAX);
        for (;;) {
            // MSG_NOSIGNAL makes a reset peer fail here with EPIPE instead of raising SIGPIPE.
            ssize_t n = ::send(fd_.get(), bytes.data(), size, MSG_NOSIGNAL);
            if (n >= 0) return {IoStatus::Ok, static_cast<std::size_t>(n), 0};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock, 0, 0};
            return {IoStatus::Failed, 0, errno};
        }
    }

private:
    UniqueFd fd_;
};

}  // namespace

std::unique_ptr<StreamTransport> make_tcp_transport(UniqueFd fd) {
    return std::make_unique<TcpTransport>(std::move(fd));
}

}  // namespace vemo::relay
