/*
 * Checks the "Nostr" Authorization header of an owner API POST. The header is base64 of a JSON
 * event, given as a seven-element array or an object. That event must be an HTTP auth event that
 * names this endpoint and path, the POST method, the body's hash and a nonce, with an id matching
 * its own serialisation. check_auth_event makes the checks that need no store and only notes
 * whether the Schnorr signature holds. record_auth_event then refuses stale or already seen ids
 * and remembers the id. authorize_request chains both, with the caller's standing for the route.
 */
#include "service/owner_api/request_auth.hpp"

#include <array>

#include "access/checks.hpp"
#include "access/routes.hpp"
#include "access/store.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/hex.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "link/event.hpp"

namespace vemo {
namespace {

ApiError required() { return api_error(401, msg::approval_required); }
ApiError expired() { return api_error(401, msg::approval_expired); }

bool read_string(const json& value, std::string& out) {
    auto s = as_string(value);
    if (!s) return false;
    out.assign(*s);
    return true;
}

// On any non-array tag or non-string member the whole list fails; the partly filled output is
// dropped with the event.
bool read_tags(const json& value, AuthTags& out) {
    if (!value.is_array()) return false;
    out.clear();
    out.reserve(value.size());
    for (const auto& tag : value) {
        if (!tag.is_array()) return false;
        auto& strings = out.emplace_back();
        strings.reserve(tag.size());
        for (const auto& s : tag)
            if (!read_string(s, strings.emplace_back())) return false;
    }
    return true;
}

bool read_kind(const json& value, std::uint32_t& out) {
    auto n = as_u64(value);
    // A kind above UINT32_MAX, such as 4294967296, is refused rather than truncated.
    if (!n || *n > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(*n);
    return true;
}

bool read_time(const json& value, std::uint64_t& out) {
    auto n = as_u64(value);
    if (!n) return false;
    out = *n;
    return true;
}

// The signature's hex may use either letter case.
std::optional<std::array<std::uint8_t, 64>> decode_signature(std::string_view text) {
    return hex_decode_fixed<64>(to_lower_ascii(text));
}

// A malformed key or signature counts as a failed check, not as an error.
bool signature_verifies(std::string_view pubkey_hex, std::string_view sig_hex, const link::Bytes32& digest) {
    auto key = hex_decode_fixed<32>(pubkey_hex);
    if (!key || !link::is_valid_xonly_key(*key)) return false;
    auto sig = decode_signature(sig_hex);
    return sig && link::verify_schnorr(*key, digest, *sig);
}

}  // namespace

std::optional<AuthEvent> parse_auth_event(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed) return std::nullopt;
    const json& v = *parsed;
    AuthEvent e;
    // Array form, in order: kind, created_at, tags, content, pubkey, id, sig.
    if (v.is_array()) {
        if (v.size() != 7) return std::nullopt;
        if (!read_kind(v[0], e.kind) || !read_time(v[1], e.created_at) || !read_tags(v[2], e.tags) ||
            !read_string(v[3], e.content) || !read_string(v[4], e.pubkey) || !read_string(v[5], e.id) ||
            !read_string(v[6], e.sig))
            return std::nullopt;
        return e;
    }
    if (!v.is_object()) return std::nullopt;
    // The strict reader has already refused a member given twice.
    const json *kind = find_field(v, "kind"), *created = find_field(v, "created_at"), *tags = find_field(v, "tags"),
               *content = find_field(v, "content"), *pubkey = find_field(v, "pubkey"), *id = find_field(v, "id"),
               *sig = find_field(v, "sig");
    // All seven members are required; any other members are not looked at.
    if (!kind || !created || !tags || !content || !pubkey || !id || !sig) return std::nullopt;
    if (!read_kind(*kind, e.kind) || !read_time(*created, e.created_at) || !read_tags(*tags, e.tags) ||
        !read_string(*content, e.content) || !read_string(*pubkey, e.pubkey) || !read_string(*id, e.id) ||
        !read_string(*sig, e.sig))
        return std::nullopt;
    return e;
}

// Tags with fewer than two strings are skipped. A second tag of the same name gives nullopt, so a
// duplicated "u" or "nonce" is refused rather than one of them being picked.
std::optional<std::string_view> find_unique_tag(const AuthTags& tags, std::string_view name) {
    std::optional<std::string_view> found;
    for (const auto& tag : tags) {
        if (tag.size() < 2 || tag[0] != name) continue;
        if (found) return std::nullopt;
        found = tag[1];
    }
    return found;
}

// A missing or duplicated "aud" tag fails, as does any value other than the audience.
bool check_audience_tag(const AuthTags& tags, std::string_view audience) {
    auto aud = find_unique_tag(tags, "aud");
    return aud && *aud == audience;
}

bool is_base64url_token(std::string_view text) { return is_token_text(text); }

Result<std::string, ApiError> authorization_header(const HttpRequestHead& head) {
    const std::string* value = head.first("authorization");
    // Missing, non-visible-ASCII or oversized headers all get the same "approval required" answer.
    if (!value || !is_visible_ascii(*value) || value->size() > max_authorization_bytes) return required();
    return *value;
}

Result<CheckedAuth, ApiError> check_auth_event(const AuthTarget& target, std::string_view path, std::string_view body,
                                               std::string_view header, std::uint64_t now) {
    constexpr std::string_view prefix = "Nostr ";
    // The prefix match is case-sensitive and takes exactly one space.
    if (header.size() < prefix.size() || header.substr(0, prefix.size()) != prefix) return required();
    auto decoded = base64_decode(header.substr(prefix.size()), Base64::Standard);
    if (!decoded) return required();
    auto event = parse_auth_event(as_text(*decoded));
    if (!event) return required();

    // From here a malformed event is answered as expired, while a request it does not match is
    // answered as required.
    if (event->kind != http_auth_kind || !event->content.empty() || !is_hex64(event->pubkey)) return expired();
    // The distance is taken on either side of now; for example, now 1000 and created_at 1030 give
    // 30, which must not exceed auth_time_window.
    std::uint64_t distance = event->created_at > now ? event->created_at - now : now - event->created_at;
    if (distance > auth_time_window) return expired();
    if (event->tags.size() > max_auth_tags) return expired();
    for (const auto& tag : event->tags) {
        // Each tag must be exactly a name and one value.
        if (tag.size() != 2) return expired();
        for (const auto& s : tag)
            if (s.size() > max_auth_tag_bytes) return expired();
    }

    auto u = find_unique_tag(event->tags, "u");
    // The "u" tag must be the endpoint followed directly by the path: endpoint "E" and path
    // "/v1/pairings" need "E/v1/pairings".
    if (!u || u->size() != target.endpoint.size() + path.size() ||
        u->substr(0, target.endpoint.size()) != target.endpoint || u->substr(target.endpoint.size()) != path)
        return required();
    auto method = find_unique_tag(event->tags, "method");
    if (!method || *method != "POST") return required();
    auto payload = find_unique_tag(event->tags, "payload");
    // The hash covers the exact body bytes, so any change to the body after signing fails here.
    if (!payload || *payload != hex_encode(sha256(as_bytes(body)))) return required();
    // The audience is checked only when the store configures one.
    if (target.audience && !check_audience_tag(event->tags, *target.audience)) return required();
    auto nonce = find_unique_tag(event->tags, "nonce");
    if (!nonce || !is_base64url_token(*nonce)) return required();

    // The same serialisation as every other event id; the strings came from JSON, so they are
    // UTF-8 and the id can always be written.
    auto digest = link::event_id_of(event->pubkey, event->created_at, http_auth_kind, event->tags, "");
    // The id is recomputed with empty content, which was required above, and compared with the
    // event's own id.
    if (!digest || hex_encode(*digest) != event->id) return expired();

    CheckedAuth checked;
    // A bad signature is only noted here, so in record_auth_event a stale or replayed id is
    // answered as expired before the signature is looked at.
    checked.signature_valid = signature_verifies(event->pubkey, event->sig, *digest);
    checked.id = std::move(event->id);
    checked.pubkey = std::move(event->pubkey);
    checked.created_at = event->created_at;
    return checked;
}

Result<std::string, ApiError> record_auth_event(AccessStore& store, const CheckedAuth& checked, Standing standing,
                                                std::uint64_t now, std::uint64_t created_since) {
    // Only the past side can have gone stale: a later clock brings a future event closer.
    if (now > checked.created_at && now - checked.created_at > auth_time_window) return expired();
    // Events created before created_since, or whose id is already stored, are refused.
    if (checked.created_at < created_since || store.is_seen_request(checked.id)) return expired();
    if (!checked.signature_valid) return required();
    // The id stays remembered until created_at plus seen_request_keep, together with the caller's
    // standing; a store failure is passed on.
    auto recorded = store.remember_request(checked.id, later(checked.created_at, seen_request_keep), standing);
    if (!recorded) return recorded.error();
    return checked.pubkey;
}

Result<std::string, ApiError> authorize_request(AccessStore& store, std::string_view path, std::string_view body,
                                                std::string_view header, std::uint64_t now) {
    AuthTarget target{store.config.endpoint, std::nullopt};
    if (store.config.audience) target.audience = *store.config.audience;
    auto checked = check_auth_event(target, path, body, header, now);
    if (!checked) return checked.error();
    const auto value = parse_json(body);
    // A body that is not JSON reaches caller_standing as a default json value.
    const Standing standing =
        caller_standing(store, find_signed_route(path), checked->pubkey, value ? *value : json(), now);
    return record_auth_event(store, *checked, standing, now);
}

}  // namespace vemo
