/*
 * Implements the shared helpers declared alongside it. Token hashing is hex_encode over sha256.
 * The key check puts a secp256k1 parse behind a text test. The body checks turn each malformed
 * shape into a 400 ApiError that route operations return unchanged. No function keeps state, and
 * draw_token is the only one that reads the entropy source.
 */
#include "access/checks.hpp"

#include <secp256k1_extrakeys.h>

#include <algorithm>

#include "common/hex.hpp"

namespace vemo {

std::string lower_hex(ByteView bytes) { return hex_encode(bytes); }

Sha256Digest sha256_digest(ByteView bytes) { return sha256(bytes); }

std::string token_hash_hex(std::string_view text) { return lower_hex(sha256_digest(as_bytes(text))); }

bool is_hex64(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

bool is_valid_xonly_key(std::string_view text) {
    if (!is_hex64(text)) return false;
    // The text check runs first, so the decode only ever sees 64 lower-case hex digits; its
    // optional result is still checked before parsing.
    auto raw = hex_decode_fixed<32>(text);
    if (!raw) return false;
    secp256k1_xonly_pubkey key;
    // The static context is enough for parsing; a 32-byte value that is not the x coordinate of a
    // curve point makes the parse return 0.
    return secp256k1_xonly_pubkey_parse(secp256k1_context_static, &key, raw->data()) == 1;
}

Result<std::string, ApiError> draw_token(const RandomSource& random) {
    auto token = random_token(random);
    if (!token) return api_error(503, msg::unavailable);
    return std::move(*token);
}

Result<std::vector<std::string>, ApiError> parse_key_list(const json& body, std::string_view key, std::size_t maximum) {
    std::vector<std::string> keys;
    const json* list = find_field(body, key);
    if (!list) return keys;
    // A field that is present but not an array, or longer than maximum, is a 400; an empty array
    // passes as an empty list, which vouch_for_devices refuses on its own.
    if (!list->is_array() || list->size() > maximum) return api_error(400, msg::invalid_request);
    for (const json& entry : *list) {
        auto text = as_string(entry);
        // A repeated key fails the whole request instead of being dropped; the linear search stays
        // small because the list is bounded by maximum.
        if (!text || !is_valid_xonly_key(*text) || std::find(keys.begin(), keys.end(), *text) != keys.end())
            return api_error(400, msg::invalid_request);
        keys.emplace_back(*text);
    }
    return keys;
}

bool is_version_one(const json& value) {
    return (value.is_number_unsigned() || value.is_number_integer()) && value.get<std::int64_t>() == 1;
}

ApiStatus validate_request_keys(const json& body, std::initializer_list<std::string_view> allowed) {
    const json* v = find_field(body, "v");
    if (!v || !is_version_one(*v)) return api_error(400, msg::invalid_request);
    for (const auto& [name, value] : body.items()) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(name)) == allowed.end())
            return api_error(400, msg::invalid_request);
    }
    return {};
}

const std::string* string_field(const json& body, std::string_view key) {
    const json* value = find_field(body, key);
    if (!value || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

}  // namespace vemo
