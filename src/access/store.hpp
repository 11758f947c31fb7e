#pragma once
// The access store: the configuration head and the in-memory tables of who may use the node.
// Plain data without locks of its own; the service holds it behind one mutex and every
// operation runs with that mutex held. Every time in here is a UNIX second computed from the
// "now" that the caller passes, so nothing reads a clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/api_error.hpp"
#include "access/config.hpp"
#include "common/random.hpp"

namespace vemo {

// Caps and lifetimes of the tables.
inline constexpr std::size_t max_pairings = 16;
inline constexpr std::size_t max_offers = 16;
inline constexpr std::size_t max_grants = 64;
inline constexpr std::size_t max_grant_members = 64;
inline constexpr std::size_t max_vouched_members = 8;
inline constexpr std::size_t max_vouches_per_voucher = 8;
inline constexpr std::size_t max_vouchers = 64;
inline constexpr std::size_t max_pairing_members = 512;
inline constexpr std::size_t max_total_members = 1024;
inline constexpr std::size_t max_recent_devices = 32;
inline constexpr std::size_t max_seen_requests = 4096;
// Past max_seen_requests the record still takes callers with standing: those that are not the
// owner's own up to this many entries, so that it stays bounded whoever sends.
inline constexpr std::size_t max_seen_requests_with_standing = 2 * max_seen_requests;
inline constexpr std::size_t max_rate_keys = 256;
inline constexpr std::uint16_t rate_limit_per_window = 120;
inline constexpr std::uint16_t public_limit_per_address = 6;
inline constexpr std::uint64_t public_limit_per_window = 32;

inline constexpr std::uint64_t rate_window_seconds = 60;
inline constexpr std::uint64_t offer_lifetime = 300;
inline constexpr std::uint64_t seen_request_keep = 60;
inline constexpr std::uint64_t grant_lifetime = 2592000;     // 30 days
inline constexpr std::uint64_t grant_renew_below = 2505600;  // 29 days left
inline constexpr std::uint64_t vouched_member_lifetime = 86400;
inline constexpr std::uint64_t voucher_window_seconds = 86400;
inline constexpr std::uint64_t revision_lifetime = 90;
inline constexpr std::uint64_t recent_device_lifetime = 600;
inline constexpr std::uint64_t credential_lifetime = 300;
inline constexpr std::uint64_t public_credential_lifetime = 3600;

// Lifetimes are added to "now" without ever wrapping.
constexpr std::uint64_t later(std::uint64_t now, std::uint64_t seconds) {
    return now > UINT64_MAX - seconds ? UINT64_MAX : now + seconds;
}

// Hash of the tables' text keys, seeded at random per table. The tables are capped, so the
// seed only keeps the layout (and the order of records in the state file) unpredictable.
struct SeededHash {
    using is_transparent = void;
    SeededHash();
    std::size_t operator()(std::string_view text) const noexcept;
    std::uint64_t seed;
};

template <class V>
using Table = std::unordered_map<std::string, V, SeededHash, std::equal_to<>>;

struct Pairing {
    std::string id;
    std::string key;  // the paired device's x-only key, 64 lower-case hex
    std::uint64_t created_at = 0;
    friend bool operator==(const Pairing&, const Pairing&) = default;
};

struct MemberEntry {
    std::string key;
    std::uint64_t expires = 0;
    bool vouched = false;  // added by a member's vouch rather than by the owning device
    friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

// A pending pairing offer: its expiry (now + 300); the table's key is the code's hash.
using PendingOffer = std::uint64_t;

struct RateWindow {
    std::uint64_t window_end = 0;
    std::uint16_t count = 0;
};

struct VoucherWindow {
    std::uint64_t window_end = 0;
    std::uint64_t count = 0;
};

struct GrantRevision {
    std::uint64_t revision = 0;
    std::uint64_t expires = 0;
};

// Who a caller is to the node, for the tables that keys and addresses costing nothing must not
// fill: the per-caller windows, the seen-request record and, over HTTP, the address windows.
enum class Standing : std::uint8_t {
    nobody,    // every route refuses it
    somebody,  // a live member of a live grant, or the holder of what its route serves anyone with
    own,       // an owner key or a paired device's key
};

// What the per-address limit of the signed routes made of a request it let through.
enum class AddressWindow : std::uint8_t {
    counted,     // the address has its window and was counted in it
    table_full,  // a new address while the table is full: let on uncounted, for its signer to decide
};

struct GrantRecord {
    std::string pair;
    std::string scope;
    std::string salt;
    std::string token;  // derived from the secret; never written to the state file
    std::vector<MemberEntry> members;
    Table<std::uint64_t> recent_devices;  // device key -> now + 600
    Table<std::uint64_t> last_seen;       // member key -> last credential request
    Table<VoucherWindow> vouchers;        // token_hash_hex(voucher key) -> window
    std::uint64_t expires = 0;
    bool sealed = false;

    MemberEntry* find_member(std::string_view key);
    const MemberEntry* find_member(std::string_view key) const;
    std::size_t vouched_count() const;
    // The device may take credentials within the recent devices' cap: it is one of them, or there
    // is room for one more. Entries at or before now count as gone, swept or not.
    bool has_room_for_device(std::string_view key, std::uint64_t now) const;
};

class AccessStore {
public:
    explicit AccessStore(AccessConfig config, RandomSource random = os_random);

    AccessConfig config;
    // The entropy source of ids, codes, salts, public user names and temporary file names.
    RandomSource random;

    Table<Pairing> pairs;                  // pairing id -> pairing
    Table<PendingOffer> offers;            // token_hash_hex(offer code) -> expiry
    Table<GrantRecord> grants;             // token_hash_hex(grant token) -> grant
    Table<std::uint64_t> seen_requests;    // event id -> keep-until
    Table<RateWindow> client_windows;      // sha256 hex of the client address
    Table<RateWindow> caller_windows;      // sha256 hex of the caller key
    Table<RateWindow> public_windows;      // sha256 hex of "public:" + client address
    Table<GrantRevision> grant_revisions;  // grant id -> last accepted revision
    std::uint64_t public_window_end = 0;   // 0: no window open
    std::uint64_t public_count = 0;

    // Drops what has expired; the first step of every access request.
    void sweep_expired(std::uint64_t now);

    // The per-address limit of the signed routes, before authentication. A new address while the
    // table is full is not refused here, where nothing is known of who sends: it goes on without
    // a window (table_full), and only a signer with standing is served from it.
    Result<AddressWindow, ApiError> check_client_rate_limit(std::string_view client_address, std::uint64_t now);
    // The limit of the unsigned public credentials route.
    ApiStatus check_public_rate_limit(std::string_view client_address, std::uint64_t now);

    // The caller key is an owner or the device key of a pairing.
    bool is_known_key(std::string_view key) const;
    bool is_own_pairing(std::string_view pairing_id, std::string_view caller_key) const;
    // The key is a member of a grant, neither expired, whose pairing is there.
    bool is_live_member(std::string_view key, std::uint64_t now) const;
    // The grant a token names, when the token has the token form, the grant has not expired and
    // its pairing is there; else nullptr.
    GrantRecord* find_live_grant(std::string_view token, std::uint64_t now);
    const GrantRecord* find_live_grant(std::string_view token, std::uint64_t now) const;
    // The code names an offer that has not expired, and a claim of it would find room.
    bool offer_claimable(std::string_view code, std::uint64_t now) const;

    // Records an accepted signed request's event id until keep_until. With max_seen_requests
    // recorded, only a signer with standing is; past max_seen_requests_with_standing only the
    // owner's own. Anyone else is told the node is busy and nothing is recorded.
    ApiStatus remember_request(std::string_view event_id, std::uint64_t keep_until, Standing standing);
    bool is_seen_request(std::string_view event_id) const;

    // The record is taken by reference, so insert_grant(token_hash_hex(g.token), std::move(g))
    // reads the token before anything is moved.
    std::optional<Pairing> insert_pairing(std::string id, Pairing&& pairing);
    std::optional<Pairing> insert_pairing(std::string id, const Pairing& pairing) {
        return insert_pairing(std::move(id), Pairing(pairing));
    }
    std::optional<GrantRecord> insert_grant(std::string grant_id, GrantRecord&& grant);
    std::optional<GrantRecord> insert_grant(std::string grant_id, const GrantRecord& grant) {
        return insert_grant(std::move(grant_id), GrantRecord(grant));
    }

    // Members of every grant, and of the grants of one pairing.
    std::size_t member_total() const;
    std::size_t pairing_member_total(std::string_view pairing_id) const;

    // The grant of a pairing for a call scope, if any (there is at most one).
    const std::string* find_grant_id(std::string_view pairing_id, std::string_view scope) const;
};

GrantRecord clone_grant_record(const GrantRecord& grant);

// One fixed 60-second window per key; refused requests are counted too. With 256 keys in the
// table, a new key that is not exempt is refused.
ApiStatus check_rate_limit(Table<RateWindow>& table, std::string_view key, bool exempt, std::uint64_t now);
// The key would meet the table's cap: the table holds 256 keys or more, and not this one.
bool meets_key_cap(const Table<RateWindow>& table, std::string_view key);

}  // namespace vemo
