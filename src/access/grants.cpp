/*
 * Implements the grant routes: creating or refreshing a grant for a pairing and scope, revoking
 * it, vouching by a member for extra devices, and the pairing's edit of members and seal. Grants
 * are keyed by the SHA-256 hex of their token, so a presented token is found by hashing it. Each
 * route changes the store in place, calls save_access_state, and on failure restores what it
 * changed before answering 503. Member additions are checked against per-grant, per-pairing and
 * store-wide caps before anything is written.
 */
#include <algorithm>

#include "access/checks.hpp"
#include "access/routes.hpp"
#include "access/state_file.hpp"

namespace vemo {
namespace {

// Same length, then every byte compared without stopping at the first difference.
bool same_text(std::string_view a, std::string_view b) { return constant_time_equal(as_bytes(a), as_bytes(b)); }

bool is_below_2_pow_53(const json& value) {
    auto n = as_u64(value);
    // Keeps revisions within the range where every integer is exactly representable as a JSON
    // double.
    return n && *n < (std::uint64_t{1} << 53);
}

// The member to drop so a new one fits: never a vouched member, one named in this request's
// "add", or one active in the last 600 s. The never-seen go first, then the longest unseen;
// ties go to the smallest key.
std::optional<std::size_t> pick_eviction(const GrantRecord& grant, const std::vector<std::string>& adding) {
    std::optional<std::size_t> best;
    std::optional<std::uint64_t> best_seen;
    for (std::size_t i = 0; i < grant.members.size(); ++i) {
        const MemberEntry& m = grant.members[i];
        // Skipped members can never be chosen, so a grant whose members are all vouched, active or
        // being added yields nullopt.
        if (m.vouched || grant.recent_devices.contains(m.key)) continue;
        if (std::find(adding.begin(), adding.end(), m.key) != adding.end()) continue;
        std::optional<std::uint64_t> seen;
        if (auto it = grant.last_seen.find(m.key); it != grant.last_seen.end()) seen = it->second;
        bool better = false;
        if (!best) {
            better = true;
        } else if (seen != best_seen) {
            // nullopt (never seen) orders before any time.
            better = !seen || (best_seen && *seen < *best_seen);
        } else {
            // Equal last-seen times, including both never seen, fall back to key order, so the
            // pick does not depend on vector order.
            better = m.key < grant.members[*best].key;
        }
        if (better) {
            best = i;
            best_seen = seen;
        }
    }
    return best;
}

}  // namespace

ApiResult create_grant(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    const std::string* pairing = string_field(body, "pairing");
    const std::string* scope = string_field(body, "scope");
    if (!pairing || !scope) return fail(400, msg::invalid_request);
    // Ownership is checked before the scope's format, so a caller without the pairing gets 403
    // even with a malformed scope.
    if (!store.is_own_pairing(*pairing, caller_key)) return fail(403, msg::not_paired);
    if (!is_hex64(*scope)) return fail(400, msg::invalid_request);

    const GrantRecord* grant = nullptr;
    // There is one grant per pairing and scope: asking again only pushes the existing grant's
    // expiry out and returns the same token.
    if (const std::string* id = store.find_grant_id(*pairing, *scope)) {
        GrantRecord& existing = store.grants.at(*id);
        std::uint64_t previous = std::exchange(existing.expires, later(now, grant_lifetime));
        if (!save_access_state(store)) {
            existing.expires = previous;
            return fail(503, msg::access_not_saved);
        }
        grant = &existing;
    } else {
        // The cap applies only to new grants; refreshing an existing one succeeds even when the
        // store is full.
        if (store.grants.size() >= max_grants) return fail(429, msg::too_many_calls);
        auto salt = draw_token(store.random);
        if (!salt) return {in_place_error, salt.error()};
        GrantRecord record;
        record.pair = *pairing;
        record.scope = *scope;
        record.salt = *salt;
        // The salt is stored with the record; the token is computed from the node secret, pair,
        // scope and salt, and its hash becomes the grant id.
        record.token = derive_grant_token(store.config.secret, record.pair, record.scope, record.salt);
        record.expires = later(now, grant_lifetime);
        std::string grant_id = token_hash_hex(record.token);
        auto [it, inserted] = store.grants.insert_or_assign(std::move(grant_id), std::move(record));
        if (!save_access_state(store)) {
            store.grants.erase(it);
            return fail(503, msg::access_not_saved);
        }
        grant = &it->second;
    }
    return reply({{"endpoint", store.config.handed_out_endpoint()},
                  {"expiresAt", grant->expires},
                  {"token", grant->token},
                  {"v", 1}});
}

ApiResult remove_grant(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t) {
    const std::string* pairing = string_field(body, "pairing");
    const std::string* token = string_field(body, "grant");
    if (!pairing || !token) return fail(400, msg::invalid_request);
    // A foreign pairing and a grant belonging to another pairing both get the same 403.
    if (!store.is_own_pairing(*pairing, caller_key)) return fail(403, msg::approval_required);
    std::string id = token_hash_hex(*token);
    std::optional<GrantRecord> removed;
    if (auto it = store.grants.find(id); it != store.grants.end()) {
        if (it->second.pair != *pairing) return fail(403, msg::approval_required);
        removed = std::move(it->second);
        store.grants.erase(it);
    }
    // The save runs even when no grant matched, so an unknown token still answers removed: true
    // once the state is written.
    if (!save_access_state(store)) {
        if (removed) store.grants.insert_or_assign(id, std::move(*removed));
        return fail(503, "Call access could not be revoked.");
    }
    return reply({{"removed", true}});
}

ApiResult vouch_for_devices(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    if (auto ok = validate_request_keys(body, {"v", "grant", "add"}); !ok) return {in_place_error, ok.error()};
    const std::string* token = string_field(body, "grant");
    if (!token) return fail(400, msg::invalid_request);
    auto add = parse_key_list(body, "add", 4);
    if (!add) return {in_place_error, add.error()};
    if (add->empty()) return fail(400, msg::invalid_request);
    GrantRecord* found = store.find_live_grant(*token, now);
    if (!found) return fail(403, msg::access_expired);
    GrantRecord& grant = *found;
    const MemberEntry* voucher = grant.find_member(caller_key);
    // Only a live, non-vouched member may vouch, so vouched devices cannot vouch for further
    // devices.
    if (!voucher || voucher->vouched || voucher->expires <= now) return fail(403, msg::access_expired);

    const std::size_t n = add->size();
    const std::string voucher_key = token_hash_hex(caller_key);
    auto window = grant.vouchers.find(voucher_key);
    // Per-voucher counts are kept under the hash of the caller's key; an existing window admits n
    // more while its count stays within max_vouches_per_voucher, and a new window also needs room
    // under max_vouchers.
    bool within = window != grant.vouchers.end() ? window->second.count + n <= max_vouches_per_voucher
                                                 : n <= max_vouches_per_voucher && grant.vouchers.size() < max_vouchers;
    // Every cap is checked with the full n even if some keys are already members: adding 3 keys of
    // which 2 exist still needs room for 3.
    within = within && grant.vouched_count() + n <= max_vouched_members &&
             grant.members.size() + n <= max_grant_members &&
             store.pairing_member_total(grant.pair) + n <= max_pairing_members &&
             store.member_total() + n <= max_total_members;
    if (!within) return fail(429, msg::busy);

    const std::size_t before = grant.members.size();
    // Keys already on the grant are left as they are, so vouching never changes an existing
    // member's expiry or flag; resizing on failure removes exactly the appended ones.
    for (const std::string& key : *add)
        if (!grant.find_member(key)) grant.members.push_back({key, later(now, vouched_member_lifetime), true});
    if (grant.members.size() > before && !save_access_state(store)) {
        grant.members.resize(before);
        return fail(503, msg::access_not_saved);
    }
    // Counted only after a successful vouch, and for every key asked for.
    if (window == grant.vouchers.end())
        window = grant.vouchers.emplace(voucher_key, VoucherWindow{later(now, voucher_window_seconds), 0}).first;
    // If every key was already a member, nothing is saved, yet the window still grows by n.
    window->second.count += n;
    return reply({{"added", n}, {"v", 1}});
}

ApiResult update_grant_devices(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    if (auto ok = validate_request_keys(body, {"v", "pairing", "grant", "add", "remove", "seal", "revision"}); !ok)
        return {in_place_error, ok.error()};
    const std::string* pairing = string_field(body, "pairing");
    const std::string* token = string_field(body, "grant");
    const json* revision_value = find_field(body, "revision");
    // The revision is required, must be a non-negative integer below 2^53, and must exceed the one
    // last stored for this grant.
    if (!pairing || !token || !revision_value || !is_below_2_pow_53(*revision_value))
        return fail(400, msg::invalid_request);
    const std::uint64_t revision = *as_u64(*revision_value);
    auto add = parse_key_list(body, "add", 32);
    if (!add) return {in_place_error, add.error()};
    auto remove = parse_key_list(body, "remove", 32);
    if (!remove) return {in_place_error, remove.error()};
    for (const std::string& key : *add)
        if (std::find(remove->begin(), remove->end(), key) != remove->end()) return fail(400, msg::invalid_request);
    bool seal = false;
    if (const json* value = find_field(body, "seal")) {
        if (!value->is_boolean()) return fail(400, msg::invalid_request);
        seal = value->get<bool>();
    }

    if (!store.is_own_pairing(*pairing, caller_key)) return fail(403, msg::approval_required);
    // Malformed token text is treated as an unknown grant, so it gets 403, not 400.
    if (!is_token_text(*token)) return fail(403, msg::access_expired);
    const std::string id = token_hash_hex(*token);
    auto it = store.grants.find(id);
    if (it == store.grants.end() || it->second.expires <= now) return fail(403, msg::access_expired);
    if (!same_text(it->second.pair, *pairing)) return fail(403, msg::approval_required);
    // Revisions must rise: a stored 5 refuses another 5 with 409, while 6 passes.
    if (auto rev = store.grant_revisions.find(id);
        rev != store.grant_revisions.end() && rev->second.revision >= revision)
        return fail(409, "Out of date. Try again.");

    // Edits go to a deep copy, so a cap failure partway through leaves the live grant untouched.
    GrantRecord copy = clone_grant_record(it->second);
    for (const std::string& key : *remove) {
        std::erase_if(copy.members, [&](const MemberEntry& m) { return m.key == key; });
        copy.last_seen.erase(key);
        copy.recent_devices.erase(key);
    }
    const std::uint64_t member_expires = later(now, grant_lifetime);
    for (const std::string& key : *add) {
        // Re-adding an existing member resets it to a fresh non-vouched entry with the grant
        // lifetime, so a vouched device becomes a regular member.
        if (MemberEntry* member = copy.find_member(key)) {
            *member = MemberEntry{key, member_expires, false};
            continue;
        }
        // When the grant is full, pick_eviction chooses the victim; no recent_devices entry needs
        // erasing because eviction never picks a recent device.
        if (copy.members.size() >= max_grant_members) {
            auto victim = pick_eviction(copy, *add);
            if (!victim) return fail(429, msg::device_limit);
            copy.last_seen.erase(copy.members[*victim].key);
            copy.members.erase(copy.members.begin() + static_cast<std::ptrdiff_t>(*victim));
        }
        copy.members.push_back(MemberEntry{key, member_expires, false});
    }
    const std::size_t m_old = it->second.members.size();
    const std::size_t m_new = copy.members.size();
    // Totals still count the live grant, so subtracting its old size and adding the new one gives
    // the totals after the swap: 10 store-wide, m_old 4 and m_new 6 check as 12.
    if (store.member_total() - m_old + m_new > max_total_members ||
        store.pairing_member_total(*pairing) - m_old + m_new > max_pairing_members)
        return fail(429, msg::too_many_calls);
    // seal can only set the flag; false or absent leaves a sealed grant sealed.
    if (seal) copy.sealed = true;

    std::swap(it->second, copy);  // copy now holds the previous grant
    if (!save_access_state(store)) {
        std::swap(it->second, copy);
        return fail(503, msg::access_not_saved);
    }
    // The revision is recorded only after a successful save, so a failed request can be retried
    // with the same revision.
    store.grant_revisions.insert_or_assign(id, GrantRevision{revision, later(now, revision_lifetime)});
    const GrantRecord& grant = it->second;
    return reply({{"devices", grant.members.size()},
                  {"enforced", membership_required(store.config.room_seal, grant.sealed)},
                  {"sealed", grant.sealed},
                  {"v", 1}});
}

}  // namespace vemo
