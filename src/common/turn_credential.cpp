/*
 * Reads the expiry from a TURN REST user name and derives that name's password and long-term key
 * from the shared secret.
 */
#include "common/turn_credential.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"

namespace vemo {

std::optional<std::uint64_t> username_expiry(std::string_view username) {
    if (username.size() > max_turn_username) return std::nullopt;
    auto colon = username.find(':');
    // The second test refuses a name that ends at its first colon, such as 123: with nothing after
    // it.
    if (colon == std::string_view::npos || colon + 1 >= username.size()) return std::nullopt;
    // Only the text before the first colon is the expiry; later colons belong to the name part.
    return parse_plus_decimal(username.substr(0, colon));
}

std::string turn_password(ByteView secret, std::string_view username) {
    return base64_encode(hmac_sha1(secret, as_bytes(username)), Base64::Standard);
}

Md5Digest long_term_key(std::string_view username, std::string_view realm, std::string_view password) {
    std::string joined;
    joined.reserve(username.size() + realm.size() + password.size() + 2);
    // The three parts are joined with colons into one buffer and hashed once.
    joined.append(username).append(":").append(realm).append(":").append(password);
    return md5(as_bytes(joined));
}

}  // namespace vemo
