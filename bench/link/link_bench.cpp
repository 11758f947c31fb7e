// Cost of the link library's operations, each next to the raw libsecp256k1 / OpenSSL work it
// is built on, so that the overhead of our own code (serialisation, checks, copies) shows.
#include <benchmark/benchmark.h>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <cstdlib>

#include <cstring>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "link/control.hpp"
#include "link/identity.hpp"
#include "link/identity_for_tests.hpp"
#include "link/nip44.hpp"

namespace vemo::link {
namespace {

// The benchmark inputs are valid; a failing library call means the run is meaningless.
void must(int ok) {
    if (!ok) std::abort();
}

// Sets all 32 bytes to v. fill(0x42) is the secret that both Raw and node() use, so the raw and
// the library benchmarks work on the same key.
Bytes32 fill(std::uint8_t v) {
    Bytes32 b{};
    b.fill(v);
    return b;
}

// Holds a libsecp256k1 context plus the keypair and x-only public key for the 0x42 secret. The raw
// benchmarks call the library directly with these.
struct Raw {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_keypair keypair;
    secp256k1_xonly_pubkey xonly;
    Bytes32 secret = fill(0x42);
    Raw() {
        must(secp256k1_keypair_create(ctx, &keypair, secret.data()));
        // The parity output is nullptr, so only the 32-byte x-only key is kept.
        must(secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair));
    }
    ~Raw() { secp256k1_context_destroy(ctx); }
};

const NodeIdentity& node() {
    static NodeIdentity id = identity_from_secret_key(fill(0x42)).value();
    return id;
}
const NodeIdentity& app() {
    static NodeIdentity id = identity_from_secret_key(fill(0x17)).value();
    return id;
}
// Fills the output with 0x5a and reports success. It is passed to sign_event in place of its
// default source, so the auxiliary signing input is the same on every iteration.
bool fixed_random(std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0x5a);
    return true;
}

// Fixed tags keep the serialised event the same size on every run.
const Tags request_tags = {{"p", std::string(64, 'a')}, {"expiration", "1700000030"}};

void BM_SignEvent(benchmark::State& state) {
    for (auto _ : state) {
        // Compared with BM_RawSchnorrSign below, the difference is the library's own
        // serialisation, id hashing and encoding around the same Schnorr signature.
        auto e = sign_event(node(), kind_control_reply, request_tags, std::string(200, 'c'), 1700000000, fixed_random);
        benchmark::DoNotOptimize(e);
    }
}
BENCHMARK(BM_SignEvent);

void BM_RawSchnorrSign(benchmark::State& state) {
    Raw raw;
    Bytes32 msg = fill(1), aux = fill(2);
    unsigned char sig[64];
    for (auto _ : state) {
        (void)secp256k1_schnorrsig_sign32(raw.ctx, sig, msg.data(), &raw.keypair, aux.data());
        benchmark::DoNotOptimize(sig);
    }
}
BENCHMARK(BM_RawSchnorrSign);

void BM_VerifyEvent(benchmark::State& state) {
    // The event is signed once, before the loop, so only verification is timed.
    Event e = sign_event(node(), kind_control_reply, request_tags, std::string(200, 'c'), 1700000000).value();
    for (auto _ : state) benchmark::DoNotOptimize(verify_event(e));
}
BENCHMARK(BM_VerifyEvent);

void BM_RawSchnorrVerify(benchmark::State& state) {
    Raw raw;
    Bytes32 msg = fill(1), aux = fill(2);
    unsigned char sig[64];
    (void)secp256k1_schnorrsig_sign32(raw.ctx, sig, msg.data(), &raw.keypair, aux.data());
    unsigned char xonly[32];
    // The key is serialised once, so that each iteration starts from the 32 bytes a verifier would
    // receive.
    secp256k1_xonly_pubkey_serialize(raw.ctx, xonly, &raw.xonly);
    for (auto _ : state) {
        // As a verifier must: parse the key, then verify.
        secp256k1_xonly_pubkey pk;
        must(secp256k1_xonly_pubkey_parse(raw.ctx, &pk, xonly));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(raw.ctx, sig, msg.data(), 32, &pk));
    }
}
BENCHMARK(BM_RawSchnorrVerify);

void BM_EventId(benchmark::State& state) {
    Event e =
        sign_event(node(), 1, request_tags, std::string(static_cast<std::size_t>(state.range(0)), 'c'), 1).value();
    for (auto _ : state) benchmark::DoNotOptimize(event_id(e));
    // Only the content bytes are counted, not the tags or the other serialised fields.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EventId)->Arg(1024)->Arg(16384);

void BM_RawSha256(benchmark::State& state) {
    // The text is 250 bytes longer than the argument, yet only range(0) bytes are counted, the
    // same way BM_EventId counts.
    std::string text(static_cast<std::size_t>(state.range(0)) + 250, 'c');
    for (auto _ : state) benchmark::DoNotOptimize(sha256(as_bytes(text)));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawSha256)->Arg(1024)->Arg(16384);

void BM_Nip44Encrypt(benchmark::State& state) {
    Bytes plain(static_cast<std::size_t>(state.range(0)), 'p');
    Bytes32 key = fill(3), nonce = fill(4);
    for (auto _ : state) benchmark::DoNotOptimize(nip44_encrypt(plain, key, nonce));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Nip44Encrypt)->Arg(1024)->Arg(16384);

void BM_Nip44Decrypt(benchmark::State& state) {
    Bytes plain(static_cast<std::size_t>(state.range(0)), 'p');
    Bytes32 key = fill(3);
    // The payload is encrypted once, outside the loop.
    Bytes payload = nip44_encrypt(plain, key, fill(4)).value();
    for (auto _ : state) benchmark::DoNotOptimize(nip44_decrypt(payload, key));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Nip44Decrypt)->Arg(1024)->Arg(16384);

// The EVP work of one NIP-44 message: HKDF expand, ChaCha20 over the padded text, HMAC.
void BM_RawNip44Primitives(benchmark::State& state) {
    // The buffer is a 2-byte length prefix plus the padded length, the size of the plaintext that
    // NIP-44 encrypts.
    Bytes padded(2 + nip44_padded_length(static_cast<std::size_t>(state.range(0))), 'p');
    Bytes32 key = fill(3), nonce = fill(4);
    for (auto _ : state) {
        // The 76 bytes of output are split as NIP-44 does. Bytes 0 to 31 are the ChaCha20 key,
        // bytes 32 to 43 the ChaCha20 nonce, and bytes 44 to 75 the HMAC key.
        Bytes okm = hkdf_expand_sha256(key, nonce, 76);
        std::array<std::uint8_t, 32> ck;
        std::array<std::uint8_t, 12> cn;
        std::memcpy(ck.data(), okm.data(), 32);
        std::memcpy(cn.data(), okm.data() + 32, 12);
        Bytes ct = chacha20(ck, cn, 0, padded);
        // The MAC input is the nonce followed by the ciphertext, as NIP-44 specifies.
        benchmark::DoNotOptimize(hmac_sha256(ByteView(okm).subspan(44), {ByteView(nonce), ByteView(ct)}));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawNip44Primitives)->Arg(1024)->Arg(16384);

Event control_request(std::size_t body_bytes) {
    std::string plaintext =
        R"({"v":1,"path":"/v1/credentials","body":{"grant":")" + std::string(body_bytes, 'g') + "\"}}";
    // The conversation key is derived from the app's secret and the node's public key. The node
    // derives the same key from its own side when it opens the request.
    auto key = conversation_key(app(), node().public_key_hex()).value();
    Bytes payload = nip44_encrypt(as_bytes(plaintext), key, fill(9)).value();
    Tags tags = {{"p", node().public_key_hex()}, {"expiration", "1700000030"}};
    return sign_event(app(), kind_control_request, tags, base64_encode(payload, Base64::Standard), 1700000000).value();
}

// The whole request check: addressing and windows, id and signature, key agreement, base64,
// MAC and decryption, UTF-8, JSON and the request rules.
void BM_OpenControlRequest(benchmark::State& state) {
    Event e = control_request(static_cast<std::size_t>(state.range(0)));
    // The check time equals created_at and is 30 seconds before the expiration tag, so the request
    // lies inside its window.
    for (auto _ : state) benchmark::DoNotOptimize(open_control_request(node(), e, 1700000000));
}
BENCHMARK(BM_OpenControlRequest)->Arg(100)->Arg(8000);

// Its curve and EVP floor: Schnorr verify, ECDH, HKDF extract, and the NIP-44 primitives.
void BM_RawControlRequestFloor(benchmark::State& state) {
    Raw raw;
    Event e = control_request(static_cast<std::size_t>(state.range(0)));
    // Hex and base64 are decoded once, outside the loop, so only the curve and EVP work is timed.
    Bytes32 id = decode_hex32(e.id).value(), pub = decode_hex32(e.pubkey).value();
    Bytes64 sig = decode_hex64(e.sig).value();
    // A NIP-44 payload is a version byte, a 32-byte nonce, the ciphertext and a 32-byte MAC. That
    // is why payload.size() - 65 is the ciphertext length.
    Bytes payload = base64_decode(e.content, Base64::Standard).value();
    Bytes padded(payload.size() - 65, 0);
    // The 0x02 prefix lifts the x-only public key to its even-y point, so the ECDH below can parse
    // it as a compressed key.
    unsigned char compressed[33] = {0x02};
    std::memcpy(compressed + 1, pub.data(), 32);
    for (auto _ : state) {
        secp256k1_xonly_pubkey pk;
        benchmark::DoNotOptimize(secp256k1_xonly_pubkey_parse(raw.ctx, &pk, pub.data()));
        benchmark::DoNotOptimize(secp256k1_schnorrsig_verify(raw.ctx, sig.data(), id.data(), 32, &pk));
        secp256k1_pubkey point;
        must(secp256k1_ec_pubkey_parse(raw.ctx, &point, compressed, 33));
        unsigned char shared[32];
        // ECDH with raw.secret, the node's 0x42 secret, against the app's key taken from the
        // event.
        must(secp256k1_ecdh(raw.ctx, shared, &point, raw.secret.data(), nullptr, nullptr));
        // Extract with the salt "nip44-v2" gives the conversation key. Expanding it with the
        // payload's nonce gives the message keys.
        auto ck = hkdf_extract_sha256(as_bytes("nip44-v2"), ByteView(shared, 32));
        Bytes okm = hkdf_expand_sha256(ck, ByteView(payload).subspan(1, 32), 76);
        std::array<std::uint8_t, 32> k;
        std::array<std::uint8_t, 12> n;
        std::memcpy(k.data(), okm.data(), 32);
        std::memcpy(n.data(), okm.data() + 32, 12);
        benchmark::DoNotOptimize(
            hmac_sha256(ByteView(okm).subspan(44), {ByteView(payload).subspan(1, padded.size() + 32)}));
        // Decrypts a zero buffer of the ciphertext's length, which does the same amount of
        // ChaCha20 work as decrypting the real ciphertext.
        benchmark::DoNotOptimize(chacha20(k, n, 0, padded));
    }
}
BENCHMARK(BM_RawControlRequestFloor)->Arg(100)->Arg(8000);

}  // namespace
}  // namespace vemo::link
