/*
 * Fakes a UDP gateway on the loopback address for the mapper's tests. The constructor binds a port
 * the kernel picks and starts a thread running serve. serve polls the socket, records each
 * datagram under the mutex, asks the current handler for a reply and sends any reply back to the
 * sender's address. The destructor raises the stop flag and joins the thread before closing the
 * socket. natpmp_grant builds replies in NAT-PMP form, suitable for use as a handler.
 */
#include "scripted_gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "common/big_endian.hpp"

namespace vemo::portmap {

ScriptedGateway::ScriptedGateway(Handler handler) : handler_(std::move(handler)) {
    // SOCK_CLOEXEC keeps the descriptor out of any child process the tests start.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port is left at 0, so bind picks a free one; getsockname then reads that port back.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        throw std::runtime_error("bind");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts last, once fd_ and port_ are set, because serve reads fd_ straight away.
    thread_ = std::thread([this] { serve(); });
}

ScriptedGateway::~ScriptedGateway() {
    // serve checks stop_ at least every 20 ms, so the join returns quickly. The socket is closed
    // only after the join, so the thread never uses a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void ScriptedGateway::set_handler(Handler h) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
}

std::vector<Bytes> ScriptedGateway::requests() {
    std::lock_guard lock(mutex_);
    // A copy is returned, so the caller can inspect it while serve keeps appending.
    return requests_;
}

void ScriptedGateway::serve() {
    // Bounded by the stop flag: every wait is 20 ms.
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        Bytes request(buffer, buffer + n);
        std::optional<Bytes> reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // The handler runs with the lock held, so set_handler cannot swap it mid-call. The
            // reply is sent after the lock is released.
            if (handler_) reply = handler_(request);
        }
        if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
}

std::optional<Bytes> natpmp_grant(const Bytes& req, std::uint32_t epoch, Ipv4Octets address) {
    if (req.size() == 2 && req[0] == 0 && req[1] == 0) {
        // Reply to a two-byte address request: opcode 0x80, result 0, the epoch at byte 4 and the
        // address at bytes 8–11.
        Bytes b{0, 0x80, 0, 0, 0, 0, 0, 0, address[0], address[1], address[2], address[3]};
        write_u32_be(&b[4], epoch);
        return b;
    }
    if (req.size() == 12 && req[0] == 0) {
        Bytes b(16, 0);
        b[1] = static_cast<std::uint8_t>(0x80 | req[1]);
        write_u32_be(&b[4], epoch);
        b[8] = req[4], b[9] = req[5];
        // The suggested port is taken from request bytes 6–7; 0 means no suggestion and becomes
        // 62000. Example: suggestion 0 with lifetime 3600 gives port 62000 and lifetime 3600.
        std::uint16_t port = read_u16_be(req.data() + 6) ? read_u16_be(req.data() + 6) : 62000;
        // A lifetime of 0 is a delete, so the reply carries port 0.
        if (read_u32_be(req.data() + 8) == 0) port = 0;
        write_u16_be(&b[10], port);
        b[12] = req[8], b[13] = req[9], b[14] = req[10], b[15] = req[11];
        return b;
    }
    return std::nullopt;
}

}  // namespace vemo::portmap
