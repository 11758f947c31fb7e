#pragma once
// The fixed head of the access store, built once from the settings.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/api_error.hpp"
#include "common/bytes.hpp"

namespace vemo {

// Who must be a member of a grant to obtain credentials: everyone on a sealed grant (auto),
// always (required), or never (off).
enum class RoomSeal { Auto, Required, Off };

// Whether the policy asks for membership on a grant that is sealed or not.
inline bool membership_required(RoomSeal policy, bool sealed) {
    switch (policy) {
        case RoomSeal::Required: return true;
        case RoomSeal::Off: return false;
        case RoomSeal::Auto: return sealed;
    }
    return true;
}

inline constexpr std::size_t max_owner_keys = 128;
inline constexpr std::size_t min_secret_bytes = 32;
inline constexpr std::size_t max_transport_endpoint = 2048;

struct AccessConfig {
    // "https://host", with ":port" only when the port is not 443.
    std::string endpoint;
    std::string pairing_app_url;
    std::vector<std::string> turn_urls;
    Bytes secret;
    std::optional<std::string> transport_endpoint;
    std::optional<std::string> audience;
    std::optional<std::string> state_path;
    std::set<std::string, std::less<>> owner_keys;
    std::set<std::string, std::less<>> allowed_origins;
    std::string status = "Your node needs public access before Vemo can connect calls.";
    bool ready = false;
    bool public_relaying = false;
    RoomSeal room_seal = RoomSeal::Auto;

    // Checks the public URL, the pairing-app URL, then the owner keys and the secret; each
    // refusal is a 503 with its own sentence.
    static Result<AccessConfig, ApiError> create(std::string_view public_url, std::string_view pairing_app_url,
                                                 std::string_view owner_keys, ByteView secret,
                                                 std::optional<std::string> state_path);

    bool is_owner(std::string_view key) const { return owner_keys.find(key) != owner_keys.end(); }

    // The endpoint the node hands out: the owner-set transport endpoint when there is one.
    const std::string& handed_out_endpoint() const { return transport_endpoint ? *transport_endpoint : endpoint; }
};

}  // namespace vemo
