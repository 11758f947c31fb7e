/*
 * Builds the AccessConfig head from raw settings and answers 503 with a setting-specific sentence
 * at the first check that fails. Fields not set here, such as transport endpoint, audience,
 * readiness, relaying and seal policy, keep their declared defaults. The TURN URLs and allowed
 * origins are derived from the public host and the pairing app's origin.
 */
#include "access/config.hpp"

#include "access/checks.hpp"
#include "common/url.hpp"

namespace vemo {
namespace {

ApiError refused(std::string_view message) { return api_error(503, message); }

}  // namespace

Result<AccessConfig, ApiError> AccessConfig::create(std::string_view public_url, std::string_view pairing_app_url,
                                                    std::string_view owner_keys, ByteView secret,
                                                    std::optional<std::string> state_path) {
    auto pub = parse_url(public_url);
    // The public URL must be a bare https origin with path exactly "/", no user info, query or
    // fragment, because only its origin and host are kept.
    if (!pub || pub->scheme != "https" || pub->has_credentials() || pub->path != "/" || pub->query || pub->fragment)
        return refused("Public access is not configured.");

    auto app = parse_url(pairing_app_url);
    if (!app || app->scheme != "https" || app->has_credentials() || app->query || app->fragment)
        return refused("The pairing application is not configured.");

    std::set<std::string, std::less<>> keys;
    bool keys_ok = true;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = owner_keys.find(',', start);
        std::string_view part =
            owner_keys.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        // Owner keys are split on commas and every part must pass is_hex64, so "a,,b" or a
        // trailing comma fails the whole list, while a repeated key just collapses in the set.
        keys_ok = keys_ok && is_hex64(part);
        keys.emplace(part);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!keys_ok || keys.empty() || keys.size() > max_owner_keys || secret.size() < min_secret_bytes)
        return refused("Choose an owner identity before pairing Vemo.");

    AccessConfig config;
    config.endpoint = pub->origin();
    config.pairing_app_url = app->href;
    config.turn_urls = {"turn:" + pub->host + ":3478?transport=udp", "turn:" + pub->host + ":3478?transport=tcp"};
    config.secret.assign(secret.begin(), secret.end());
    config.state_path = std::move(state_path);
    config.owner_keys = std::move(keys);
    config.allowed_origins = {pub->origin(), "https://" + pub->host, app->origin()};
    return config;
}

}  // namespace vemo
