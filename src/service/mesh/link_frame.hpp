#pragma once
// Data frames of a connected peer link, their sequence and port rules, and the per-direction
// byte window. Pure: no sockets; the caller passes the nonce and the monotonic "now".
//
// LinkFrame, either way:
//   0  2  length L of the payload, big-endian; a receiver refuses L > 8192
//   2  L  NIP-44 v2 payload (raw bytes) under the sender's send_key
// Plaintext inside the payload:
//   0  8  sequence number, big-endian: 0 for the first frame of a connection in each direction
//   8  2  source port (0 in a keepalive)
//  10  2  destination port (0 in a keepalive)
//  12  D  datagram, 1 to 4096 bytes; none in a keepalive (exactly 12 bytes, both ports 0)
#include <cstdint>
#include <optional>

#include "common/clock.hpp"
#include "service/mesh/link_handshake.hpp"

namespace vemo::mesh {

inline constexpr std::uint16_t bridge_port_first = 49160;
inline constexpr std::uint16_t bridge_port_last = 49191;
inline constexpr std::size_t bridge_port_count = bridge_port_last - bridge_port_first + 1;
inline constexpr std::size_t max_bridge_datagram = 4096;
inline constexpr std::size_t max_link_frame = 8192;
inline constexpr std::size_t frame_header_size = 12;
inline constexpr std::size_t link_budget_bytes = 4'000'000;

inline bool is_bridge_port(std::uint16_t port) { return port >= bridge_port_first && port <= bridge_port_last; }

// One frame after decryption: a keepalive, or a datagram between two relay ports.
struct LinkFrameBody {
    bool keepalive = false;
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    Bytes datagram;
};

// The plaintext of a data frame (Invalid for ports outside 49160-49191 or a datagram of 0 or
// more than 4096 bytes) and of a keepalive.
LinkResult<Bytes> data_plaintext(std::uint64_t seq, std::uint16_t source_port, std::uint16_t destination_port,
                                 ByteView datagram);
Bytes keepalive_plaintext(std::uint64_t seq);
// Reads a decrypted plaintext expected to carry `expected_seq`: 12 to 4108 bytes, that sequence
// number, a keepalive exactly as above or a datagram between two bridge ports; else Invalid.
LinkResult<LinkFrameBody> read_plaintext(ByteView plaintext, std::uint64_t expected_seq);

// Encrypts the next frame of `keys` (a keepalive when `datagram` is empty and both ports are 0)
// and returns length and payload ready to write; send_seq advances only on success.
LinkResult<Bytes> seal_link_frame(LinkKeys& keys, std::uint16_t source_port, std::uint16_t destination_port,
                                  ByteView datagram, const Bytes32& nonce);
// The announced payload length from the 2-byte header; TooLarge above 8192.
LinkResult<std::size_t> link_frame_length(ByteView header);
// Decrypts and checks one received payload; receive_seq advances only on success.
LinkResult<LinkFrameBody> open_link_frame(LinkKeys& keys, ByteView payload);

// The byte budget of one direction of a link: bytes of NIP-44 payload counted in whole-second
// windows, each starting at the first frame after the previous one ran out; at most 4,000,000
// per window. (Not a token bucket: the count starts again from nothing with each window.)
class PerSecondByteWindow {
public:
    explicit PerSecondByteWindow(MonoTime start, std::size_t limit = link_budget_bytes)
        : window_start_(start), limit_(limit) {}

    // The receiver's rule: counts the bytes, false once the window's count is above the limit.
    bool count(std::size_t bytes, MonoTime now);
    // The sender's rule: admits and counts the bytes only when the window stays within the
    // limit, so a sender never goes beyond what its peer accepts; false means drop the frame.
    bool admit(std::size_t bytes, MonoTime now);
    std::size_t used() const { return count_; }

private:
    void roll(MonoTime now);
    MonoTime window_start_;
    std::size_t limit_;
    std::size_t count_ = 0;
};

}  // namespace vemo::mesh
