// The access store's costs at its limits: writing and reading the largest state file (every
// change rewrites it whole, under the store's lock), one save with its two flushes to disk,
// the sweep over full tables, and a credential request.
#include <benchmark/benchmark.h>
#include <secp256k1_extrakeys.h>
#include <stdlib.h>

#include <filesystem>

#include "access/checks.hpp"
#include "access/routes.hpp"
#include "access/state_file.hpp"
#include "common/hex.hpp"

namespace vemo {
namespace {

// Hashes a label made of i and an attempt counter, and retries with the next attempt until the
// 32-byte hash parses as an x-only secp256k1 public key, since not every 32-byte value is the x
// coordinate of a curve point. The same i always gives the same hex key.
std::string valid_key(int i) {
    for (int attempt = 0;; ++attempt) {
        auto x = sha256(as_bytes("bench key " + std::to_string(i) + "/" + std::to_string(attempt)));
        secp256k1_xonly_pubkey key;
        if (secp256k1_xonly_pubkey_parse(secp256k1_context_static, &key, x.data()) == 1) return hex_encode(x);
    }
}

// Pads the decimal form of i with the fill character to 43 characters. For example, token(7, 'p')
// is "7" followed by 42 'p' characters, so every pairing, salt and grant token in the store has
// the same length.
std::string token(int i, char fill) {
    std::string id = std::to_string(i);
    return id + std::string(43 - id.size(), fill);
}

// 16 pairings, 64 grants and 1024 members (8 vouched per grant), a long transport endpoint.
AccessStore full_store(std::optional<std::string> path) {
    // Only the disk benchmark passes a path. The others build the store with std::nullopt and work
    // in memory.
    auto config = AccessConfig::create("https://node.example", "https://app.example/j/", valid_key(0),
                                       to_bytes("a benchmark secret of at least 32 bytes"), std::move(path));
    AccessStore store(std::move(*config));
    store.config.ready = true;
    // A 2000-character endpoint makes the encoded state file larger, so each rewrite of it costs
    // more.
    store.config.transport_endpoint = "vemo://" + std::string(2000, 'e');
    std::vector<std::string> keys;
    // Keys start at valid_key(1), so none of the 64 member and pairing keys equals the configured
    // key made from valid_key(0).
    for (int i = 0; i < 64; ++i) keys.push_back(valid_key(i + 1));
    for (int p = 0; p < 16; ++p) store.insert_pairing(token(p, 'p'), Pairing{token(p, 'p'), keys[p], 1'700'000'000});
    for (int g = 0; g < 64; ++g) {
        GrantRecord r;
        // g % 16 gives each pairing four grants. For example, grants 3, 19, 35 and 51 all use
        // pairing 3.
        r.pair = token(g % 16, 'p');
        r.scope = lower_hex(sha256(as_bytes(std::to_string(g))));
        r.salt = token(g, 's');
        // The token is derived from the store's secret with the pair, scope and salt, the same way
        // the store's own checks would derive it.
        r.token = derive_grant_token(store.config.secret, r.pair, r.scope, r.salt);
        r.expires = 1'800'000'000;
        r.sealed = g % 2 == 0;
        // Member keys wrap around the 64 keys. Grant 60 takes keys 60 to 63, then keys 0 to 11.
        // Members 0 to 7 are the vouched ones.
        for (int m = 0; m < 16; ++m) r.members.push_back({keys[(g + m) % 64], 1'800'000'000, m < 8});
        // The grant table is keyed by the hash of the token, not by the token itself.
        store.insert_grant(token_hash_hex(r.token), std::move(r));
    }
    return store;
}

void BM_EncodeFullState(benchmark::State& state) {
    AccessStore store = full_store(std::nullopt);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = encode_access_state(store);
        // Only the size from the last iteration is kept. It is reported as the file_bytes counter.
        bytes = text->size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFullState);

void BM_DecodeFullState(benchmark::State& state) {
    // The state is encoded once, outside the timed loop, so only decoding is measured.
    std::string text = *encode_access_state(full_store(std::nullopt));
    for (auto _ : state) benchmark::DoNotOptimize(decode_access_state(text));
}
BENCHMARK(BM_DecodeFullState);

void BM_SaveFullStateToDisk(benchmark::State& state) {
    // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed to it.
    std::string folder = (std::filesystem::temp_directory_path() / "vemo-access-bench-XXXXXX").string();
    if (!::mkdtemp(folder.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    // Because this store has a file path, each save_access_state call writes the whole state to
    // that file.
    AccessStore store = full_store(folder + "/pairings.json");
    for (auto _ : state)
        if (!save_access_state(store)) state.SkipWithError("save failed");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SaveFullStateToDisk)->Unit(benchmark::kMillisecond);

void BM_SweepFullTables(benchmark::State& state) {
    AccessStore store = full_store(std::nullopt);
    // Every entry is stamped 100 seconds after the instant passed to sweep_expired. That instant
    // never moves, so every iteration is given the same time and the same tables.
    for (int i = 0; i < 4096; ++i) store.seen_requests[token_hash_hex(std::to_string(i))] = 1'700'000'100;
    for (int i = 0; i < 256; ++i) {
        // The "c" and "k" prefixes give the client and caller tables different hashed keys.
        store.client_windows[token_hash_hex("c" + std::to_string(i))] = {1'700'000'100, 1};
        store.caller_windows[token_hash_hex("k" + std::to_string(i))] = {1'700'000'100, 1};
    }
    for (auto _ : state) store.sweep_expired(1'700'000'000);
}
BENCHMARK(BM_SweepFullTables);

void BM_CredentialRequest(benchmark::State& state) {
    AccessStore store = full_store(std::nullopt);
    // This is the first grant in map order. Its first member has index 0, so it is vouched, and
    // its key becomes the caller.
    const GrantRecord& grant = store.grants.begin()->second;
    json body = {{"grant", grant.token}};
    std::string caller = grant.members.front().key;
    for (auto _ : state) {
        // The fixed time 1'700'000'000 is before the grant's and the members' expiry of
        // 1'800'000'000.
        auto r = handle_access_request(store, "/v1/credentials", caller, body, 1'700'000'000);
        if (!r) state.SkipWithError("refused");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_CredentialRequest);

}  // namespace
}  // namespace vemo
