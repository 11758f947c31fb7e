/*
 * Derives fixed test values by hashing a text label with SHA-256. Keys retry with a growing
 * attempt number until the digest parses as an x-only secp256k1 public key, or for the off-curve
 * key until it fails to parse. Each index therefore always yields the same hex.
 */
#include "test_keys.hpp"

#include <secp256k1_extrakeys.h>

#include "common/crypto.hpp"
#include "common/hex.hpp"

namespace vemo::test {
namespace {

bool on_curve(const Sha256Digest& x) {
    secp256k1_xonly_pubkey key;
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &key, x.data()) == 1;
}

Sha256Digest candidate(int i, int attempt) {
    return sha256(as_bytes("test key " + std::to_string(i) + "/" + std::to_string(attempt)));
}

}  // namespace

std::string key_hex(int i) {
    for (int attempt = 0;; ++attempt) {
        auto x = candidate(i, attempt);
        if (on_curve(x)) return hex_encode(x);
    }
}

std::string off_curve_key() {
    for (int attempt = 0;; ++attempt) {
        auto x = candidate(-1, attempt);
        if (!on_curve(x)) return hex_encode(x);
    }
}

std::string scope_hex(int i) { return hex_encode(sha256(as_bytes("scope " + std::to_string(i)))); }

}  // namespace vemo::test
