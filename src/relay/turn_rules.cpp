/*
 * Applies the TURN request rules to state the caller owns. Each function reads an accepted
 * StunMessage, the relay's family or peer policy and the clock, and returns success or a
 * stun_error code for the error response. A lifetime is the requested LIFETIME kept within the
 * constants, then cut by credential_left when the credential runs out sooner. CreatePermission and
 * ChannelBind drop expired entries, check every condition, and only then install or refresh
 * through install_permission, so a refused request adds or refreshes nothing.
 */
#include "relay/turn_rules.hpp"

#include <algorithm>

#include "common/big_endian.hpp"
#include "common/turn_credential.hpp"

namespace vemo::relay {
namespace {

using Refused = Result<void, int>;

// Shorthand for a failed Result<void, int> carrying the stun_error code; success is returned as
// {}.
Refused refuse(int code) { return {in_place_error, code}; }

// Time left on a credential that expires at `expiry` UNIX seconds; nullopt when it is too far
// ahead to shorten any lifetime.
std::optional<std::chrono::nanoseconds> credential_left(std::uint64_t expiry, WallTime wall) {
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    // A wall clock before the epoch counts as zero, so the division and subtraction below work on
    // a non-negative count.
    if (now_ns < 0) now_ns = 0;
    std::uint64_t now_s = static_cast<std::uint64_t>(now_ns / 1000000000);
    // An expiry more than two hours ahead cannot cut any lifetime, since none here exceeds 3600
    // seconds; e.g. now_s 1000 and expiry 9000 give nullopt, because 9000 > 8200.
    if (expiry > now_s + 2 * 3600) return std::nullopt;
    // An expiry already past clamps to zero; e.g. expiry 1300 at exactly 1000 s gives 300 s.
    std::int64_t left = static_cast<std::int64_t>(expiry) * 1000000000 - now_ns;
    return std::chrono::nanoseconds(std::max<std::int64_t>(left, 0));
}

// Refreshes the entry for ip to now plus 300 seconds, or appends one, so an address never gets two
// entries; it checks no capacity, so callers check max_permissions before calling it.
void install_permission(std::vector<TurnPermission>& permissions, const IpAddress& ip, MonoTime now) {
    for (auto& p : permissions) {
        if (p.ip == ip) {
            p.expiry = now + permission_lifetime;
            return;
        }
    }
    permissions.push_back({ip, now + permission_lifetime});
}

}  // namespace

// e.g. 1.2 s rounds up to 2 and exactly 2 s stays 2; zero or negative spans give 0.
std::uint64_t ceil_seconds(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>((d.count() + 999999999) / 1000000000);
}

Result<void, int> check_allocate_request(const StunMessage& message, IpAddress::Family relay_family) {
    // REQUESTED-TRANSPORT must be exactly 4 bytes, and only its first byte, the protocol number,
    // is checked; 17 is UDP.
    auto transport = find_attribute(message, stun_attr::requested_transport);
    if (!transport || transport->size() != 4) return refuse(stun_error::bad_request);
    if ((*transport)[0] != 17) return refuse(stun_error::unsupported_transport);
    IpAddress::Family family = IpAddress::Family::V4;
    // Without REQUESTED-ADDRESS-FAMILY the request is for IPv4, so an IPv6 relay refuses it with
    // 440.
    if (auto f = find_attribute(message, stun_attr::requested_address_family)) {
        if (f->size() != 4 || ((*f)[0] != 0x01 && (*f)[0] != 0x02)) return refuse(stun_error::bad_request);
        family = (*f)[0] == 0x01 ? IpAddress::Family::V4 : IpAddress::Family::V6;
    }
    if (family != relay_family) return refuse(stun_error::address_family_not_supported);
    return {};
}

std::chrono::nanoseconds allocation_lifetime(const StunMessage& message, std::uint64_t credential_expiry,
                                             WallTime wall) {
    // e.g. LIFETIME 30 becomes 600, 7200 becomes 3600 and 1200 stays; find_lifetime treats a
    // LIFETIME that is not 4 bytes as absent.
    std::chrono::nanoseconds lifetime = default_allocation_lifetime;
    if (auto requested = find_lifetime(message))
        lifetime = std::chrono::seconds(
            std::clamp<std::uint32_t>(*requested, static_cast<std::uint32_t>(default_allocation_lifetime.count()),
                                      static_cast<std::uint32_t>(longest_allocation_lifetime.count())));
    // The credential only ever shortens the lifetime, possibly to zero.
    if (auto left = credential_left(credential_expiry, wall); left && *left < lifetime) lifetime = *left;
    return lifetime;
}

Result<RefreshGrant, int> refresh_grant(const StunMessage& message, IpAddress::Family family, std::string_view username,
                                        WallTime wall) {
    // The family must match the existing allocation's: 0x01 on an IPv6 allocation, or any other
    // value on an IPv4 one, gives 443.
    if (auto f = find_attribute(message, stun_attr::requested_address_family)) {
        if (f->size() != 4) return {in_place_error, stun_error::bad_request};
        if (((*f)[0] == 0x01) != (family == IpAddress::Family::V4))
            return {in_place_error, stun_error::peer_address_family_mismatch};
    }
    std::chrono::nanoseconds t = default_allocation_lifetime;
    // Unlike Allocate, a Refresh's LIFETIME has no lower bound, so 0 asks for deletion; anything
    // above 3600 is cut to 3600.
    if (auto v = find_attribute(message, stun_attr::lifetime)) {
        if (v->size() != 4) return {in_place_error, stun_error::bad_request};
        t = std::chrono::seconds(std::min<std::uint32_t>(
            read_u32_be(v->data()), static_cast<std::uint32_t>(longest_allocation_lifetime.count())));
    }
    bool capped = false;
    // The expiry comes from the username; when none is found, nothing caps the lifetime.
    if (auto expiry = username_expiry(username)) {
        auto left = credential_left(*expiry, wall);
        if (left && *left < t) {
            t = *left;
            capped = true;
        }
    }
    // A capped lifetime rounds up, so 0.4 s left still answers 1 rather than the 0 that means
    // deletion; an uncapped one is whole seconds already.
    std::uint64_t seconds = capped ? ceil_seconds(t) : static_cast<std::uint64_t>(t.count() / 1000000000);
    return RefreshGrant{t, static_cast<std::uint32_t>(seconds)};
}

Result<void, int> create_permissions(const StunMessage& message, const PeerPolicyView& policy,
                                     std::vector<TurnPermission>& permissions, MonoTime now) {
    // The distinct peer IPs in request order; ports are dropped because permissions are kept per
    // IP.
    std::vector<IpAddress> listed;
    AttributeIter it(stun_body(message));
    while (auto attr = it.next()) {
        if (attr->type != stun_attr::xor_peer_address) continue;
        auto peer = decode_xor_address(attr->value, message.transaction_id);
        // A malformed, wrong-family or disallowed peer refuses the whole request before any state
        // changes.
        if (!peer) return refuse(stun_error::bad_request);
        if (peer->ip.family != policy.config.relay_ip.family) return refuse(stun_error::peer_address_family_mismatch);
        if (!peer_allowed(policy, *peer)) return refuse(stun_error::forbidden);
        if (std::find(listed.begin(), listed.end(), peer->ip) == listed.end()) listed.push_back(peer->ip);
    }
    if (listed.empty()) return refuse(stun_error::bad_request);
    // Expired entries go first, even when the request is then refused, so they neither count
    // against the 32 nor look live.
    std::erase_if(permissions, [&](const TurnPermission& p) { return p.expiry <= now; });
    // After the purge every remaining entry is live, so fresh counts the listed addresses that
    // would add an entry; e.g. 30 held plus 3 new makes 33, refused with 508.
    std::size_t fresh = static_cast<std::size_t>(std::count_if(
        listed.begin(), listed.end(), [&](const IpAddress& ip) { return !has_live_permission(permissions, ip, now); }));
    if (permissions.size() + fresh > max_permissions) return refuse(stun_error::insufficient_capacity);
    // Reached only when everything fits, so the request is all or nothing.
    for (const auto& ip : listed) install_permission(permissions, ip, now);
    return {};
}

Result<void, int> bind_channel(const StunMessage& message, const PeerPolicyView& policy,
                               std::vector<TurnPermission>& permissions, std::vector<ChannelBinding>& channels,
                               MonoTime now) {
    auto number_value = find_attribute(message, stun_attr::channel_number);
    if (!number_value || number_value->size() != 4) return refuse(stun_error::bad_request);
    auto peer_value = find_attribute(message, stun_attr::xor_peer_address);
    if (!peer_value) return refuse(stun_error::bad_request);
    auto peer = decode_xor_address(*peer_value, message.transaction_id);
    if (!peer) return refuse(stun_error::bad_request);
    auto number = read_u16_be(number_value->data());
    // The same range that accept_channel_data lets through, first byte 0x40 to 0x4F.
    if (number < 0x4000 || number > 0x4FFF) return refuse(stun_error::bad_request);
    if (peer->ip.family != policy.config.relay_ip.family) return refuse(stun_error::peer_address_family_mismatch);
    if (!peer_allowed(policy, *peer)) return refuse(stun_error::forbidden);

    std::erase_if(permissions, [&](const TurnPermission& p) { return p.expiry <= now; });
    // Both lists are purged before the checks, so expired bindings release their number, their
    // peer and their slot.
    std::erase_if(channels, [&](const ChannelBinding& c) { return c.expiry <= now; });
    ChannelBinding* existing = nullptr;
    for (auto& c : channels) {
        // While bound, a number stays with one peer address and port, and a peer with one number;
        // binding the same pair again only refreshes it.
        if (c.number == number && !(c.peer == *peer)) return refuse(stun_error::bad_request);
        if (c.number != number && c.peer == *peer) return refuse(stun_error::bad_request);
        if (c.number == number) existing = &c;
    }
    // Capacity is checked only for what would be added: a new channel, or a permission for a peer
    // that has none.
    if (!existing && channels.size() >= max_channels) return refuse(stun_error::insufficient_capacity);
    if (!has_live_permission(permissions, peer->ip, now) && permissions.size() >= max_permissions)
        return refuse(stun_error::insufficient_capacity);
    if (existing)
        existing->expiry = now + channel_lifetime;
    else
        channels.push_back({number, *peer, now + channel_lifetime});
    // A binding also installs or refreshes its peer's permission for 300 seconds, while the
    // channel itself lasts 600.
    install_permission(permissions, peer->ip, now);
    return {};
}

}  // namespace vemo::relay
