/*
 * Turns the settings and the host's readings into what a private node needs to start. It parses
 * the interface list and the ip program's JSON into addresses, and chooses where the peer listener
 * and the TURN server bind. It derives the node's identity and alias and checks a saved node URI
 * against that identity. It builds the bridged TURN settings and the URLs handed out. Each
 * function returns a value or nothing; the NodeHost callbacks are the only reads, and
 * find_node_network calls them only for what the settings leave open.
 */
#include "service/mesh/node_plan.hpp"

#include <sstream>

#include "access/api_error.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "service/mesh/link_frame.hpp"

namespace vemo::mesh {

std::optional<SocketAddress> find_peer_address(std::string_view if_inet6, std::string_view interface) {
    // Oversized or non-UTF-8 text yields nothing before any line is split.
    if (if_inet6.size() > max_interface_list || !is_valid_utf8(if_inet6)) return std::nullopt;
    std::istringstream lines{std::string(if_inet6)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;) fields.push_back(w);
        // A line counts only with exactly six whitespace-separated fields, the sixth equal to the
        // interface name and the first 32 characters long, two hex digits per address byte.
        if (fields.size() != 6 || fields[5] != interface || fields[0].size() != 32) continue;
        Ipv6Octets bytes{};
        bool ok = true;
        // Each byte comes from two hex digits, high then low: "fd" gives 15*16+13 = 253. A non-hex
        // character clears ok, which stops the byte loop and makes the line be skipped.
        for (std::size_t i = 0; i < 16 && ok; ++i) {
            unsigned value = 0;
            for (std::size_t j = 0; j < 2; ++j) {
                char c = fields[0][2 * i + j];
                int digit = c >= '0' && c <= '9'   ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
                if (digit < 0) ok = false;
                value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
            }
            bytes[i] = static_cast<std::uint8_t>(value);
        }
        // Masking the low bit keeps only fc00::/7: 0xFD & 0xFE = 0xFC passes, while a first byte
        // of 0xFE does not. The first matching line wins.
        if (!ok || (bytes[0] & 0xFE) != 0xFC) continue;
        return SocketAddress::v6(bytes, link::peer_link_port);
    }
    return std::nullopt;
}

std::optional<Ipv4Octets> pick_listen_address(std::string_view ip_json) {
    if (ip_json.size() > max_ip_output) return std::nullopt;
    auto parsed = parse_json(ip_json);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    for (const auto& element : *parsed) {
        if (!element.is_object()) continue;
        const json* info = find_field(element, "addr_info");
        if (!info || !info->is_array()) continue;
        for (const auto& entry : *info) {
            if (!entry.is_object()) continue;  // also the empty object some versions list
            const json* local = find_field(entry, "local");
            if (!local) continue;
            auto text = as_string(*local);
            if (!text || text->size() > 15) continue;
            auto a = parse_ipv4(*text);
            if (!a) continue;
            // Unspecified, loopback, link-local and multicast addresses are passed over, and the
            // first address left, in the JSON's order, is returned. The mask 0xF0 on the first
            // octet matches 224 to 239.
            if (*a == Ipv4Octets{0, 0, 0, 0} || (*a)[0] == 127 || ((*a)[0] == 169 && (*a)[1] == 254) ||
                ((*a)[0] & 0xF0) == 224)
                continue;
            return a;
        }
    }
    return std::nullopt;
}

relay::TurnServerConfig bridged_turn_config(std::string secret, Ipv4Octets listen, std::uint16_t turn_port,
                                            Ipv4Octets own_alias) {
    // Starts from the defaults for the secret and overrides only these fields, so every other
    // default carries over.
    auto config = relay::default_turn_server_config(std::move(secret));
    config.listen = SocketAddress{IpAddress::v4(listen), turn_port};
    config.relay_ip = IpAddress::v4(own_alias);
    config.peer_bridging = true;
    config.relay_port_range = relay::RelayPortRange{bridge_port_first, bridge_port_last};
    config.max_allocations = 32;
    config.max_allocations_per_user = 8;
    config.max_tcp_connections = 32;
    config.allocation_bytes_per_second = 1000000;
    return config;
}

std::vector<std::string> private_turn_urls(std::string_view host, std::uint16_t turn_port,
                                           const std::optional<std::string>& tls_gate, std::string_view endpoint) {
    const std::string base = std::string(host) + ":" + std::to_string(turn_port);
    std::vector<std::string> urls = {"turn:" + base + "?transport=udp", "turn:" + base + "?transport=tcp"};
    // Only the exact text "true" turns on the TLS URL; an unset gate or any other value leaves two
    // URLs. The TLS URL takes its host from the endpoint, not from `host`, and an endpoint without
    // a host adds nothing.
    if (tls_gate == std::optional<std::string>("true")) {
        auto url = parse_url(endpoint);
        if (url && url->has_host() && !url->host.empty()) urls.push_back("turns:" + url->host + ":5349?transport=tcp");
    }
    return urls;
}

std::optional<NodeNetwork> find_node_network(const PrivateNodeSettings& settings, const NodeHost& host) {
    // A resolver needs a peer name, so this case fails before the host is read at all.
    if (settings.resolver && !settings.peer_name) return std::nullopt;
    NodeNetwork network;
    // A configured peer bind address wins over the interface lookup; only without one is the
    // interface list read.
    if (settings.peer_bind) {
        network.peer_address = *settings.peer_bind;
    } else {
        if (!settings.peer_interface) return std::nullopt;
        auto list = host.interfaces();
        auto found = list ? find_peer_address(*list, *settings.peer_interface) : std::nullopt;
        if (!found) return std::nullopt;
        network.peer_address = *found;
    }
    // The same precedence holds for the TURN listen address: a configured relay IP skips the ip
    // program's output.
    if (settings.relay_ip) {
        network.listen = *settings.relay_ip;
    } else {
        auto output = host.host_addresses();
        auto picked = output ? pick_listen_address(*output) : std::nullopt;
        if (!picked) return std::nullopt;
        network.listen = *picked;
    }
    return network;
}

Result<NodeKeys, std::string_view> derive_node_keys(std::string_view turn_secret, const SocketAddress& peer_address,
                                                    const std::optional<std::string>& peer_name, std::uint64_t now) {
    // The identity depends only on the secret, so the same secret gives the same identity on every
    // start.
    auto derived = link::derive_identity(as_bytes(turn_secret));
    if (!derived) return node_msg::relay_failed;
    auto identity = std::make_shared<const link::NodeIdentity>(std::move(*derived));
    // The advert is built only as a check and then dropped; failing to build it fails the start.
    if (!link::build_peer_advert(*identity, peer_address, peer_name, now)) return node_msg::relay_failed;
    auto alias = link::peer_alias_ipv4(identity->public_key_hex());
    if (!alias) return node_msg::invalid_identity;
    return NodeKeys{std::move(identity), *alias};
}

Result<std::optional<link::RelaySet>, std::string_view> saved_relay_set(const std::optional<std::string>& saved_uri,
                                                                        std::string_view own_key_hex, bool local_test) {
    // No saved URI is a success holding nothing, kept apart from the two failure texts below.
    if (!saved_uri) return std::optional<link::RelaySet>();
    auto parsed = link::parse_node_uri(*saved_uri, local_test);
    if (!parsed) return msg::relay_settings_unavailable;
    // A URI that reads but names another key means the saved pairing belongs to a different
    // identity.
    if (parsed->key != own_key_hex) return node_msg::identity_changed;
    return std::optional<link::RelaySet>(std::move(*parsed));
}

}  // namespace vemo::mesh
