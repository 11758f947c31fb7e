/*
 * Builds and recognises a fixed series of access states for the save-loop crash test.
 * `save_loop_store` builds an empty store on a fixed configuration. `fill_generation` replaces its
 * pairings, grants and endpoint with state n. `generation_of` reads n back from the endpoint,
 * rebuilds state n in a fresh store, and compares both through `describe`, a fixed-order text of
 * every saved field. Because grant tokens come from the configuration's secret, the rebuilt state
 * matches a loaded one exactly, so any file holding a mix of two states is refused.
 */
#include "save_loop_state.hpp"

#include <charconv>
#include <map>
#include <stdexcept>
#include <vector>

#include "access/checks.hpp"
#include "access/state_file.hpp"
#include "test_keys.hpp"

namespace vemo::test {
namespace {

// Pads the decimal index to 43 characters with the fill character; for example, 12 with 'p' gives
// "12" followed by 41 'p's. A 64-bit value has at most 20 digits, so the padding is never
// negative.
std::string token_id(std::uint64_t i, char fill) {
    std::string id = std::to_string(i);
    return id + std::string(43 - id.size(), fill);
}

// The persistent part of a store, in a fixed order.
std::string describe(const AccessStore& store) {
    // The `std::map` sorts entries by key, so the text does not depend on the order of the store's
    // own containers; the "p" and "g" prefixes keep pairings and grants apart.
    std::map<std::string, std::string> out;
    for (const auto& [id, p] : store.pairs) out["p" + id] = p.id + p.key + std::to_string(p.created_at);
    for (const auto& [id, g] : store.grants) {
        std::string text = g.pair + g.scope + g.salt + g.token + std::to_string(g.expires) + (g.sealed ? "S" : "s");
        for (const auto& m : g.members) text += m.key + std::to_string(m.expires) + (m.vouched ? "v" : "o");
        out["g" + id] = text;
    }
    // The endpoint comes first, written as "-" when unset.
    std::string all = store.config.transport_endpoint.value_or("-");
    for (const auto& [k, v] : out) all += "|" + k + "=" + v;
    return all;
}

const std::string& cached_key(std::uint64_t i) {
    // Keys 0 to 159 are worked out once and shared by every generation; `at` throws past 159.
    // Pairings use keys 0–15 and members use keys 100–147.
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (int k = 0; k < 160; ++k) out.push_back(key_hex(k));
        return out;
    }();
    return keys.at(i);
}

}  // namespace

AccessStore save_loop_store(const std::string& state_path) {
    auto config = AccessConfig::create("https://node.example", "https://app.example/", key_hex(0),
                                       to_bytes("the save loop's secret of 32 bytes"), state_path);
    // A configuration that `AccessConfig::create` refuses becomes a thrown `std::logic_error`.
    if (!config) throw std::logic_error("save loop configuration refused");
    return AccessStore(std::move(*config));
}

void fill_generation(AccessStore& store, std::uint64_t n) {
    // Clearing first keeps nothing of the earlier state.
    store.pairs.clear();
    store.grants.clear();
    for (std::uint64_t i = 0; i < 16; ++i) {
        std::string id = token_id(i, 'p');
        store.insert_pairing(id, Pairing{id, cached_key(i), n});
    }
    // Grants range from 1 to 7 and members from 0 to 48. For n = 9, that gives 3 sealed grants of
    // 48 members each, the first 8 of them vouched (9 % 3 == 0).
    const std::uint64_t grants = 1 + n % 7;
    const std::uint64_t members = (n % 5) * 12;
    for (std::uint64_t g = 0; g < grants; ++g) {
        GrantRecord record;
        record.pair = token_id(g % 16, 'p');
        record.scope = scope_hex(static_cast<int>(g));
        record.salt = token_id(g, 's');
        // Deriving the token from the configuration's secret lets `generation_of` reproduce it
        // exactly.
        record.token = derive_grant_token(store.config.secret, record.pair, record.scope, record.salt);
        record.expires = 2'000'000'000 + n;
        record.sealed = n % 2 == 1;
        for (std::uint64_t m = 0; m < members; ++m)
            record.members.push_back({cached_key(100 + m), 2'000'000'000 + n + m, m < 8 && n % 3 == 0});
        std::string id = token_hash_hex(record.token);
        store.insert_grant(std::move(id), std::move(record));
    }
    store.config.transport_endpoint = "gen-" + std::to_string(n);
}

std::optional<std::uint64_t> generation_of(const AccessStore& store) {
    // A store with no pairings, no grants and no endpoint counts as state 0.
    if (store.pairs.empty() && store.grants.empty() && !store.config.transport_endpoint) return 0;
    if (!store.config.transport_endpoint || !store.config.transport_endpoint->starts_with("gen-")) return std::nullopt;
    std::string_view digits = std::string_view(*store.config.transport_endpoint).substr(4);
    std::uint64_t n = 0;
    // The endpoint must be "gen-" followed only by digits; `from_chars` must consume them all.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Rebuilds state n on the same state path and compares everything, so any difference means the
    // file was torn.
    AccessStore expected = save_loop_store(store.config.state_path.value_or(""));
    fill_generation(expected, n);
    if (describe(expected) != describe(store)) return std::nullopt;
    return n;
}

}  // namespace vemo::test
