/*
 * Frames bridge datagrams for a link. A plaintext is an 8-byte sequence number and two ports,
 * followed either by the datagram or by nothing with both ports zero, which is a keepalive. seal
 * encrypts with nip44 under the send key and prefixes a 2-byte big-endian length. The reader
 * passes those 2 bytes to link_frame_length, then the payload to open, which decrypts and checks
 * the sequence. Each counter in LinkKeys advances only on success, so a replayed, dropped or
 * reordered frame fails the check.
 */
#include "service/mesh/link_frame.hpp"

#include <openssl/crypto.h>

#include "common/big_endian.hpp"
#include "link/nip44.hpp"

namespace vemo::mesh {
namespace {

Bytes header(std::uint64_t seq, std::uint16_t source_port, std::uint16_t destination_port) {
    Bytes out;
    append_u64_be(out, seq);
    append_u16_be(out, source_port);
    append_u16_be(out, destination_port);
    return out;
}

}  // namespace

LinkResult<Bytes> data_plaintext(std::uint64_t seq, std::uint16_t source_port, std::uint16_t destination_port,
                                 ByteView datagram) {
    if (!is_bridge_port(source_port) || !is_bridge_port(destination_port)) return LinkError::Invalid;
    // An empty datagram is refused so that a header-only plaintext always means keepalive.
    if (datagram.empty() || datagram.size() > max_bridge_datagram) return LinkError::Invalid;
    Bytes out = header(seq, source_port, destination_port);
    out.insert(out.end(), datagram.begin(), datagram.end());
    return out;
}

Bytes keepalive_plaintext(std::uint64_t seq) { return header(seq, 0, 0); }

LinkResult<LinkFrameBody> read_plaintext(ByteView plaintext, std::uint64_t expected_seq) {
    if (plaintext.size() < frame_header_size || plaintext.size() > frame_header_size + max_bridge_datagram)
        return LinkError::Invalid;
    if (read_u64_be(plaintext.data()) != expected_seq) return LinkError::Invalid;
    LinkFrameBody body;
    body.source_port = read_u16_be(plaintext.data() + 8);
    body.destination_port = read_u16_be(plaintext.data() + 10);
    // The plaintext is header-only: it is a keepalive, and any nonzero port makes it invalid.
    if (plaintext.size() == frame_header_size) {
        if (body.source_port != 0 || body.destination_port != 0) return LinkError::Invalid;
        body.keepalive = true;
        return body;
    }
    if (!is_bridge_port(body.source_port) || !is_bridge_port(body.destination_port)) return LinkError::Invalid;
    body.datagram.assign(plaintext.begin() + frame_header_size, plaintext.end());
    return body;
}

LinkResult<Bytes> seal_link_frame(LinkKeys& keys, std::uint16_t source_port, std::uint16_t destination_port,
                                  ByteView datagram, const Bytes32& nonce) {
    Bytes plain;
    // The keepalive path needs all three empty or zero. An empty datagram with a nonzero port
    // falls to data_plaintext and is refused as Invalid.
    if (datagram.empty() && source_port == 0 && destination_port == 0) {
        plain = keepalive_plaintext(keys.send_seq);
    } else {
        auto data = data_plaintext(keys.send_seq, source_port, destination_port, datagram);
        if (!data) return data.error();
        plain = std::move(*data);
    }
    auto payload = link::nip44_encrypt(plain, keys.send_key, nonce);
    // The plaintext is wiped whether or not encryption succeeded.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!payload) return payload.error();
    // An oversized frame leaves send_seq unchanged, so the counter stays in step with the frames
    // the peer actually gets.
    if (payload->size() > max_link_frame) return LinkError::TooLarge;
    Bytes out;
    out.reserve(2 + payload->size());
    append_u16_be(out, static_cast<std::uint16_t>(payload->size()));
    out.insert(out.end(), payload->begin(), payload->end());
    ++keys.send_seq;
    return out;
}

LinkResult<std::size_t> link_frame_length(ByteView header) {
    if (header.size() != 2) return LinkError::Invalid;
    std::size_t n = read_u16_be(header.data());
    if (n > max_link_frame) return LinkError::TooLarge;
    return n;
}

LinkResult<LinkFrameBody> open_link_frame(LinkKeys& keys, ByteView payload) {
    if (payload.size() > max_link_frame) return LinkError::TooLarge;
    auto plain = link::nip44_decrypt(payload, keys.receive_key);
    if (!plain) return plain.error();
    auto body = read_plaintext(*plain, keys.receive_seq);
    OPENSSL_cleanse(plain->data(), plain->size());
    if (!body) return body.error();
    // receive_seq moves only for a frame that decrypted and parsed, so a bad frame leaves the
    // expected number where it was.
    ++keys.receive_seq;
    return body;
}

void PerSecondByteWindow::roll(MonoTime now) {
    // Windows start at the first call a full second after the last start, not on clock seconds.
    // With limit 1000: count(600, t) is true, count(600, t+0.5s) is false with 1200 counted, and
    // the count is reset at t+1s.
    if (now - window_start_ >= std::chrono::seconds(1)) {
        window_start_ = now;
        count_ = 0;
    }
}

bool PerSecondByteWindow::count(std::size_t bytes, MonoTime now) {
    roll(now);
    // count always adds the bytes, even past the limit, and only reports the overrun; admit
    // refuses without adding anything.
    count_ += bytes;
    return count_ <= limit_;
}

bool PerSecondByteWindow::admit(std::size_t bytes, MonoTime now) {
    roll(now);
    if (count_ + bytes > limit_) return false;
    count_ += bytes;
    return true;
}

}  // namespace vemo::mesh
