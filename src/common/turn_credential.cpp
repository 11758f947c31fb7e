#include "common/turn_credential.hpp"

#include "common/base64.hpp"

namespace vemo {

std::optional<std::uint64_t> username_expiry(std::string_view username) {
    if (username.size() > max_turn_username) return std::nullopt;
    auto colon = username.find(':');
    if (colon == std::string_view::npos || colon + 1 >= username.size()) return std::nullopt;
    std::string_view digits = username.substr(0, colon);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::string turn_password(ByteView secret, std::string_view username) {
    return base64_encode(hmac_sha1(secret, as_bytes(username)), Base64::Standard);
}

Md5Digest long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
    std::string joined;
    joined.reserve(username.size() + realm.size() + password.size() + 2);
    joined.append(username).append(":").append(realm).append(":").append(password);
    return md5(as_bytes(joined));
}

}  // namespace vemo
