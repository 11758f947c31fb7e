/*
 * Builds the default server configuration and validates a configuration before use. Validation
 * returns the message of the first check that fails, so a later check is reached only when every
 * earlier one passed. Port mappings and a port range exclude each other, and peer bridging needs a
 * range.
 */
#include "relay/config.hpp"

namespace vemo::relay {

TurnServerConfig default_turn_server_config(std::string secret) {
    TurnServerConfig config;
    config.secret = std::move(secret);
    return config;
}

bool is_bridge_address(Ipv4Octets a) { return a[0] == 127 && (a[1] & 0xC0) == 64; }

std::optional<std::string_view> check_turn_server_config(const TurnServerConfig& c) {
    if (!c.relay_port_mappings) {
        if (c.relay_port_range &&
            (c.relay_port_range->first == 0 || c.relay_port_range->first > c.relay_port_range->last))
            return config_message::relay_ports;
    } else {
        const auto& pairs = *c.relay_port_mappings;
        if (pairs.empty() || pairs.size() > 1024 || c.relay_port_range || c.peer_bridging)
            return config_message::mappings;
        std::set<std::uint16_t> locals, publics;
        // A mapping's local port collides with the listener only when both sockets would sit on
        // the same IP: the listener on the wildcard address or on the relay IP itself.
        bool listener_shares_ip = c.listen.ip.is_unspecified() || c.listen.ip == c.relay_ip;
        for (const auto& p : pairs) {
            if (p.local == 0 || p.public_port == 0 || !locals.insert(p.local).second ||
                !publics.insert(p.public_port).second || (p.local == c.listen.port && listener_shares_ip))
                return config_message::mappings;
        }
        // One translated pair is enough to require a distinct advertised IP. For example, {local
        // 50000, public 60000} needs advertised_ip set and unequal to relay_ip, while pairs that
        // are all identical need neither.
        for (const auto& p : pairs) {
            if (p.local != p.public_port) {
                if (!c.advertised_ip || *c.advertised_ip == c.relay_ip) return config_message::translated;
                break;
            }
        }
    }
    // Checked before the general validity test, so an oversized limit reports its own message.
    if (c.max_allocations > max_allocation_limit) return config_message::slot_capacity;
    if (c.secret.size() < 32 || c.realm.empty() || c.realm.size() > 128 || c.max_allocations == 0 ||
        c.max_allocations_per_user == 0 || c.max_tcp_connections == 0 || c.allocation_bytes_per_second == 0 ||
        c.relay_ip.is_unspecified() || (c.global_bytes_per_second && *c.global_bytes_per_second == 0))
        return config_message::invalid;
    if (c.advertised_ip && (c.advertised_ip->family != c.relay_ip.family || c.advertised_ip->is_unspecified()))
        return config_message::advertised_family;
    if (c.peer_bridging) {
        const auto& l = c.listen.ip;
        bool concrete_v4 = l.is_v4() && !l.is_unspecified() && (l.bytes[0] & 0xF0) != 0xE0 &&
                           l.v4_octets() != Ipv4Octets{255, 255, 255, 255};
        if (!concrete_v4 || !c.relay_ip.is_v4() || !is_bridge_address(c.relay_ip.v4_octets()) ||
            c.peer_aliases.size() > max_peer_aliases || !c.relay_port_range || c.allow_loopback_peers)
            return config_message::bridging;
        for (const auto& alias : c.peer_aliases)
            if (!is_bridge_address(alias) || alias == c.relay_ip.v4_octets()) return config_message::bridging;
        if (c.advertised_ip && *c.advertised_ip != c.relay_ip) return config_message::bridging;
    }
    return std::nullopt;
}

}  // namespace vemo::relay
