#pragma once
// Signed HTTP requests: the "authorization" header "Nostr " + base64(JSON of a kind 27235 event)
// that names the request's URL, method, body hash, nonce and (on a private node) audience.
// A request passes once: accepted event ids are kept in the store's replay table until they
// are too old to pass the time check again.
//
// The check is split so that the costly part runs without the store's lock: the pure checks
// and the signature first (check_auth_event), then, under the lock, the replay table
// (record_auth_event). Failures come out exactly as if every step ran in order under the lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/api_error.hpp"
#include "service/owner_api/http_message.hpp"

namespace vemo {

class AccessStore;
enum class Standing : std::uint8_t;

inline constexpr std::uint32_t http_auth_kind = 27235;
inline constexpr std::size_t max_authorization_bytes = 4096;
inline constexpr std::uint64_t auth_time_window = 60;
inline constexpr std::size_t max_auth_tags = 8;
inline constexpr std::size_t max_auth_tag_bytes = 512;

namespace msg {
inline constexpr std::string_view approval_expired = "Approval expired. Try again.";
}

using AuthTags = std::vector<std::vector<std::string>>;

// The event as the signer wrote it, in the order the array form lists its members.
struct AuthEvent {
    std::uint32_t kind = 0;
    std::uint64_t created_at = 0;
    AuthTags tags;
    std::string content;
    std::string pubkey;
    std::string id;
    std::string sig;
};

// Reads the JSON text of an event: an object with the seven members (others ignored), or an
// array of the seven values in order. nullopt for anything else.
std::optional<AuthEvent> parse_auth_event(std::string_view text);

// The value of the only tag with that name; nothing when none or several have it.
std::optional<std::string_view> find_unique_tag(const AuthTags& tags, std::string_view name);
bool check_audience_tag(const AuthTags& tags, std::string_view audience);
// 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_base64url_token(std::string_view text);

// The header text before the body is read: missing, not visible ASCII, or 4097 bytes or more
// is 401 "Approval required.".
Result<std::string, ApiError> authorization_header(const HttpRequestHead& head);

// What the node compares a signed request with (immutable parts of the access head).
struct AuthTarget {
    std::string_view endpoint;
    std::optional<std::string_view> audience;
};

// An event that passed every check that needs no table, with the signature's verdict, which
// is only reported after the replay check.
struct CheckedAuth {
    std::string id;
    std::string pubkey;
    std::uint64_t created_at = 0;
    bool signature_valid = false;
};

// Every check up to the id (prefix, base64, JSON, kind, content, key text, time, tags, "u",
// "method", "payload", "aud", "nonce", id) and then the signature, outside any lock.
Result<CheckedAuth, ApiError> check_auth_event(const AuthTarget& target, std::string_view path, std::string_view body,
                                               std::string_view header, std::uint64_t now);

// Under the store's lock, with the clock read under that lock: the time check again (the event
// may have aged past the window while the section waited, and the table may have dropped it
// since), the replay check, the signature verdict, the replay table's cap for a signer of that
// standing, and the record. An event created before `created_since` counts as already used: the
// table only knows the events accepted since then. Returns the caller key.
Result<std::string, ApiError> record_auth_event(AccessStore& store, const CheckedAuth& checked, Standing standing,
                                                std::uint64_t now, std::uint64_t created_since = 0);

// The whole check against a locked store, the signer's standing read from the path and body.
Result<std::string, ApiError> authorize_request(AccessStore& store, std::string_view path, std::string_view body,
                                                std::string_view header, std::uint64_t now);

}  // namespace vemo
