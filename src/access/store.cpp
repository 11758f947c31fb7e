/*
 * Holds the in-memory access store's tables and the checks run against them. Tables hash with
 * SeededHash, which mixes a per-process seed into std::hash. Grants, offers and client rate
 * windows are keyed by token_hash_hex of the secret value, so lookups hash the presented token,
 * code or address first. sweep_expired removes expired entries and runs first in the rate-limit
 * entry points, while lookups such as find_live_grant and is_live_member recheck expiry
 * themselves. The insert methods hand back the entry they replaced.
 */
#include "access/store.hpp"

#include <algorithm>
#include <chrono>
#include <functional>

#include "access/checks.hpp"

namespace vemo {
namespace {

// Adds a constant, then applies two rounds of xor-shift and multiply and a final xor-shift, so
// nearby inputs give unrelated outputs.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Folds eight OS random bytes big-endian, so the first byte ends in the top eight bits. If
// os_random fails, the mixed steady-clock count is used instead.
std::uint64_t draw_seed() {
    std::array<std::uint8_t, 8> raw{};
    std::uint64_t seed = 0;
    if (os_random(raw)) {
        for (auto b : raw) seed = (seed << 8) | b;
        return seed;
    }
    // A seed only varies the layout; without entropy the clock is good enough.
    return mix64(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
}

// Lets predicates take key and value as two arguments instead of the map's entry pair.
template <class V, class Pred>
void erase_where(Table<V>& table, Pred pred) {
    std::erase_if(table, [&](const auto& entry) { return pred(entry.first, entry.second); });
}

}  // namespace

SeededHash::SeededHash() : seed(draw_seed()) {}

// XOR with the seed before mixing makes the same text hash differently in each process, and the
// mix spreads the seed across all bits.
std::size_t SeededHash::operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(mix64(std::hash<std::string_view>{}(text) ^ seed));
}

// Linear search returning the first member with the key, or nullptr. The pointer points into
// members and may dangle once the vector changes.
MemberEntry* GrantRecord::find_member(std::string_view key) {
    auto it = std::find_if(members.begin(), members.end(), [&](const MemberEntry& m) { return m.key == key; });
    return it == members.end() ? nullptr : &*it;
}

// The cast only reuses the search, which does not modify anything.
const MemberEntry* GrantRecord::find_member(std::string_view key) const {
    return const_cast<GrantRecord*>(this)->find_member(key);
}

std::size_t GrantRecord::vouched_count() const {
    return static_cast<std::size_t>(
        std::count_if(members.begin(), members.end(), [](const MemberEntry& m) { return m.vouched; }));
}

// A key whose window is still open always has room. Otherwise a new key needs fewer than
// max_recent_devices open windows, and entries already past now count as free even before
// sweep_expired removes them.
bool GrantRecord::has_room_for_device(std::string_view key, std::uint64_t now) const {
    if (auto it = recent_devices.find(key); it != recent_devices.end() && it->second > now) return true;
    const auto live = std::count_if(recent_devices.begin(), recent_devices.end(),
                                    [&](const auto& entry) { return entry.second > now; });
    return static_cast<std::size_t>(live) < max_recent_devices;
}

GrantRecord clone_grant_record(const GrantRecord& grant) { return grant; }

AccessStore::AccessStore(AccessConfig config_, RandomSource random_)
    : config(std::move(config_)), random(std::move(random_)) {}

// Grants are removed first (expired, or whose pairing is gone), so the loop and the
// grant_revisions pass see only surviving grants. last_seen is pruned after members, so it keeps
// only keys that are still listed.
void AccessStore::sweep_expired(std::uint64_t now) {
    erase_where(offers, [&](const std::string&, std::uint64_t expiry) { return expiry <= now; });
    erase_where(grants,
                [&](const std::string&, const GrantRecord& g) { return g.expires <= now || !pairs.contains(g.pair); });
    for (auto& entry : grants) {
        GrantRecord& grant = entry.second;
        erase_where(grant.recent_devices, [&](const std::string&, std::uint64_t until) { return until <= now; });
        std::erase_if(grant.members, [&](const MemberEntry& m) { return m.expires <= now; });
        erase_where(grant.last_seen,
                    [&](const std::string& key, std::uint64_t) { return grant.find_member(key) == nullptr; });
        erase_where(grant.vouchers, [&](const std::string&, const VoucherWindow& w) { return w.window_end <= now; });
    }
    // With no grants every revision goes at once; otherwise a revision stays only while it is
    // unexpired and its grant id still exists.
    if (grants.empty()) {
        grant_revisions.clear();
    } else {
        erase_where(grant_revisions, [&](const std::string& id, const GrantRevision& r) {
            return r.expires <= now || !grants.contains(id);
        });
    }
    // A replay record lives through the second equal to its keep-until.
    erase_where(seen_requests, [&](const std::string&, std::uint64_t until) { return until < now; });
    // A window ending exactly at now is removed, so the next request for that key starts a fresh
    // window.
    for (Table<RateWindow>* table : {&client_windows, &caller_windows, &public_windows})
        erase_where(*table, [&](const std::string&, const RateWindow& w) { return w.window_end <= now; });
    // Resets the shared public window; public_window_end of 0 means no window is open.
    if (now >= public_window_end) {
        public_window_end = 0;
        public_count = 0;
    }
}

// Keys already in the table always pass; only a new key is refused once the table holds
// max_rate_keys.
bool meets_key_cap(const Table<RateWindow>& table, std::string_view key) {
    return table.size() >= max_rate_keys && !table.contains(key);
}

// exempt skips only the key cap, not the count. The count rises before the comparison, so requests
// 1 to rate_limit_per_window in a window pass and the next fails. Refused requests still count,
// and the counter stops at UINT16_MAX instead of wrapping. Only sweep_expired ends a window.
ApiStatus check_rate_limit(Table<RateWindow>& table, std::string_view key, bool exempt, std::uint64_t now) {
    if (!exempt && meets_key_cap(table, key)) return api_error(429, msg::busy);
    auto it = table.find(key);
    if (it == table.end()) it = table.emplace(std::string(key), RateWindow{later(now, rate_window_seconds), 0}).first;
    RateWindow& window = it->second;
    if (window.count < UINT16_MAX) ++window.count;
    if (window.count > rate_limit_per_window) return api_error(429, "Too many requests. Try again shortly.");
    return {};
}

// A full table is returned as AddressWindow::table_full, a value rather than an error. Only the
// hash of the address is ever used as a key.
Result<AddressWindow, ApiError> AccessStore::check_client_rate_limit(std::string_view client_address,
                                                                     std::uint64_t now) {
    sweep_expired(now);
    const std::string key = token_hash_hex(client_address);
    if (meets_key_cap(client_windows, key)) return AddressWindow::table_full;
    if (auto limited = check_rate_limit(client_windows, key, false, now); !limited) return limited.error();
    return AddressWindow::counted;
}

// Applies two limits: a count shared by every address within one window, and a count per address.
// The "public:" prefix keeps these keys apart from client_windows keys for the same address.
// Unlike check_rate_limit, a refused request adds to neither count.
ApiStatus AccessStore::check_public_rate_limit(std::string_view client_address, std::uint64_t now) {
    if (!config.public_relaying) return api_error(404, msg::not_found);
    sweep_expired(now);
    std::string key = token_hash_hex(std::string("public:").append(client_address));
    auto it = public_windows.find(key);
    if (it == public_windows.end() && public_windows.size() >= max_rate_keys) return api_error(429, msg::busy);
    // The shared window opens at the first request after a reset and lasts rate_window_seconds.
    if (public_window_end == 0) {
        public_window_end = later(now, rate_window_seconds);
        public_count = 0;
    } else if (public_count >= public_limit_per_window) {
        return api_error(429, msg::busy);
    }
    if (it == public_windows.end())
        it = public_windows.emplace(std::move(key), RateWindow{later(now, rate_window_seconds), 0}).first;
    if (it->second.count >= public_limit_per_address) return api_error(429, msg::busy);
    // Both counts rise only once both limits have passed.
    ++it->second.count;
    ++public_count;
    return {};
}

// True for the owner or for any pairing's key; the pairings are scanned linearly.
bool AccessStore::is_known_key(std::string_view key) const {
    if (config.is_owner(key)) return true;
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& entry) { return entry.second.key == key; });
}

bool AccessStore::is_own_pairing(std::string_view pairing_id, std::string_view caller_key) const {
    auto it = pairs.find(pairing_id);
    return it != pairs.end() && it->second.key == caller_key;
}

// Expiry and the pairing's presence are checked here as well, so the answer holds even before
// sweep_expired has run.
bool AccessStore::is_live_member(std::string_view key, std::uint64_t now) const {
    return std::any_of(grants.begin(), grants.end(), [&](const auto& entry) {
        const GrantRecord& grant = entry.second;
        const MemberEntry* member = grant.find_member(key);
        return member && member->expires > now && grant.expires > now && pairs.contains(grant.pair);
    });
}

// Grants are keyed by the hash of their token, as apply_access_state stores them. Text that fails
// is_token_text is refused before hashing.
GrantRecord* AccessStore::find_live_grant(std::string_view token, std::uint64_t now) {
    if (!is_token_text(token)) return nullptr;
    auto it = grants.find(token_hash_hex(token));
    if (it == grants.end() || it->second.expires <= now || !pairs.contains(it->second.pair)) return nullptr;
    return &it->second;
}

const GrantRecord* AccessStore::find_live_grant(std::string_view token, std::uint64_t now) const {
    return const_cast<AccessStore*>(this)->find_live_grant(token, now);
}

// Also refuses while pairs already holds max_pairings, the same limit saved_is_valid enforces on
// the file.
bool AccessStore::offer_claimable(std::string_view code, std::uint64_t now) const {
    if (!is_token_text(code)) return false;
    auto offer = offers.find(token_hash_hex(code));
    return offer != offers.end() && offer->second > now && pairs.size() < max_pairings;
}

// Standing::nobody gets the lower cap, and Standing::own is never refused for size. A repeated id
// overwrites its keep_until.
ApiStatus AccessStore::remember_request(std::string_view event_id, std::uint64_t keep_until, Standing standing) {
    const std::size_t cap = standing == Standing::nobody ? max_seen_requests : max_seen_requests_with_standing;
    if (seen_requests.size() >= cap && standing != Standing::own) return api_error(429, msg::busy);
    seen_requests.insert_or_assign(std::string(event_id), keep_until);
    return {};
}

bool AccessStore::is_seen_request(std::string_view event_id) const { return seen_requests.contains(event_id); }

// Returns the replaced pairing, or nullopt for a new id, so a caller can put it back.
std::optional<Pairing> AccessStore::insert_pairing(std::string id, Pairing&& pairing) {
    std::optional<Pairing> old;
    if (auto it = pairs.find(id); it != pairs.end()) old = std::move(it->second);
    pairs.insert_or_assign(std::move(id), std::move(pairing));
    return old;
}

// Returns the replaced grant, or nullopt for a new id, so a caller can put it back.
std::optional<GrantRecord> AccessStore::insert_grant(std::string grant_id, GrantRecord&& grant) {
    std::optional<GrantRecord> old;
    if (auto it = grants.find(grant_id); it != grants.end()) old = std::move(it->second);
    grants.insert_or_assign(std::move(grant_id), std::move(grant));
    return old;
}

// Counts the same sums that saved_is_valid checks against max_total_members and
// max_pairing_members.
std::size_t AccessStore::member_total() const {
    std::size_t total = 0;
    for (const auto& [id, grant] : grants) total += grant.members.size();
    return total;
}

std::size_t AccessStore::pairing_member_total(std::string_view pairing_id) const {
    std::size_t total = 0;
    for (const auto& [id, grant] : grants)
        if (grant.pair == pairing_id) total += grant.members.size();
    return total;
}

// Returns the first match in table iteration order, as a pointer to the id stored in the table.
const std::string* AccessStore::find_grant_id(std::string_view pairing_id, std::string_view scope) const {
    for (const auto& [id, grant] : grants)
        if (grant.pair == pairing_id && grant.scope == scope) return &id;
    return nullptr;
}

}  // namespace vemo
