#pragma once
// The peer-link handshake on the wire, and the keys it yields. Pure: no sockets, no clocks.
//
// LinkHello, acceptor -> dialer, 37 bytes (written as the first 5, then the challenge):
//   0  4  "VEMO"
//   4  1  version 0x01
//   5 32  challenge
// HandshakeFrame, either way:
//   0  2  length N of the JSON text, big-endian, at most 2048
//   2  N  compact record-form JSON of a kind 24184 event
//
// Keys: PRK = HKDF-Extract(salt = challenge | nonce, ikm = shared x);
//       OKM = HKDF-Expand(PRK, "vemo-peer-v1/directions", 64);
//       OKM[0..32) protects dialer -> acceptor frames, OKM[32..64) acceptor -> dialer frames.
// Each half is a NIP-44 v2 conversation key as it stands.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link/event.hpp"

namespace vemo::link {
class NodeIdentity;
}

namespace vemo::mesh {

using link::Bytes32;
using link::Event;
using link::LinkError;
using link::LinkResult;
using link::LinkStatus;

inline constexpr std::array<std::uint8_t, 5> link_hello_prefix = {'V', 'E', 'M', 'O', 0x01};
inline constexpr std::size_t link_hello_size = 37;
inline constexpr std::size_t max_handshake_json = 2048;
inline constexpr std::string_view link_keys_info = "vemo-peer-v1/directions";

enum class LinkRole { Dialer, Acceptor };

// The node whose key hex sorts first dials; the other accepts.
inline LinkRole link_role(std::string_view own_key_hex, std::string_view peer_key_hex) {
    return own_key_hex < peer_key_hex ? LinkRole::Dialer : LinkRole::Acceptor;
}

// The key state of one connected link; sequence numbers start at 0 in both directions.
struct LinkKeys {
    Bytes32 send_key{};
    std::uint64_t send_seq = 0;
    Bytes32 receive_key{};
    std::uint64_t receive_seq = 0;
};

// The 64 directional key bytes from the shared x coordinate, the challenge and the nonce.
std::array<std::uint8_t, 64> link_key_material(const Bytes32& shared_x, const Bytes32& challenge, const Bytes32& nonce);
// The keys of one side: the dialer sends with the first half, the acceptor with the second.
LinkKeys link_keys_from_shared_x(const Bytes32& shared_x, const Bytes32& challenge, const Bytes32& nonce,
                                 LinkRole role);
// The same with the ECDH of the node's identity and the peer's key (Crypto/Encoding on failure).
LinkResult<LinkKeys> derive_link_keys(const link::NodeIdentity& identity, std::string_view peer_key_hex,
                                      const Bytes32& challenge, const Bytes32& nonce, LinkRole role);

// The whole 37-byte hello.
std::array<std::uint8_t, link_hello_size> encode_link_hello(const Bytes32& challenge);
// The challenge of a received hello; Invalid for other magic bytes or another version.
LinkResult<Bytes32> read_link_hello(ByteView hello);

// The 2-byte length followed by the record-form JSON; TooLarge above 2048 bytes of JSON.
LinkResult<Bytes> encode_handshake_frame(const Event& event);
// The announced JSON length from the first 2 bytes; TooLarge above 2048 (the body is not read).
LinkResult<std::size_t> handshake_frame_length(ByteView header);
// The event of a frame body, in either JSON form, with its signature verified.
LinkResult<Event> read_handshake_body(ByteView body);

// The acceptor's checks of the dialer's event, in order: the sender must dial by the role rule,
// must be in the peer table with an unexpired advert (`advert_expiration` gives the stored
// expiration, nullopt when absent or the table is unreadable), must carry one well-formed
// nonce tag, and the event must answer this challenge. Returns the dialer's nonce.
LinkResult<Bytes32> check_dialer_handshake(
    const Event& event, std::string_view own_key_hex, const Bytes32& challenge, std::uint64_t now,
    const std::function<std::optional<std::uint64_t>(std::string_view key_hex)>& advert_expiration);

}  // namespace vemo::mesh
