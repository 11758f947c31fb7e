#pragma once
// Signed Nostr events (NIP-01 ids, BIP-340 signatures) with the node's size limits, and the
// strict hex rules they rest on. Pure: no I/O, no clock; callers pass the creation time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "common/text.hpp"

namespace vemo::link {

// The one result code of every event and link operation. Callers turn codes into their own
// replies; no code has a text of its own.
enum class LinkError : std::uint8_t {
    Crypto = 0,
    TooLarge = 1,
    Encoding = 2,
    Authenticity = 3,
    Expiration = 4,
    Invalid = 5,
    DirectoryFull = 6,
    AliasCollision = 7,
    Stale = 8,
};

// So that value() on a failed LinkResult finds the project's handler by argument lookup.
using vemo::throw_exception_from_error;

template <class T>
using LinkResult = Result<T, LinkError>;
using LinkStatus = Result<void, LinkError>;

using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;

// Fields in this order; that is also the order of the record form.
struct Event {
    std::string id;      // 64 lower-case hex: SHA-256 of [0,pubkey,created_at,kind,tags,content]
    std::string pubkey;  // 64 lower-case hex x-only key
    std::uint64_t created_at = 0;
    std::uint16_t kind = 0;
    Tags tags;
    std::string content;
    std::string sig;  // 128 lower-case hex BIP-340 signature of the id bytes

    bool operator==(const Event&) const = default;
};

// Event kinds of the system.
inline constexpr std::uint16_t kind_relay_auth = 22242;
inline constexpr std::uint16_t kind_control_request = 24181;
inline constexpr std::uint16_t kind_control_reply = 24182;
inline constexpr std::uint16_t kind_profile_advert = 24183;
inline constexpr std::uint16_t kind_peer_handshake = 24184;
inline constexpr std::uint16_t kind_http_auth = 27235;
inline constexpr std::uint16_t kind_turn_offer = 31478;

inline constexpr std::size_t max_event_content = 23552;
inline constexpr std::size_t max_event_tags = 8;
inline constexpr std::size_t max_tag_strings = 3;
inline constexpr std::size_t max_tag_string = 256;
inline constexpr std::size_t max_published_event = 4096;

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

std::string hex_lower(ByteView bytes);
// Exactly 64 (or 128) characters of 0-9 and a-f, else Encoding.
LinkResult<Bytes32> decode_hex32(std::string_view text);
LinkResult<Bytes64> decode_hex64(std::string_view text);

// The NIP-01 id over pubkey, created_at, kind, tags and content (id and sig are ignored).
// Encoding when a string is not UTF-8.
LinkResult<Bytes32> event_id(const Event& event);
// The same id from the parts, for callers that hold their own event record.
LinkResult<Bytes32> event_id_of(std::string_view pubkey, std::uint64_t created_at, std::uint64_t kind, const Tags& tags,
                                std::string_view content);

class NodeIdentity;

// Signs with 32 bytes of auxiliary randomness drawn from `random` (Crypto when it fails).
LinkResult<Event> sign_event(const NodeIdentity& identity, std::uint16_t kind, Tags tags, std::string content,
                             std::uint64_t created_at, const RandomSource& random = os_random);
// Limits, id, key and signature, in that order; the first failure is returned.
LinkStatus verify_event(const Event& event);

// The compact record form (keys in field order) must be at most 4096 bytes.
LinkStatus check_event_size(const Event& event);
// Compact JSON with the keys in field order: id, pubkey, created_at, kind, tags, content, sig.
LinkResult<std::string> event_record_json(const Event& event);
// A JSON object (keys written in byte order by write_json). Strings must be UTF-8.
json event_to_json(const Event& event);

// Why a JSON value is not an event; the texts are for tests and diagnostics only.
enum class EventJsonError { Syntax, NotAnEvent, TooFewElements, TooManyElements, MissingField, WrongType };
std::string_view event_json_error_text(EventJsonError e);
// An object with the seven keys (others ignored) or an array of the seven values in field
// order. No limit, hex, id or signature check.
Result<Event, EventJsonError> event_from_json(const json& value);
// The same from bytes: strict JSON (no duplicate keys, no trailing data) first.
Result<Event, EventJsonError> parse_event_json(std::string_view text);

// The second string of the only tag named `name` (empty tags skipped), else Invalid.
LinkResult<std::string_view> unique_tag_value(const Tags& tags, std::string_view name);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Low-level curve checks, for callers that verify events of their own format.
bool is_valid_xonly_key(const Bytes32& key);
bool verify_schnorr(const Bytes32& xonly_key, const Bytes32& message, const Bytes64& signature);

}  // namespace vemo::link
