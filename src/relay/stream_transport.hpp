#pragma once
// The byte stream under a TURN stream connection. Plain TCP here; a TLS layer can stand in
// its place and reuse the same framing, buffers and limits.
#include <memory>

#include "net/net.hpp"

namespace vemo::relay {

// The relay loop speaks of the network library's descriptors, results and socket calls.
using net::DatagramBatch;
using net::DatagramOutbox;
using net::IoResult;
using net::IoStatus;
using net::is_datagram_soft_error;
using net::last_error;
using net::local_address;
using net::open_bound_udp;
using net::open_tcp_listener;
using net::send_datagram;
using net::UniqueFd;

class StreamTransport {
public:
    virtual ~StreamTransport() = default;
    virtual int fd() const = 0;
    // Ok with bytes > 0, WouldBlock, Closed (end of stream) or Failed.
    virtual IoResult read(std::span<std::uint8_t> buffer) = 0;
    // Ok with the bytes taken (possibly 0), WouldBlock or Failed.
    virtual IoResult write(ByteView bytes) = 0;
    // True while the transport itself needs write readiness (a TLS handshake, say), apart
    // from any queued application bytes.
    virtual bool wants_write() const { return false; }
};

std::unique_ptr<StreamTransport> make_tcp_transport(UniqueFd fd);

}  // namespace vemo::relay
