#pragma once
// The peer-link handshake event (kind 24184): addressed to the other node, binding the
// acceptor's challenge and the dialer's nonce, alive for 30 seconds, content "vemo-peer-v1".
//   tags: ["p", receiver key] ["challenge", hex] ["nonce", hex] ["expiration", now + 30]
#include "link/event.hpp"

namespace vemo::link {

class NodeIdentity;

inline constexpr std::string_view peer_handshake_content = "vemo-peer-v1";

LinkResult<Event> build_peer_handshake(const NodeIdentity& identity, std::string_view receiver_key_hex,
                                       const Bytes32& challenge, const Bytes32& nonce, std::uint64_t now,
                                       const RandomSource& random = os_random);

// Addressed-event check (kind 24184, own key), then sender, content, challenge and nonce.
LinkStatus check_peer_handshake(const Event& event, std::string_view expected_sender_hex, std::string_view own_key_hex,
                                const Bytes32& challenge, const Bytes32& nonce, std::uint64_t now);

}  // namespace vemo::link
