/*
 * Turns the access store into a compact JSON text and back, and reads and writes that text as a
 * private file. Saving runs encode_access_state, which writes pairings, grants without their
 * tokens and the optional endpoint, then write_state_file, which replaces the file through a
 * temporary file in the same directory. Loading checks the file's kind, size and mode, then
 * decodes it in two steps: read_saved checks the shape and saved_is_valid checks limits and
 * formats. Only after both pass does apply_access_state replace the store's tables, rebuilding
 * each grant's token from the secret with derive_grant_token.
 */
#include "access/state_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "access/checks.hpp"
#include "common/base64.hpp"
#include "common/file.hpp"

namespace vemo {
namespace {

// Both errors are 503; not_read covers every load failure except the permission checks, which have
// their own message.
ApiError not_saved() { return api_error(503, msg::pairing_not_saved); }
ApiError not_read() { return api_error(503, "Pairings could not be read."); }

// ordered_json keeps insertion order, so members are written in this order; the key names must
// match the ones read_saved looks up.
ordered_json pairing_json(const Pairing& p) {
    ordered_json out = ordered_json::object();
    out["id"] = p.id;
    out["key"] = p.key;
    out["createdAt"] = p.created_at;
    return out;
}

// sealed and members are written only when set, and read_grant reads their absence as false and
// empty, so a round trip gives back an equal grant. Each member is written as a three-element
// array [key, expires, vouched], the exact shape read_member demands.
ordered_json grant_json(const GrantRecord& g) {
    ordered_json out = ordered_json::object();
    out["pair"] = g.pair;
    out["scope"] = g.scope;
    out["salt"] = g.salt;
    out["expires"] = g.expires;
    if (g.sealed) out["sealed"] = true;
    if (!g.members.empty()) {
        ordered_json members = ordered_json::array();
        for (const MemberEntry& m : g.members) members.push_back(ordered_json::array({m.key, m.expires, m.vouched}));
        out["members"] = std::move(members);
    }
    return out;
}

// Typed readers: nullopt when the member is missing or of another type.
std::optional<std::string> required_string(const json& object, std::string_view key) {
    const json* v = find_field(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Any value that as_u64 rejects also gives nullopt.
std::optional<std::uint64_t> required_u64(const json& object, std::string_view key) {
    const json* v = find_field(object, key);
    if (!v) return std::nullopt;
    return as_u64(*v);
}

// Example: ["k", 5, true] gives a member, while ["k", 5] and ["k", 5, 1] give nullopt, because
// both the size and the boolean type are checked.
std::optional<MemberEntry> read_member(const json& tuple) {
    if (!tuple.is_array() || tuple.size() != 3) return std::nullopt;
    auto expires = as_u64(tuple[1]);
    if (!tuple[0].is_string() || !expires || !tuple[2].is_boolean()) return std::nullopt;
    return MemberEntry{tuple[0].get<std::string>(), *expires, tuple[2].get<bool>()};
}

// A malformed optional field fails the whole grant rather than being skipped, and read_saved then
// fails the whole file for that one grant.
std::optional<Grant> read_grant(const json& object) {
    if (!object.is_object()) return std::nullopt;
    Grant g;
    auto pair = required_string(object, "pair");
    auto scope = required_string(object, "scope");
    auto salt = required_string(object, "salt");
    auto expires = required_u64(object, "expires");
    if (!pair || !scope || !salt || !expires) return std::nullopt;
    g.pair = std::move(*pair);
    g.scope = std::move(*scope);
    g.salt = std::move(*salt);
    g.expires = *expires;
    if (const json* sealed = find_field(object, "sealed")) {
        if (!sealed->is_boolean()) return std::nullopt;
        g.sealed = sealed->get<bool>();
    }
    if (const json* members = find_field(object, "members")) {
        if (!members->is_array()) return std::nullopt;
        for (const json& tuple : *members) {
            auto m = read_member(tuple);
            if (!m) return std::nullopt;
            g.members.push_back(std::move(*m));
        }
    }
    return g;
}

// Checks shape only and leaves value rules (version 1, limits, key formats) to saved_is_valid.
// "pairs" is required, while "grants" and "transport_endpoint" may be absent, and an endpoint of
// null reads as no endpoint.
std::optional<Saved> read_saved(const json& root) {
    if (!root.is_object()) return std::nullopt;
    Saved saved;
    auto version = required_u64(root, "version");
    // Versions above 255 are refused here; saved_is_valid then accepts only 1.
    if (!version || *version > 255) return std::nullopt;
    saved.version = *version;

    const json* pairs = find_field(root, "pairs");
    if (!pairs || !pairs->is_array()) return std::nullopt;
    for (const json& p : *pairs) {
        if (!p.is_object()) return std::nullopt;
        auto id = required_string(p, "id");
        auto key = required_string(p, "key");
        auto created_at = required_u64(p, "createdAt");
        if (!id || !key || !created_at) return std::nullopt;
        saved.pairs.push_back(Pairing{std::move(*id), std::move(*key), *created_at});
    }

    if (const json* grants = find_field(root, "grants")) {
        if (!grants->is_array()) return std::nullopt;
        for (const json& g : *grants) {
            auto grant = read_grant(g);
            if (!grant) return std::nullopt;
            saved.grants.push_back(std::move(*grant));
        }
    }

    if (const json* endpoint = find_field(root, "transport_endpoint")) {
        if (endpoint->is_string())
            saved.transport_endpoint = endpoint->get<std::string>();
        else if (!endpoint->is_null())
            return std::nullopt;
    }
    return saved;
}

// Member keys must be distinct within a grant. The set holds views into g.members, which outlives
// it.
bool grant_is_valid(const Grant& g) {
    if (!is_token_text(g.pair) || !is_hex64(g.scope) || !is_token_text(g.salt)) return false;
    if (g.members.size() > max_grant_members) return false;
    std::size_t vouched = 0;
    std::set<std::string_view> keys;
    for (const MemberEntry& m : g.members) {
        if (!is_valid_xonly_key(m.key) || !keys.insert(m.key).second) return false;
        if (m.vouched) ++vouched;
    }
    return vouched <= max_vouched_members;
}

// Per-pair sums are checked only for pairings listed in saved.pairs. A grant whose pairing is
// missing still counts toward the total and is later dropped by apply_access_state. Example: two
// grants of pairing P with 3 and 4 members give per_pair[P] = 7, which must not exceed
// max_pairing_members.
bool saved_is_valid(const Saved& saved) {
    if (saved.version != 1) return false;
    if (saved.transport_endpoint &&
        (saved.transport_endpoint->empty() || saved.transport_endpoint->size() > max_transport_endpoint))
        return false;
    if (saved.pairs.size() > max_pairings || saved.grants.size() > max_grants) return false;
    std::size_t total = 0;
    std::map<std::string_view, std::size_t> per_pair;
    for (const Grant& g : saved.grants) {
        if (!grant_is_valid(g)) return false;
        total += g.members.size();
        per_pair[g.pair] += g.members.size();
    }
    if (total > max_total_members) return false;
    for (const Pairing& p : saved.pairs) {
        auto it = per_pair.find(p.id);
        if (it != per_pair.end() && it->second > max_pairing_members) return false;
        if (!is_token_text(p.id) || !is_hex64(p.key)) return false;
    }
    return true;
}

}  // namespace

// The pieces are fed into one HMAC, so the same secret and fields give the same token on every
// start, and a different secret gives different tokens for every grant.
std::string derive_grant_token(ByteView secret, std::string_view pair, std::string_view scope, std::string_view salt) {
    auto mac = hmac_sha256(secret, {as_bytes("vemo-grant-v1:"), as_bytes(pair), as_bytes(":"), as_bytes(scope),
                                    as_bytes(":"), as_bytes(salt)});
    return base64_encode(mac, Base64::UrlSafe);
}

// Grant tokens are not written, and the version is always 1. Both arrays follow the tables'
// iteration order.
std::optional<std::string> encode_access_state(const AccessStore& store) {
    ordered_json root = ordered_json::object();
    root["version"] = 1;
    ordered_json pairs = ordered_json::array();
    for (const auto& [id, p] : store.pairs) pairs.push_back(pairing_json(p));
    root["pairs"] = std::move(pairs);
    ordered_json grants = ordered_json::array();
    for (const auto& [id, g] : store.grants) grants.push_back(grant_json(g));
    root["grants"] = std::move(grants);
    if (store.config.transport_endpoint) root["transport_endpoint"] = *store.config.transport_endpoint;
    std::string text;
    try {
        text = write_json(root);
    } catch (const ordered_json::exception&) {
        return std::nullopt;  // a text that is not UTF-8
    }
    // Uses the same max_state_file_bytes bound that load_access_state enforces, so a text accepted
    // here also passes the size check when read back.
    if (text.size() > max_state_file_bytes) return std::nullopt;
    return text;
}

// Runs three stages (parse, shape, rules); any failure gives nullopt and no partial result.
std::optional<Saved> decode_access_state(std::string_view text) {
    auto root = parse_json(text);
    if (!root) return std::nullopt;
    auto saved = read_saved(*root);
    if (!saved || !saved_is_valid(*saved)) return std::nullopt;
    return saved;
}

// A path without a parent directory is refused.
bool write_state_file(const std::string& path, std::string_view bytes, const RandomSource& random) {
    std::string parent = parent_directory(path);
    if (parent.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // A parent that is a symbolic link, even to a directory, is refused: the file stays
    // where the setting says it is. Its last name is the one looked at, however the path is
    // spelled ("link//name" and "link/./name" have the parent "link" too).
    std::string_view last = parent;
    // Strips trailing "/" and "/." until neither remains, keeping a lone "/". Example: "link/./"
    // becomes "link/." and then "link".
    for (;;) {
        if (last.size() > 1 && last.back() == '/') {
            last.remove_suffix(1);
        } else if (last.size() > 2 && last.ends_with("/.")) {
            last.remove_suffix(2);
        } else {
            break;
        }
    }
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link to a directory is reported as a link
    // and fails S_ISDIR.
    if (::lstat(std::string(last).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    auto name = random_token(random);
    if (!name) return false;
    // When the parent is "/" the temporary name is "/.pairing-<token>.new" rather than one
    // starting with "//". The temporary file sits beside path in the same directory.
    std::string temp = (parent == "/" ? std::string() : parent) + "/.pairing-" + *name + ".new";
    // The store follows the file: a change whose rename happened is kept and answered as saved,
    // or a "not saved" would undo in memory what the next start loads.
    bool renamed = false;
    return !replace_file_atomically(path, bytes, temp, &renamed) || renamed;
}

// With no state path nothing is written, and the call reports success.
ApiStatus save_access_state(const AccessStore& store) {
    if (!store.config.state_path) return {};
    auto text = encode_access_state(store);
    if (!text) return not_saved();
    if (!write_state_file(*store.config.state_path, *text, store.random)) return not_saved();
    return {};
}

// saved is taken by value so its strings can be moved out. A repeated pairing id keeps the last
// entry. Grants are keyed by the hash of their derived token, so two grants with the same pair,
// scope and salt collapse into the last one.
void apply_access_state(AccessStore& store, Saved saved) {
    Table<Pairing> pairs;
    for (Pairing& p : saved.pairs) pairs.insert_or_assign(p.id, p);
    Table<GrantRecord> grants;
    for (Grant& g : saved.grants) {
        if (!pairs.contains(g.pair)) continue;  // its pairing is gone
        GrantRecord record;
        record.token = derive_grant_token(store.config.secret, g.pair, g.scope, g.salt);
        record.pair = std::move(g.pair);
        record.scope = std::move(g.scope);
        record.salt = std::move(g.salt);
        record.members = std::move(g.members);
        record.expires = g.expires;
        record.sealed = g.sealed;
        // This is the same key that find_live_grant computes from a presented token.
        std::string id = token_hash_hex(record.token);
        grants.insert_or_assign(std::move(id), std::move(record));
    }
    store.config.transport_endpoint = std::move(saved.transport_endpoint);
    store.pairs = std::move(pairs);
    store.grants = std::move(grants);
}

// A missing file, whether found missing at lstat or at open, is a new node and loads nothing.
ApiStatus load_access_state(AccessStore& store) {
    if (!store.config.state_path) return {};
    // The file's kind, size and mode are judged before it is opened, so a file that others
    // may read is called not private even when this process itself may not read it.
    struct stat st {};
    if (::lstat(store.config.state_path->c_str(), &st) != 0) {
        if (errno == ENOENT) return {};  // a new node
        return not_read();
    }
    // Refuses anything that is not a regular file (a symbolic link included, since lstat does not
    // follow it) and any file larger than max_state_file_bytes.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_state_file_bytes) return not_read();
    // 077 covers every group and other permission bit. Example: mode 0640 is refused and 0600
    // passes.
    if (st.st_mode & 077) return api_error(503, "Pairings are not private.");
    // Opened without following a link and checked again on the open file.
    auto file = read_regular_file(*store.config.state_path, max_state_file_bytes);
    if (!file) {
        // This also treats a file removed between lstat and open as a new node.
        if (file.error() == ReadFileError::NotFound) return {};  // a new node
        return not_read();
    }
    if (file->mode & 077) return api_error(503, "Pairings are not private.");
    auto saved = decode_access_state(file->bytes);
    if (!saved) return not_read();

    // The store is touched only after the full decode has succeeded, so a bad file changes nothing
    // in it.
    apply_access_state(store, std::move(*saved));
    return {};
}

}  // namespace vemo
