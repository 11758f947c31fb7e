#pragma once
// The node's secp256k1 identity, derived afresh at every start from the configured secret:
// k = HMAC-SHA256(secret, "vemo-link-identity-v1"). Immutable once made; share it read-only
// (std::shared_ptr<const NodeIdentity>) between threads.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/event.hpp"

namespace vemo::link {

class NodeIdentity {
public:
    NodeIdentity(const NodeIdentity&) = default;
    NodeIdentity& operator=(const NodeIdentity&) = default;
    ~NodeIdentity();

    const std::string& public_key_hex() const { return public_hex_; }
    const Bytes32& public_key() const { return public_key_; }

private:
    NodeIdentity() = default;
    friend LinkResult<NodeIdentity> identity_from_secret_key(const Bytes32& secret_key);
    friend LinkResult<Event> sign_event(const NodeIdentity&, std::uint16_t, Tags, std::string, std::uint64_t,
                                        const RandomSource&);
    friend LinkResult<Bytes32> shared_x(const NodeIdentity&, std::string_view);
    friend LinkResult<Bytes64> sign_digest(const NodeIdentity&, const Bytes32&, const Bytes32&);

    Bytes32 secret_{};
    std::array<std::uint8_t, 96> keypair_{};  // libsecp256k1's opaque keypair
    Bytes32 public_key_{};
    std::string public_hex_;
};

// Crypto for a secret shorter than 32 bytes or an HMAC output that is no valid secret key.
LinkResult<NodeIdentity> derive_identity(ByteView secret);

inline const std::string& public_key_hex(const NodeIdentity& identity) { return identity.public_key_hex(); }

// The x coordinate of k times the even-y lift of the peer's key, unhashed: the shared secret
// both sides of a NIP-44 conversation obtain. Encoding for bad hex, Crypto for no curve point.
LinkResult<Bytes32> shared_x(const NodeIdentity& identity, std::string_view peer_key_hex);

// BIP-340 signature of a 32-byte digest with the given auxiliary randomness.
LinkResult<Bytes64> sign_digest(const NodeIdentity& identity, const Bytes32& digest, const Bytes32& aux);

}  // namespace vemo::link
