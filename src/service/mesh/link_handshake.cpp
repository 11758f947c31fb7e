/*
 * Derives the two directional link keys and reads and writes the hello and handshake frames. The
 * ECDH shared x coordinate goes through HKDF-SHA256, salted with the acceptor's challenge and the
 * dialer's nonce, and the 64 output bytes are split between the two directions by role.
 * check_dialer_handshake validates the dialer's event and returns its nonce, one of the salt
 * inputs derive_link_keys takes. Every intermediate secret (PRK, OKM, the halves and the shared x)
 * is wiped with OPENSSL_cleanse before returning.
 */
#include "service/mesh/link_handshake.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/big_endian.hpp"
#include "common/crypto.hpp"
#include "link/handshake.hpp"
#include "link/identity.hpp"

namespace vemo::mesh {

std::array<std::uint8_t, 64> link_key_material(const Bytes32& shared_x, const Bytes32& challenge,
                                               const Bytes32& nonce) {
    // The salt is the challenge in bytes 0..31 and the nonce in 32..63; both sides must use this
    // order or their keys differ.
    std::array<std::uint8_t, 64> salt{};
    std::copy(challenge.begin(), challenge.end(), salt.begin());
    std::copy(nonce.begin(), nonce.end(), salt.begin() + 32);
    auto prk = hkdf_extract_sha256(salt, shared_x);
    // The 64 bytes requested here match the size of `out`, so the copy below fills it exactly.
    Bytes okm = hkdf_expand_sha256(prk, as_bytes(link_keys_info), 64);
    std::array<std::uint8_t, 64> out{};
    std::copy(okm.begin(), okm.end(), out.begin());
    // PRK and OKM are wiped so no key material outlives this call in freed memory.
    OPENSSL_cleanse(prk.data(), prk.size());
    OPENSSL_cleanse(okm.data(), okm.size());
    return out;
}

LinkKeys link_keys_from_shared_x(const Bytes32& shared_x, const Bytes32& challenge, const Bytes32& nonce,
                                 LinkRole role) {
    auto okm = link_key_material(shared_x, challenge, nonce);
    Bytes32 first{};
    Bytes32 second{};
    std::copy(okm.begin(), okm.begin() + 32, first.begin());
    std::copy(okm.begin() + 32, okm.end(), second.begin());
    OPENSSL_cleanse(okm.data(), okm.size());
    LinkKeys keys;
    // The dialer sends with the first half and receives with the second, and the acceptor the
    // reverse, so each side's send_key equals the other's receive_key.
    keys.send_key = role == LinkRole::Dialer ? first : second;
    keys.receive_key = role == LinkRole::Dialer ? second : first;
    OPENSSL_cleanse(first.data(), first.size());
    OPENSSL_cleanse(second.data(), second.size());
    return keys;
}

LinkResult<LinkKeys> derive_link_keys(const link::NodeIdentity& identity, std::string_view peer_key_hex,
                                      const Bytes32& challenge, const Bytes32& nonce, LinkRole role) {
    auto x = link::shared_x(identity, peer_key_hex);
    // An ECDH failure passes its error through unchanged and no keys are produced.
    if (!x) return x.error();
    LinkKeys keys = link_keys_from_shared_x(*x, challenge, nonce, role);
    OPENSSL_cleanse(x->data(), x->size());
    return keys;
}

std::array<std::uint8_t, link_hello_size> encode_link_hello(const Bytes32& challenge) {
    std::array<std::uint8_t, link_hello_size> out{};
    std::copy(link_hello_prefix.begin(), link_hello_prefix.end(), out.begin());
    std::copy(challenge.begin(), challenge.end(), out.begin() + link_hello_prefix.size());
    return out;
}

LinkResult<Bytes32> read_link_hello(ByteView hello) {
    // A hello must be exactly 37 bytes; because the version byte is part of the 5-byte prefix,
    // another version fails the same comparison as other magic bytes.
    if (hello.size() != link_hello_size) return LinkError::Invalid;
    if (!std::equal(link_hello_prefix.begin(), link_hello_prefix.end(), hello.begin())) return LinkError::Invalid;
    Bytes32 challenge{};
    std::copy(hello.begin() + link_hello_prefix.size(), hello.end(), challenge.begin());
    return challenge;
}

LinkResult<Bytes> encode_handshake_frame(const Event& event) {
    auto text = link::event_record_json(event);
    if (!text) return text.error();
    // The limit is checked before the cast below, so the length always fits in the 2-byte header
    // (2048 < 65535).
    if (text->size() > max_handshake_json) return LinkError::TooLarge;
    Bytes out;
    out.reserve(2 + text->size());
    append_u16_be(out, static_cast<std::uint16_t>(text->size()));
    out.insert(out.end(), text->begin(), text->end());
    return out;
}

LinkResult<std::size_t> handshake_frame_length(ByteView header) {
    // The header is read and bounded before any body, so a caller never has to buffer more than
    // 2048 bytes.
    if (header.size() != 2) return LinkError::Invalid;
    std::size_t n = read_u16_be(header.data());
    if (n > max_handshake_json) return LinkError::TooLarge;
    return n;
}

LinkResult<Event> read_handshake_body(ByteView body) {
    // An oversized body is refused before parsing; any parse failure becomes Encoding, while a
    // signature failure keeps verify_event's own error.
    if (body.size() > max_handshake_json) return LinkError::TooLarge;
    auto event = link::parse_event_json(as_text(body));
    if (!event) return LinkError::Encoding;
    if (auto verified = link::verify_event(*event); !verified) return verified.error();
    return std::move(*event);
}

LinkResult<Bytes32> check_dialer_handshake(
    const Event& event, std::string_view own_key_hex, const Bytes32& challenge, std::uint64_t now,
    const std::function<std::optional<std::uint64_t>(std::string_view key_hex)>& advert_expiration) {
    // The sender's key is passed in the "own" position: for sender "1a…" and own "2b…", "1a" <
    // "2b" gives Dialer, so the check passes.
    if (link_role(event.pubkey, own_key_hex) != LinkRole::Dialer) return LinkError::Authenticity;
    auto expiration = advert_expiration(event.pubkey);
    // An expiration equal to now counts as expired, as in prune_expired.
    if (!expiration || *expiration <= now) return LinkError::Authenticity;
    auto nonce_text = link::unique_tag_value(event.tags, "nonce");
    if (!nonce_text) return nonce_text.error();
    auto nonce = link::decode_hex32(*nonce_text);
    if (!nonce) return nonce.error();
    // Only after the final check against this challenge and the decoded nonce passes is that nonce
    // returned.
    if (auto checked = link::check_peer_handshake(event, event.pubkey, own_key_hex, challenge, *nonce, now); !checked)
        return checked.error();
    return *nonce;
}

}  // namespace vemo::mesh
