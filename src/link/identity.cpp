/*
 * Holds the node's secp256k1 key and the operations that need its secret: making the identity,
 * ECDH for NIP-44 and BIP-340 signing, plus the public-key checks used by event verification.
 * Every function takes the single process-wide context from secp_context. The keypair is built
 * once in identity_from_secret_key and kept as opaque bytes that sign_digest reinterprets; the
 * secret and keypair are wiped when an identity is destroyed.
 */
#include "link/identity.hpp"

#include <openssl/crypto.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstring>

#include "common/crypto.hpp"
#include "link/identity_for_tests.hpp"
#include "link/secp_context.hpp"

namespace vemo::link {

// keypair_ is a 96-byte array reinterpreted as the library's keypair type; the build fails if that
// type has another size.
static_assert(sizeof(secp256k1_keypair) == 96, "keypair storage size");

namespace {

const secp256k1_keypair* as_keypair(const std::array<std::uint8_t, 96>& storage) {
    return reinterpret_cast<const secp256k1_keypair*>(storage.data());
}

// Returns x and y of the product as they are; the caller keeps x.
int copy_xy(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
    std::memcpy(out, x32, 32);
    std::memcpy(out + 32, y32, 32);
    return 1;
}

}  // namespace

secp256k1_context* secp_context() {
    // One context for the whole process, randomised once against side channels and then only
    // read, which libsecp256k1 allows from any number of threads.
    static secp256k1_context* ctx = [] {
        secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<std::uint8_t, 32> seed{};
        if (os_random(seed)) {
            int ok = secp256k1_context_randomize(c, seed.data());
            (void)ok;
        }
        // The seed is wiped whether or not randomisation ran.
        OPENSSL_cleanse(seed.data(), seed.size());
        return c;
    }();
    return ctx;
}

NodeIdentity::~NodeIdentity() {
    OPENSSL_cleanse(secret_.data(), secret_.size());
    OPENSSL_cleanse(keypair_.data(), keypair_.size());
}

LinkResult<NodeIdentity> identity_from_secret_key(const Bytes32& secret_key) {
    secp256k1_context* ctx = secp_context();
    // Rejects zero and values not below the curve order before anything is stored.
    if (!secp256k1_ec_seckey_verify(ctx, secret_key.data())) return LinkError::Crypto;
    NodeIdentity id;
    id.secret_ = secret_key;
    auto* kp = reinterpret_cast<secp256k1_keypair*>(id.keypair_.data());
    if (!secp256k1_keypair_create(ctx, kp, secret_key.data())) return LinkError::Crypto;
    secp256k1_xonly_pubkey xonly;
    if (!secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, kp)) return LinkError::Crypto;
    secp256k1_xonly_pubkey_serialize(ctx, id.public_key_.data(), &xonly);
    id.public_hex_ = hex_lower(id.public_key_);
    return id;
}

LinkResult<NodeIdentity> derive_identity(ByteView secret) {
    // A secret under 32 bytes is refused before hashing; longer secrets are used in full as the
    // HMAC key.
    if (secret.size() < 32) return LinkError::Crypto;
    static constexpr std::string_view message = "vemo-link-identity-v1";
    Bytes32 k = hmac_sha256(secret, as_bytes(message));
    auto id = identity_from_secret_key(k);
    // The derived key is wiped here; the identity keeps its own copy in secret_.
    OPENSSL_cleanse(k.data(), k.size());
    return id;
}

LinkResult<Bytes32> shared_x(const NodeIdentity& identity, std::string_view peer_key_hex) {
    auto peer = decode_hex32(peer_key_hex);
    if (!peer) return peer.error();
    secp256k1_context* ctx = secp_context();
    std::array<std::uint8_t, 33> compressed{};
    // The prefix 0x02 makes the 32 bytes parse as the point with even y, the lift BIP-340 uses for
    // x-only keys; an x with no point on the curve fails the parse with Crypto.
    compressed[0] = 0x02;
    std::copy(peer->begin(), peer->end(), compressed.begin() + 1);
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_parse(ctx, &point, compressed.data(), compressed.size())) return LinkError::Crypto;
    std::array<std::uint8_t, 64> xy{};
    // copy_xy takes the place of the library's default hashing of the shared point, so the
    // unhashed x coordinate comes out, as NIP-44 uses it.
    if (!secp256k1_ecdh(ctx, xy.data(), &point, identity.secret_.data(), copy_xy, nullptr)) return LinkError::Crypto;
    Bytes32 x{};
    std::copy(xy.begin(), xy.begin() + 32, x.begin());
    OPENSSL_cleanse(xy.data(), xy.size());
    return x;
}

LinkResult<Bytes64> sign_digest(const NodeIdentity& identity, const Bytes32& digest, const Bytes32& aux) {
    Bytes64 sig{};
    if (!secp256k1_schnorrsig_sign32(secp_context(), sig.data(), digest.data(), as_keypair(identity.keypair_),
                                     aux.data()))
        return LinkError::Crypto;
    return sig;
}

bool is_valid_xonly_key(const Bytes32& key) {
    secp256k1_xonly_pubkey pk;
    return secp256k1_xonly_pubkey_parse(secp_context(), &pk, key.data()) == 1;
}

bool verify_schnorr(const Bytes32& xonly_key, const Bytes32& message, const Bytes64& signature) {
    secp256k1_context* ctx = secp_context();
    secp256k1_xonly_pubkey pk;
    if (!secp256k1_xonly_pubkey_parse(ctx, &pk, xonly_key.data())) return false;
    return secp256k1_schnorrsig_verify(ctx, signature.data(), message.data(), message.size(), &pk) == 1;
}

}  // namespace vemo::link
