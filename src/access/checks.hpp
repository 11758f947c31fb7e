#pragma once
// Small functions that the pairing, grant, credential and state-file code share: hashing of
// tokens into table keys, key and token text rules, and checks of request bodies.
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "access/api_error.hpp"
#include "common/crypto.hpp"
#include "common/random.hpp"

namespace vemo {

std::string lower_hex(ByteView bytes);
Sha256Digest sha256_digest(ByteView bytes);

// lower_hex of the SHA-256 of the text: grant ids, offer keys and rate-limit keys.
std::string token_hash_hex(std::string_view text);

// Exactly 64 characters of 0-9 and a-f (a textual check only).
bool is_hex64(std::string_view text);

// is_hex64, and the 32 bytes are a valid x-only secp256k1 public key.
bool is_valid_xonly_key(std::string_view text);

// 43 characters of URL-safe base64 from the entropy source; its failure is a 503.
Result<std::string, ApiError> draw_token(const RandomSource& random);

// The body's array under key as a list of distinct valid keys; absent gives an empty list.
Result<std::vector<std::string>, ApiError> parse_key_list(const json& body, std::string_view key, std::size_t maximum);

// The body is an object whose "v" is the integer 1 and whose every key is allowed.
ApiStatus validate_request_keys(const json& body, std::initializer_list<std::string_view> allowed);

// The value is the JSON integer 1 (a float, a string or another number is not).
bool is_version_one(const json& value);

// A member of the body that is a JSON string, else nullptr.
const std::string* string_field(const json& body, std::string_view key);

}  // namespace vemo
