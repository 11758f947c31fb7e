#pragma once
// The network library under the relay and the service's own sockets (Linux): descriptors that
// close themselves, UDP and TCP socket helpers that report errors as values, and the batched
// datagram receive and send of the relay loop.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "common/result.hpp"

namespace vemo::net {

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
    // Hands the descriptor over without closing it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

inline std::error_code errno_code(int e) { return {e, std::system_category()}; }
inline std::error_code last_error() { return errno_code(errno); }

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

enum class IoStatus { Ok, WouldBlock, Closed, Failed };
struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t bytes = 0;
    int error = 0;  // errno when Failed
};

// One datagram into `buffer` (a longer one is cut to its size), waiting for it at most
// `timeout` (zero: only what is queued already): Ok with its size and source, WouldBlock when
// none came in time, or Failed. Interrupted waits go on with the time left.
IoResult receive_datagram(int fd, std::span<std::uint8_t> buffer, SocketAddress& source,
                          std::chrono::milliseconds timeout);
// sendto (or send when no address), retried when interrupted.
IoResult send_datagram(int fd, ByteView bytes, const SocketAddress* destination);

// Receives several datagrams with one call (recvmmsg) into fixed slots, each datagram at an
// offset inside its slot so that a header can be written in front of it. A call that returns
// fewer datagrams than it asked for found the queue empty (or met an error, which readiness
// reports again), so an edge-triggered reader may stop there without another call.
class DatagramBatch {
public:
    // Each datagram lands at `offset` in its slot with `tail` bytes left free behind the
    // longest one that fits.
    DatagramBatch(std::size_t slots, std::size_t slot_size, std::size_t offset, std::size_t tail);
    ~DatagramBatch();
    DatagramBatch(const DatagramBatch&) = delete;
    DatagramBatch& operator=(const DatagramBatch&) = delete;

    // Ok with the number of datagrams in `bytes` (at least 1), WouldBlock, or Failed.
    IoResult receive(int fd, std::size_t at_most);
    std::size_t slots() const { return slots_; }
    std::uint8_t* slot(std::size_t i) const { return memory_.get() + i * slot_size_; }
    std::size_t slot_size() const { return slot_size_; }
    std::size_t size(std::size_t i) const;
    SocketAddress source(std::size_t i) const;

private:
    struct Headers;
    std::size_t slots_;
    std::size_t slot_size_;
    std::size_t offset_;
    std::size_t tail_;
    std::unique_ptr<std::uint8_t[]> memory_;
    std::unique_ptr<Headers> headers_;
};

// Datagrams queued during a step and sent together (sendmmsg), the datagrams of one socket in
// the order they were queued; equal-sized datagrams to one destination go as one segmented
// send (UDP_SEGMENT), which the receiver still gets as separate datagrams. The queued bytes are not copied: they must stay where they are
// until the next flush, and a socket must not be closed while it has datagrams queued.
class DatagramOutbox {
public:
    explicit DatagramOutbox(std::size_t capacity);
    ~DatagramOutbox();
    DatagramOutbox(const DatagramOutbox&) = delete;
    DatagramOutbox& operator=(const DatagramOutbox&) = delete;

    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == capacity_; }
    // `weight` is added to the sent or failed total of the flush that sends it.
    void add(int fd, ByteView bytes, const SocketAddress* destination, std::uint64_t weight);

    struct Totals {
        std::uint64_t sent = 0;
        std::uint64_t sent_weight = 0;
        std::uint64_t failed = 0;
    };
    Totals flush();

    struct Entries;

private:
    std::size_t capacity_;
    std::size_t count_ = 0;
    bool segmentation_;  // UDP_SEGMENT: when the kernel has it, until it says otherwise
    std::unique_ptr<Entries> entries_;
};

// An error that a UDP socket reports for an earlier datagram (an ICMP message), not a broken
// socket: reading goes on after it.
bool is_datagram_soft_error(int error);

}  // namespace vemo::net
