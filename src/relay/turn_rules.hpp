#pragma once
// The rules of the TURN requests, apart from sockets and the server's loop: which Allocate
// requests are acceptable and for how long, what a Refresh grants, and the permissions and
// channel bindings that CreatePermission and ChannelBind install on an allocation. Pure: the
// caller hands in the message, the peer policy and the time. An error is a stun_error code.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "relay/peer_policy.hpp"
#include "relay/turn_clock.hpp"
#include "relay/wire.hpp"

namespace vemo::relay {

struct TurnPermission {
    IpAddress ip;
    MonoTime expiry;
};

struct ChannelBinding {
    std::uint16_t number = 0;
    SocketAddress peer;
    MonoTime expiry;
};

inline constexpr std::size_t max_permissions = 32;
inline constexpr std::size_t max_channels = 32;
inline constexpr std::chrono::seconds default_allocation_lifetime{600};
inline constexpr std::chrono::seconds longest_allocation_lifetime{3600};
inline constexpr std::chrono::seconds permission_lifetime{300};
inline constexpr std::chrono::seconds channel_lifetime{600};

// Whole seconds, rounded up, of a non-negative span.
std::uint64_t ceil_seconds(std::chrono::nanoseconds d);

// REQUESTED-TRANSPORT (UDP only) and REQUESTED-ADDRESS-FAMILY (the relay's) of an Allocate.
Result<void, int> check_allocate_request(const StunMessage& message, IpAddress::Family relay_family);

// An Allocate's lifetime: the LIFETIME asked for within 600 to 3600 seconds (600 without one),
// cut to what is left of the credential that expires at `credential_expiry` (UNIX seconds).
std::chrono::nanoseconds allocation_lifetime(const StunMessage& message, std::uint64_t credential_expiry,
                                             WallTime wall);

// What a Refresh grants: the new lifetime and the seconds the answer carries (0 deletes).
struct RefreshGrant {
    std::chrono::nanoseconds lifetime{};
    std::uint32_t seconds = 0;
};
// A Refresh of an allocation of `family` held by `username` (whose expiry may cut it).
Result<RefreshGrant, int> refresh_grant(const StunMessage& message, IpAddress::Family family, std::string_view username,
                                        WallTime wall);

// Inline: the data path asks this for every relayed datagram.
inline bool has_live_permission(const std::vector<TurnPermission>& permissions, const IpAddress& ip, MonoTime now) {
    for (const auto& p : permissions)
        if (p.ip == ip && now < p.expiry) return true;
    return false;
}

// A CreatePermission: every XOR-PEER-ADDRESS must be of the relay's family and allowed by the
// policy; expired permissions are dropped first, and the new ones must fit in 32. On success
// each listed address's permission is installed or refreshed.
Result<void, int> create_permissions(const StunMessage& message, const PeerPolicyView& policy,
                                     std::vector<TurnPermission>& permissions, MonoTime now);

// A ChannelBind: a channel number 0x4000-0x4FFF and a peer of the relay's family that the
// policy allows; a number or peer bound to another cannot be bound again; at most 32 channels
// and 32 permissions. On success the binding and its peer's permission are installed or
// refreshed.
Result<void, int> bind_channel(const StunMessage& message, const PeerPolicyView& policy,
                               std::vector<TurnPermission>& permissions, std::vector<ChannelBinding>& channels,
                               MonoTime now);

}  // namespace vemo::relay
