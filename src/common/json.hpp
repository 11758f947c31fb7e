#pragma once
// Strict JSON reading and compact writing on nlohmann::json.
//
// `json` keeps object keys sorted in byte order, so writing it gives the byte-order form the
// node's replies and events use; `ordered_json` keeps the order in which keys were set, for
// records written in a fixed order.
//
// The reader refuses what the standard library parser lets through: a key given twice in
// one object, nesting beyond a depth limit, anything but white space after the value (a NUL
// byte included), and a leading byte order mark.
// Integers stay integers (unsigned or signed) and numbers with a fraction or exponent are
// floats, so a typed reader can tell them apart.
#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace vemo {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

enum class JsonError { Syntax, DuplicateKey, TooDeep };

inline constexpr std::size_t default_json_depth = 32;

Result<json, JsonError> parse_json(std::string_view text, std::size_t max_depth = default_json_depth);

// Compact text: no spaces, non-ASCII written as UTF-8, control characters escaped. Strings
// must be valid UTF-8 (check input with is_valid_utf8 before it reaches a value).
std::string write_json(const json& value);
std::string write_json(const ordered_json& value);

// Typed field readers for records; nullopt when absent or of another type.
const json* find_field(const json& object, std::string_view key);
std::optional<std::uint64_t> as_u64(const json& value);  // non-negative integer only
std::optional<std::string_view> as_string(const json& value);
// The element at i of an array, or a null value when there is none (past the end, or not an array).
const json& array_element(const json& array, std::size_t i);

}  // namespace vemo
