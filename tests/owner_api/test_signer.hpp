/*
 * Builds signed kind 27235 authorization headers in C++ for tests, with each part of the event
 * open to change. TestSigner holds a secp256k1 keypair made from a seed, and AuthDraft holds the
 * event's editable fields. draft_digest hashes the JSON array [0, pubkey, created_at, kind, tags,
 * content], and sign_draft uses that hash both as the id and as the Schnorr message. event_json
 * and auth_header_for_json then wrap the result as standard base64 after "Nostr ". auth_header
 * runs that whole chain in one call, while the separate steps let a test alter the JSON or header
 * text between them.
 */
#pragma once
// Builds "authorization" headers for signed requests the way a browser signing extension does,
// with every part open to change so tests can break one thing at a time.
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "support/fixed_time.hpp"

namespace vemo::test {

class TestSigner {
public:
    // A deterministic key from one seed byte; `variant` gives more keys than the seed's 256.
    explicit TestSigner(std::uint8_t seed, std::uint32_t variant = 0) {
        // The context is created with no flags, and the destructor is its only release; copying is
        // deleted so that no two signers share and destroy one context.
        ctx_ = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        std::array<std::uint8_t, 32> secret{};
        // The secret is the seed byte repeated, with byte 0 forced to 0x11, so seed 0 is not the
        // all-zero secret. A nonzero variant overwrites bytes 1 to 4, low byte first: seed 0x05
        // with variant 0x0102 gives 11 02 01 00 00 05 05 and so on.
        secret.fill(seed);
        secret[0] = 0x11;
        for (int i = 0; variant != 0 && i < 4; ++i) secret[1 + i] = static_cast<std::uint8_t>(variant >> (8 * i));
        // A secret the library rejects throws, so a signer that was built always has a usable
        // keypair.
        if (!secp256k1_keypair_create(ctx_, &keypair_, secret.data())) throw std::runtime_error("bad test key");
        secp256k1_xonly_pubkey pub;
        if (!secp256k1_keypair_xonly_pub(ctx_, &pub, nullptr, &keypair_)) throw std::runtime_error("bad test key");
        std::array<std::uint8_t, 32> raw{};
        // The x-only public key is 32 bytes, so pubkey() is 64 lowercase-or-whatever hex_encode
        // gives characters, the form placed in the event's pubkey field.
        secp256k1_xonly_pubkey_serialize(ctx_, raw.data(), &pub);
        pubkey_ = hex_encode(raw);
    }
    ~TestSigner() { secp256k1_context_destroy(ctx_); }
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    const std::string& pubkey() const { return pubkey_; }

    // Signs the 32-byte digest directly with BIP-340 Schnorr and returns the 64-byte signature as
    // hex, 128 characters; it throws instead of returning a partial result.
    std::string sign(const Sha256Digest& digest) const {
        std::array<std::uint8_t, 64> sig{};
        std::array<std::uint8_t, 32> aux{};
        if (!secp256k1_schnorrsig_sign32(ctx_, sig.data(), digest.data(), &keypair_, aux.data()))
            throw std::runtime_error("signing failed");
        return hex_encode(sig);
    }

private:
    secp256k1_context* ctx_;
    secp256k1_keypair keypair_;
    std::string pubkey_;
};

inline std::string sha256_text_hex(std::string_view text) { return hex_encode(sha256(as_bytes(text))); }

// The parts of one signed request event.
struct AuthDraft {
    std::uint64_t kind = 27235;
    std::uint64_t created_at = 0;
    std::vector<std::vector<std::string>> tags;
    std::string content;
    // The default tags match a POST to url: the payload tag is the SHA-256 hex of body, so a test
    // that sends another body makes the payload tag disagree.
    std::string pubkey;  // empty: the signer's

    // The usual tags of a request to url with body.
    static AuthDraft request(std::string_view url, std::string_view body, std::uint64_t created_at,
                             std::string_view nonce = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnA") {
        AuthDraft d;
        d.created_at = created_at;
        d.tags = {{"u", std::string(url)},
                  {"method", "POST"},
                  {"payload", sha256_text_hex(body)},
                  {"nonce", std::string(nonce)}};
        return d;
    }
};

struct SignedEvent {
    std::string id;
    std::string pubkey;
    std::string sig;
};

// The pubkey is part of the hash, so a draft that names a foreign pubkey gets an id for that key,
// but the signature is still made with the signer's key.
inline Sha256Digest draft_digest(const AuthDraft& d, const std::string& pubkey) {
    json tags = json::array();
    for (const auto& t : d.tags) tags.push_back(t);
    return sha256(as_bytes(write_json(json::array({0, pubkey, d.created_at, d.kind, tags, d.content}))));
}

inline SignedEvent sign_draft(const TestSigner& signer, const AuthDraft& d) {
    SignedEvent e;
    // An empty draft pubkey falls back to the signer's key; any other value is used as given, even
    // if it is not hex.
    e.pubkey = d.pubkey.empty() ? signer.pubkey() : d.pubkey;
    auto digest = draft_digest(d, e.pubkey);
    e.id = hex_encode(digest);
    e.sig = signer.sign(digest);
    return e;
}

inline json event_json(const AuthDraft& d, const SignedEvent& e) {
    json v = json::object();
    v["id"] = e.id;
    v["pubkey"] = e.pubkey;
    v["created_at"] = d.created_at;
    v["kind"] = d.kind;
    v["tags"] = d.tags;
    v["content"] = d.content;
    v["sig"] = e.sig;
    return v;
}

// Takes raw text rather than a json value so that tests can encode JSON that event_json would
// never produce.
inline std::string auth_header_for_json(std::string_view event_text) {
    return "Nostr " + base64_encode(as_bytes(event_text), Base64::Standard);
}

inline std::string auth_header(const TestSigner& signer, const AuthDraft& d) {
    return auth_header_for_json(write_json(event_json(d, sign_draft(signer, d))));
}

}  // namespace vemo::test
