#pragma once
// The byte stream under a TURN stream connection. Plain TCP here; a TLS layer can stand in
// its place and reuse the same framing, buffers and limits.
#include <memory>
#include <span>

#include "common/bytes.hpp"
#include "net/io_result.hpp"
#include "net/unique_fd.hpp"

namespace vemo::relay {

// A stream transport speaks of the network library's descriptors and results.
using net::IoResult;
using net::IoStatus;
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
