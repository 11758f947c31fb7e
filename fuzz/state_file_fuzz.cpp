// libFuzzer target over the private state file's reader, with the file's life around it: a
// text it accepts is loaded into a store the way start-up loads it (grants of a missing
// pairing dropped, the later of two equal ids kept), and the store must then write a file
// that reads back with the same pairings, grants and endpoint. A file the node writes but
// cannot read again would lose every pairing at the next start. Built by scripts/fuzz.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "access/checks.hpp"
#include "access/state_file.hpp"
#include "access/store.hpp"
#include "check.hpp"
#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"

using namespace vemo;

using vemo::fuzz::check;

namespace {

using PairRow = std::tuple<std::string, std::string, std::uint64_t>;
using GrantRow = std::tuple<std::string, std::string, std::string, std::uint64_t, bool, std::string>;

std::string members_text(const std::vector<MemberEntry>& members) {
    std::string out;
    for (const auto& m : members) out += m.key + "/" + std::to_string(m.expires) + "/" + (m.vouched ? "v" : "-") + ";";
    return out;
}

std::vector<PairRow> pair_rows(const AccessStore& store) {
    std::vector<PairRow> rows;
    for (const auto& [id, p] : store.pairs) rows.emplace_back(p.id, p.key, p.created_at);
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::vector<GrantRow> grant_rows(const AccessStore& store) {
    std::vector<GrantRow> rows;
    for (const auto& [id, g] : store.grants)
        rows.emplace_back(g.pair, g.scope, g.salt, g.expires, g.sealed, members_text(g.members));
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A valid x-only public key for the owner: hashes of a counter until one is a curve point.
std::string owner_key() {
    for (int attempt = 0;; ++attempt) {
        auto text = hex_encode(sha256(as_bytes("fuzz owner/" + std::to_string(attempt))));
        if (is_valid_xonly_key(text)) return text;
    }
}

AccessStore make_store() {
    static const Bytes secret = to_bytes("a shared TURN secret of 32 bytes or more");
    static const std::string owner = owner_key();
    auto config = AccessConfig::create("https://node.example", "https://app.example/j/", owner, secret, std::nullopt);
    check(config.has_value());
    return AccessStore(std::move(*config), [](std::span<std::uint8_t> out) {
        std::fill(out.begin(), out.end(), 7);
        return true;
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto saved = decode_access_state(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!saved) return 0;
    check(saved->version == 1 && saved->pairs.size() <= max_pairings);

    AccessStore store = make_store();
    apply_access_state(store, std::move(*saved));
    auto written = encode_access_state(store);
    check(written.has_value());
    auto reread = decode_access_state(*written);
    check(reread.has_value());

    AccessStore again = make_store();
    apply_access_state(again, std::move(*reread));
    check(pair_rows(again) == pair_rows(store));
    check(grant_rows(again) == grant_rows(store));
    check(again.config.transport_endpoint == store.config.transport_endpoint);
    return 0;
}
