/*
 * Builds and checks the peer handshake event. build_peer_handshake signs a kind 24184 event whose
 * tags carry the receiver key, the challenge and nonce in lower-case hex, and an expiration 30
 * seconds after now. check_peer_handshake runs the addressed-event check first, so kind,
 * addressing, time windows and signature are settled before the sender, content, challenge and
 * nonce are compared.
 */
#include "link/handshake.hpp"

#include "link/control.hpp"
#include "link/identity.hpp"

namespace vemo::link {

LinkResult<Event> build_peer_handshake(const NodeIdentity& identity, std::string_view receiver_key_hex,
                                       const Bytes32& challenge, const Bytes32& nonce, std::uint64_t now,
                                       const RandomSource& random) {
    Tags tags = {{"p", std::string(receiver_key_hex)},
                 {"challenge", hex_lower(challenge)},
                 {"nonce", hex_lower(nonce)},
                 {"expiration", std::to_string(saturating_add(now, 30))}};
    return sign_event(identity, kind_peer_handshake, std::move(tags), std::string(peer_handshake_content), now, random);
}

LinkStatus check_peer_handshake(const Event& event, std::string_view expected_sender_hex, std::string_view own_key_hex,
                                const Bytes32& challenge, const Bytes32& nonce, std::uint64_t now) {
    if (auto addressed = check_addressed_event(event, own_key_hex, kind_peer_handshake, now); !addressed)
        return addressed.error();
    if (event.pubkey != expected_sender_hex) return LinkError::Authenticity;
    if (event.content != peer_handshake_content) return LinkError::Authenticity;
    auto c = unique_tag_value(event.tags, "challenge");
    if (!c) return c.error();
    // The tag is compared with the lower-case hex of the expected value, so an upper-case spelling
    // of the same bytes fails with Authenticity.
    if (*c != hex_lower(challenge)) return LinkError::Authenticity;
    auto n = unique_tag_value(event.tags, "nonce");
    if (!n) return n.error();
    if (*n != hex_lower(nonce)) return LinkError::Authenticity;
    return {};
}

}  // namespace vemo::link
