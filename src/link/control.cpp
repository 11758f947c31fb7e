/*
 * Opens encrypted control requests and seals the replies to them. open_control_request checks an
 * addressed event: its kind, its "p" recipient, its expiration window and then its signature. It
 * then hands the event to open_addressed_request, which decrypts the NIP-44 payload with the
 * conversation key and parses the path and JSON body. seal_control_reply checks a handler's reply,
 * encrypts it back to the sender and signs an event tagged with the sender and the request id.
 * ReplayCache keeps signed 2xx reply events by request id, so a repeated id can be looked up.
 */
#include "link/control.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/base64.hpp"
#include "common/utf8.hpp"
#include "link/identity.hpp"
#include "link/nip44.hpp"

namespace vemo::link {
namespace {

// Compact JSON of a value the node received or a handler built; nullopt when a string in it
// is not UTF-8 and so cannot be written.
std::optional<std::string> compact(const json& value) {
    try {
        // Any json::exception maps to nullopt; callers report that as TooLarge, Encoding or an
        // unpublishable reply.
        return write_json(value);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool is_allowed_control_path(std::string_view path) {
    // The path must match an entry exactly; "/x/" and "/x" differ.
    return std::find(allowed_control_paths.begin(), allowed_control_paths.end(), path) != allowed_control_paths.end();
}

LinkStatus check_addressed_event(const Event& event, std::string_view own_key_hex, std::uint16_t kind,
                                 std::uint64_t now) {
    if (event.kind != kind) return LinkError::Invalid;
    auto p = unique_tag_value(event.tags, "p");
    // A missing "p" tag, or one naming another key, is Invalid.
    if (!p || *p != own_key_hex) return LinkError::Invalid;
    auto exp_text = unique_tag_value(event.tags, "expiration");
    // A missing expiration tag is Invalid, while one that does not parse is Expiration.
    if (!exp_text) return LinkError::Invalid;
    auto expiration = parse_plus_decimal(*exp_text);
    if (!expiration) return LinkError::Expiration;
    const std::uint64_t created = event.created_at;
    // The absolute difference is taken without signed arithmetic, so it cannot wrap.
    const std::uint64_t skew = now > created ? now - created : created - now;
    // created_at must be within 60 s of now either way, and the request must not have expired. The
    // expiration may be at most 30 s after created_at and at most max_addressed_lifetime after
    // now. Example: created 1000 and now 1010 accept 1030 but refuse 1031, and at now 1030 the
    // request has expired.
    if (skew > 60 || !(now < *expiration) || *expiration > saturating_add(created, 30) ||
        *expiration > saturating_add(now, max_addressed_lifetime))
        return LinkError::Expiration;
    // The signature check runs last, after the cheap field checks.
    return verify_event(event);
}

ControlReply busy_reply() { return {429, json{{"error", "Vemo is busy. Try again shortly."}}}; }

LinkResult<ControlCall> read_control_call(ByteView plaintext) {
    std::string_view text = as_text(plaintext);
    if (!is_valid_utf8(text)) return LinkError::Encoding;
    auto value = parse_json(text);
    if (!value || !value->is_object()) return LinkError::Encoding;
    const json* v = find_field(*value, "v");
    if (!v || !v->is_number_integer() || as_u64(*v) != 1u) return LinkError::Invalid;
    const json* path = find_field(*value, "path");
    if (!path || !path->is_string() || !is_allowed_control_path(path->get_ref<const std::string&>()))
        return LinkError::Invalid;
    const json* body = find_field(*value, "body");
    if (!body || !body->is_object()) return LinkError::Invalid;
    auto body_text = compact(*body);
    // The size limit applies to the compact form, so the sender's whitespace does not count. A
    // body that cannot be written counts as TooLarge.
    if (!body_text || body_text->size() > max_control_body) return LinkError::TooLarge;
    return ControlCall{path->get<std::string>(), *body};
}

LinkResult<ControlRequest> open_control_request(const NodeIdentity& identity, const Event& event, std::uint64_t now) {
    if (auto addressed = check_addressed_event(event, identity.public_key_hex(), kind_control_request, now); !addressed)
        return addressed.error();
    return open_addressed_request(identity, event);
}

LinkResult<ControlRequest> open_addressed_request(const NodeIdentity& identity, const Event& event) {
    auto key = conversation_key(identity, event.pubkey);
    if (!key) return key.error();
    // The conversation key is wiped on every way out, refusals included.
    struct WipeOnExit {
        Bytes32& key;
        ~WipeOnExit() { OPENSSL_cleanse(key.data(), key.size()); }
    } wipe_key{*key};
    // Length is checked on the base64 text before decoding, so oversize content is never decoded.
    if (event.content.size() < nip44_min_text) return LinkError::Encoding;
    if (event.content.size() > nip44_max_text) return LinkError::TooLarge;
    auto payload = base64_decode(event.content, Base64::Standard);
    if (!payload) return LinkError::Encoding;
    auto plaintext = nip44_decrypt(*payload, *key);
    if (!plaintext) return plaintext.error();
    auto call = read_control_call(*plaintext);
    if (!call) return call.error();
    // The tag is only parsed here; the time window is checked by check_addressed_event, which
    // open_control_request runs first.
    auto exp_text = unique_tag_value(event.tags, "expiration");
    if (!exp_text) return exp_text.error();
    auto expiration = parse_plus_decimal(*exp_text);
    if (!expiration) return LinkError::Expiration;
    return ControlRequest{event.id, event.pubkey, std::move(call->path), std::move(call->body), *expiration};
}

bool is_publishable_reply(const ControlReply& reply) {
    // A reply is publishable only with status 200..599, an object body, and a compact body within
    // max_control_body.
    if (reply.status < 200 || reply.status >= 600 || !reply.body.is_object()) return false;
    auto text = compact(reply.body);
    return text && text->size() <= max_control_body;
}

LinkResult<Event> seal_control_reply(const NodeIdentity& identity, const ControlRequest& request,
                                     const ControlReply& reply, std::uint64_t now, const RandomSource& random) {
    if (!is_publishable_reply(reply)) return LinkError::Invalid;
    auto plaintext = compact(json{{"body", reply.body}, {"status", reply.status}, {"v", 1}});
    if (!plaintext) return LinkError::Encoding;
    auto key = conversation_key(identity, request.sender);
    if (!key) return key.error();
    Bytes32 nonce{};
    const bool drawn = random(nonce);
    auto payload = drawn ? nip44_encrypt(as_bytes(*plaintext), *key, nonce) : LinkResult<Bytes>(LinkError::Crypto);
    // The key is wiped before the payload result is examined, so the failed-nonce and
    // failed-encryption paths also wipe it.
    OPENSSL_cleanse(key->data(), key->size());
    if (!payload) return payload.error();
    // The reply expires 30 s after now and names the request by its id in the "e" tag.
    Tags tags = {{"p", request.sender}, {"e", request.id}, {"expiration", std::to_string(saturating_add(now, 30))}};
    return sign_event(identity, kind_control_reply, std::move(tags), base64_encode(*payload, Base64::Standard), now,
                      random);
}

void ReplayCache::purge(std::uint64_t now) {
    // An entry whose expiry equals now is dropped too.
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expiry <= now; });
}

const Event* ReplayCache::find(std::string_view request_id) const {
    auto it = entries_.find(request_id);
    // Returns a pointer into the cache, not a copy, so it must not be kept once the entry can be
    // purged or replaced.
    return it == entries_.end() ? nullptr : &it->second.reply;
}

void ReplayCache::store(const std::string& request_id, const Event& reply, std::uint16_t status, std::uint64_t expiry) {
    // Only 2xx replies are kept; a busy 429 or an error is never replayed, so a retry is handled
    // afresh.
    if (status < 200 || status > 299) return;
    auto it = entries_.find(request_id);
    // An existing id is replaced even when the cache is full, since that takes no new room.
    if (it != entries_.end()) {
        it->second = Entry{reply, expiry};
        return;
    }
    // When the cache is full, a new id is simply not stored; nothing is evicted.
    if (full()) return;
    entries_.emplace(request_id, Entry{reply, expiry});
}

}  // namespace vemo::link
