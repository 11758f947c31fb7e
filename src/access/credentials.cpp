/*
 * Issues short-lived TURN credentials: grant-bound ones for a caller allowed on a live grant, and
 * anonymous ones on the public route. Both derive the password with turn_password from the node
 * secret over a username that starts with the expiry second. The grant path records the caller as
 * a recent device and may extend grant and member expiry. It saves before answering and restores
 * the old expiries if the save fails.
 */
#include <array>

#include "access/checks.hpp"
#include "access/routes.hpp"
#include "access/state_file.hpp"
#include "common/turn_credential.hpp"

namespace vemo {
namespace {

// The device's name is the same at every request for one grant; only the expiry changes.
std::string device_username(const AccessConfig& config, std::string_view token, std::string_view caller_key,
                            std::uint64_t expires) {
    // The HMAC binds the name to the grant token and caller key under the node secret; 24 hex
    // digits keep 12 bytes of it.
    auto mac =
        hmac_sha256(config.secret, {as_bytes("vemo-device-v1:"), as_bytes(token), as_bytes(":"), as_bytes(caller_key)});
    return std::to_string(expires) + ":" + lower_hex(mac).substr(0, 24);
}

json turn_urls(const AccessConfig& config) { return json(config.turn_urls); }

}  // namespace

ApiResult issue_credentials(AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    if (!store.config.ready) return fail(503, store.config.status);
    const std::string* token = string_field(body, "grant");
    if (!token) return fail(400, msg::invalid_request);
    GrantRecord* found = store.find_live_grant(*token, now);
    if (!found) return fail(403, msg::access_expired);
    GrantRecord& grant = *found;
    MemberEntry* member = grant.find_member(caller_key);
    // An expired membership counts as none, so a policy that needs membership refuses it with the
    // same 403 as a missing one.
    if (member && member->expires <= now) member = nullptr;
    if (membership_required(store.config.room_seal, grant.sealed) && !member) return fail(403, msg::access_expired);

    const std::string caller(caller_key);
    if (!grant.has_room_for_device(caller, now)) return fail(429, msg::device_limit);
    // The device slot is taken or refreshed before any renewal; the rollback below restores only
    // expiries, not this entry.
    grant.recent_devices.insert_or_assign(caller, later(now, recent_device_lifetime));

    const std::uint64_t grant_before = grant.expires;
    bool renewed = false;
    // Renewal happens only when fewer than grant_renew_below seconds remain, so most requests
    // change nothing and skip the save.
    if (grant.expires - now < grant_renew_below) {
        grant.expires = later(now, grant_lifetime);
        renewed = true;
    }
    std::uint64_t member_before = 0;
    if (member) {
        member_before = member->expires;
        if (!member->vouched && member->expires - now < grant_renew_below) {
            member->expires = later(now, grant_lifetime);
            renewed = true;
        }
        grant.last_seen.insert_or_assign(caller, now);
    }
    // The credential never outlives the grant: if the grant ends 100 s from now, expiresAt is
    // now+100 instead of the full credential lifetime.
    const std::uint64_t expires = std::min(grant.expires, later(now, credential_lifetime));
    if (renewed && !save_access_state(store)) {
        grant.expires = grant_before;
        if (member) member->expires = member_before;
        return fail(503, "Call access could not be renewed.");
    }
    std::string username = device_username(store.config, grant.token, caller_key, expires);
    std::string password = turn_password(store.config.secret, username);
    return reply({{"accessExpiresAt", grant.expires},
                  {"credential", std::move(password)},
                  {"expiresAt", expires},
                  {"urls", turn_urls(store.config)},
                  {"username", std::move(username)}});
}

bool holds_open_grant(const AccessStore& store, std::string_view caller_key, const json& body, std::uint64_t now) {
    if (!store.config.ready) return false;
    const std::string* token = string_field(body, "grant");
    const GrantRecord* grant = token ? store.find_live_grant(*token, now) : nullptr;
    // Repeats issue_credentials' checks without changing anything, admitting a non-member only
    // where membership is not required and the device cap still has room.
    return grant && !membership_required(store.config.room_seal, grant->sealed) &&
           grant->has_room_for_device(caller_key, now);
}

ApiResult issue_public_credentials(AccessStore& store, const json& body, std::uint64_t now) {
    if (!store.config.public_relaying) return fail(404, msg::not_found);
    // The body must be exactly {"v":1}; any extra member is a 400.
    if (!body.is_object() || body.size() != 1 || !body.contains("v") || !is_version_one(body.at("v")))
        return fail(400, msg::invalid_request);
    if (!store.config.ready) return fail(503, store.config.status);
    std::array<std::uint8_t, 12> name{};
    if (!store.random(name)) return fail(503, msg::unavailable);
    const std::uint64_t expires = later(now, public_credential_lifetime);
    // Twelve random bytes give a 24-digit name, so public users get distinct usernames without any
    // stored state.
    std::string username = std::to_string(expires) + ":pub-" + lower_hex(name);
    std::string password = turn_password(store.config.secret, username);
    return reply({{"credential", std::move(password)},
                  {"expiresAt", expires},
                  {"urls", turn_urls(store.config)},
                  {"username", std::move(username)}});
}

}  // namespace vemo
