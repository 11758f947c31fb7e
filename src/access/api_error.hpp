#pragma once
// The error value of every access operation: a fixed sentence for people and an HTTP status.
// The HTTP and control layers write it as {"error": sentence} with that status.
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"

namespace vemo {

struct ApiError {
    std::uint16_t status = 500;
    // Fixed sentences, except the head's status text, which the service replaces at run time.
    std::string message;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

// What an access route answers: a JSON object, or an error.
using ApiResult = Result<json, ApiError>;
// What an operation that answers nothing of its own gives.
using ApiStatus = Result<void, ApiError>;

inline ApiError api_error(std::uint16_t status, std::string_view message) {
    return ApiError{status, std::string(message)};
}

// A refused request as a route's result.
inline ApiResult fail(std::uint16_t status, std::string_view message) {
    return {in_place_error, api_error(status, message)};
}

// A successful reply (json converts from almost anything, so the side is named).
inline ApiResult reply(json object) { return {in_place_value, std::move(object)}; }

// The sentences that several operations share.
namespace msg {
inline constexpr std::string_view invalid_request = "Invalid request.";
inline constexpr std::string_view not_found = "Not found.";
inline constexpr std::string_view busy = "Vemo is busy. Try again shortly.";
inline constexpr std::string_view unavailable = "Vemo is temporarily unavailable.";
inline constexpr std::string_view approval_required = "Approval required.";
inline constexpr std::string_view access_expired = "Call access has expired.";
inline constexpr std::string_view not_paired = "Vemo is no longer paired. Pair it again.";
inline constexpr std::string_view not_an_owner = "Choose one of this relay\u2019s owner identities.";
inline constexpr std::string_view pairing_not_saved = "Pairing could not be saved.";
inline constexpr std::string_view access_not_saved = "Call access could not be saved.";
inline constexpr std::string_view too_many_calls = "Vemo is already helping too many calls.";
inline constexpr std::string_view device_limit = "This call has reached its device limit.";
// The stored node URI no longer reads as one.
inline constexpr std::string_view relay_settings_unavailable = "Relay settings are unavailable.";
}  // namespace msg

}  // namespace vemo
