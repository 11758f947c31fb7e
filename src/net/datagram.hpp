#pragma once
// One datagram at a time: receiving with a timeout, sending, and the errors that a UDP socket
// reports for an earlier datagram.
#include <chrono>
#include <span>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "net/io_result.hpp"

namespace vemo::net {

// One datagram into `buffer` (a longer one is cut to its size), waiting for it at most
// `timeout` (zero: only what is queued already): Ok with its size and source, WouldBlock when
// none came in time, or Failed. Interrupted waits go on with the time left.
IoResult receive_datagram(int fd, std::span<std::uint8_t> buffer, SocketAddress& source,
                          std::chrono::milliseconds timeout);
// sendto (or send when no address), retried when interrupted.
IoResult send_datagram(int fd, ByteView bytes, const SocketAddress* destination);

// An error that a UDP socket reports for an earlier datagram (an ICMP message), not a broken
// socket: reading goes on after it.
bool is_datagram_soft_error(int error);

}  // namespace vemo::net
