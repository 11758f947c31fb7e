/*
 * Table tests for the private node's start steps, each run on fixed inputs without touching the
 * host: parsing an interface list for the peer address, picking an IPv4 listen address from "ip"
 * JSON output, the bridged TURN settings and URLs, the network step with injected host readers,
 * key derivation, and reading a saved relay set. The network step is fed through NodeHost
 * callbacks that count their calls, so each case checks both the result and which readings were
 * taken.
 */
#include "service/mesh/node_plan.hpp"

#include <gtest/gtest.h>

#include "access/api_error.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"

namespace vemo::mesh {
namespace {

TEST(FindPeerAddress, InterfaceListTable) {
    // Rows give 32 hex digits of address first and the interface name last; eth0 carries a
    // link-local, a global and a unique-local address, and only the unique-local one may be
    // picked.
    const std::string list =
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fe800000000000000000000000000001 02 40 20 80     eth0\n"
        "20010db8000000000000000000000001 02 40 00 80     eth0\n"
        "fd123456000000000000000000000001 02 40 00 80     eth0\n"
        "fc000000000000000000000000000002 03 40 00 80     eth1\n"
        "fd000000000000000000000000000009 03 40 00 80 eth1 extra\n";
    auto eth0 = find_peer_address(list, "eth0");
    ASSERT_TRUE(eth0);
    // The found address always carries port 3745, whatever the row says.
    EXPECT_EQ(eth0->to_string(), "[fd12:3456::1]:3745");
    // eth1 yields fc00::2, not the later fd00::9 row, whose line has an extra field after the
    // name.
    EXPECT_EQ(find_peer_address(list, "eth1").value().to_string(), "[fc00::2]:3745");
    EXPECT_FALSE(find_peer_address(list, "lo"));  // no fc00::/7 address there
    EXPECT_FALSE(find_peer_address(list, "eth2"));
    // One non-hex digit ('g') in the address field leaves eth0 with no address, though the row is
    // otherwise well formed.
    EXPECT_FALSE(find_peer_address("fd12345600000000000000000000000g 02 40 00 80 eth0\n", "eth0"));
    // An input of 65537 bytes is refused outright, even if it were blank.
    EXPECT_FALSE(find_peer_address(std::string(65537, ' '), "eth0"));
    // A name containing the byte 0xff is not matched, even when the same bytes are asked for.
    EXPECT_FALSE(find_peer_address("fd123456000000000000000000000001 02 40 00 80 eth0\xff\n", "eth0\xff"));
}

TEST(PickListenAddress, IpOutputTable) {
    struct Case {
        const char* what;
        std::string json;
        std::optional<Ipv4Octets> address;
    };
    const Case cases[] = {
        {"first global address", R"([{"ifname":"eth0","addr_info":[{"local":"192.168.1.20"},{"local":"10.0.0.2"}]}])",
         Ipv4Octets{192, 168, 1, 20}},
        {"loopback and link-local only",
         R"([{"addr_info":[{"local":"127.0.0.1"}]},{"addr_info":[{"local":"169.254.1.1"}]}])", std::nullopt},
        {"empty object before the address is skipped",
         R"([{"ifname":"lo","addr_info":[{}]},{"ifname":"eth0","addr_info":[{},{"local":"203.0.113.9"}]}])",
         Ipv4Octets{203, 0, 113, 9}},
        {"multicast and zero skipped",
         R"([{"addr_info":[{"local":"224.0.0.1"},{"local":"0.0.0.0"},{"local":"1.2.3.4"}]}])", Ipv4Octets{1, 2, 3, 4}},
        {"too long a text", R"([{"addr_info":[{"local":"001.002.003.004"},{"local":"1.2.3.4 "}]}])", std::nullopt},
        {"not an array", R"({"addr_info":[]})", std::nullopt},
        {"not JSON", "ip: command failed", std::nullopt},
        {"empty list", "[]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_listen_address(c.json), c.address) << c.what;
}

TEST(BridgedTurnConfig, SettingsOfThePrivateRelay) {
    auto c = bridged_turn_config(std::string(32, 's'), {192, 0, 2, 1}, 3478, {127, 70, 1, 2});
    EXPECT_EQ(c.listen.to_string(), "192.0.2.1:3478");
    EXPECT_EQ(c.relay_ip.to_string(), "127.70.1.2");
    EXPECT_TRUE(c.peer_bridging);
    ASSERT_TRUE(c.relay_port_range);
    EXPECT_EQ(c.relay_port_range->first, 49160);
    EXPECT_EQ(c.relay_port_range->last, 49191);
    EXPECT_EQ(c.max_allocations, 32u);
    EXPECT_EQ(c.max_allocations_per_user, 8u);
    EXPECT_EQ(c.max_tcp_connections, 32u);
    EXPECT_EQ(c.allocation_bytes_per_second, 1000000u);
    EXPECT_EQ(c.realm, "vemo-turn");
    EXPECT_FALSE(c.global_bytes_per_second);
    EXPECT_FALSE(c.allow_loopback_peers);
    // The built settings must pass the TURN server's own check without complaint.
    EXPECT_FALSE(relay::check_turn_server_config(c));
}

TEST(PrivateTurnUrls, TlsGateTable) {
    using V = std::vector<std::string>;
    // The UDP and TCP "turn:" URLs are always given for the address and port passed in.
    const V plain = {"turn:198.51.100.7:3478?transport=udp", "turn:198.51.100.7:3478?transport=tcp"};
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, std::nullopt, "https://node.example"), plain);
    // Only the exact lowercase text "true" adds the TLS URL; "TRUE" counts as off.
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, "TRUE", "https://node.example"), plain);
    V gated = plain;
    gated.push_back("turns:node.example:5349?transport=tcp");
    // The TLS URL takes the host of the node URL and port 5349; the node URL's own port 8443 is
    // dropped.
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, "true", "https://node.example:8443"), gated);
    // With the gate on but an empty node URL there is no host, so only the plain URLs remain.
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, "true", ""), plain);
}

// The start's network step: what it finds, and which readings of the host it asks for.
TEST(FindNodeNetwork, SettingsAndHostReadings) {
    const std::string interfaces = "fd123456000000000000000000000001 02 40 00 80     eth0\n";
    const std::string ip_output = R"([{"ifname":"eth0","addr_info":[{"local":"192.0.2.7"}]}])";
    const auto bind = *SocketAddress::parse_scoped("[fd00::9]:4000");
    struct Case {
        const char* what;
        std::function<void(PrivateNodeSettings&)> settings;
        std::optional<std::string> interfaces;  // what the host's interface list reads
        std::optional<std::string> addresses;   // what "ip" prints
        std::optional<std::string> peer;        // the peer address found; nullopt: not ready
        std::optional<Ipv4Octets> listen;
        int interface_reads;
        int address_reads;
    };
    // A set peer_bind replaces reading the interface list, and a set relay_ip replaces reading the
    // host addresses; a failed step stops before any later reading.
    const Case cases[] = {
        {"interface and host address", [](auto&) {}, interfaces, ip_output, "[fd12:3456::1]:3745",
         Ipv4Octets{192, 0, 2, 7}, 1, 1},
        {"bind address and relay address: the host is not read",
         [&](auto& s) {
             s.peer_bind = bind;
             s.relay_ip = Ipv4Octets{198, 51, 100, 1};
         },
         std::nullopt, std::nullopt, "[fd00::9]:4000", Ipv4Octets{198, 51, 100, 1}, 0, 0},
        {"bind address: only the host addresses are read", [&](auto& s) { s.peer_bind = bind; }, std::nullopt,
         ip_output, "[fd00::9]:4000", Ipv4Octets{192, 0, 2, 7}, 0, 1},
        {"a resolver without a peer name: nothing is read",
         [](auto& s) {
             // A resolver given without a peer name fails the step before either reader is called.
             s.resolver = PeerResolver{*SocketAddress::parse_scoped("127.0.0.1:53"), "peers.test"};
         },
         interfaces, ip_output, std::nullopt, std::nullopt, 0, 0},
        {"no interface and no bind address", [](auto& s) { s.peer_interface.reset(); }, interfaces, ip_output,
         std::nullopt, std::nullopt, 0, 0},
        {"no fc00::/7 address on the interface: the host addresses are not read",
         [](auto& s) { s.peer_interface = "eth1"; }, interfaces, ip_output, std::nullopt, std::nullopt, 1, 0},
        {"the interface list cannot be read", [](auto&) {}, std::nullopt, ip_output, std::nullopt, std::nullopt, 1, 0},
        {"ip failed", [](auto&) {}, interfaces, std::nullopt, std::nullopt, std::nullopt, 1, 1},
        {"only loopback and link-local host addresses", [](auto&) {}, interfaces,
         R"([{"addr_info":[{"local":"127.0.0.1"},{"local":"169.254.1.1"}]}])", std::nullopt, std::nullopt, 1, 1},
    };
    for (const auto& c : cases) {
        PrivateNodeSettings settings;
        // Every case starts from peer_interface "eth0" and then changes only what it names.
        settings.peer_interface = "eth0";
        c.settings(settings);
        // The counters are fresh for each case; the lambdas below capture them and the case by
        // reference.
        int interface_reads = 0, address_reads = 0;
        NodeHost host;
        host.interfaces = [&] {
            ++interface_reads;
            return c.interfaces;
        };
        host.host_addresses = [&] {
            ++address_reads;
            return c.addresses;
        };
        auto network = find_node_network(settings, host);
        EXPECT_EQ(network.has_value(), c.peer.has_value()) << c.what;
        // Addresses are compared only when both the result and the expectation exist; a mismatch
        // in presence is already reported above.
        if (network && c.peer) {
            EXPECT_EQ(network->peer_address.to_string(), *c.peer) << c.what;
            EXPECT_EQ(network->listen, *c.listen) << c.what;
        }
        EXPECT_EQ(interface_reads, c.interface_reads) << c.what;
        EXPECT_EQ(address_reads, c.address_reads) << c.what;
    }
}

// The node's identity is derived from the TURN secret alone, so it must equal derive_identity of
// the same secret; its IPv4 alias is derived from the public key.
TEST(DeriveNodeKeys, IdentityAdvertCheckAndAlias) {
    const std::string secret(40, 'k');
    const auto expected = link::derive_identity(as_bytes(secret)).value();
    struct Case {
        const char* what;
        std::string address;
        std::optional<std::string> name;
        std::optional<std::string_view> failure;
    };
    const Case cases[] = {
        {"a unique-local address", "[fd12:3456::1]:3745", std::nullopt, std::nullopt},
        {"with a peer name", "[fd12:3456::1]:3745", "n1.peers.test", std::nullopt},
        {"an address outside fc00::/7 fails the advert check", "[2001:db8::1]:3745", std::nullopt,
         node_msg::relay_failed},
        {"a loopback bind address fails it too", "[::1]:3745", std::nullopt, node_msg::relay_failed},
    };
    for (const auto& c : cases) {
        // The last argument is a fixed Unix time, so each run builds the same advert.
        auto keys = derive_node_keys(secret, *SocketAddress::parse_scoped(c.address), c.name, 1'700'000'000);
        // Failing cases stop here; the advert check refuses any address outside fc00::/7, loopback
        // included.
        if (c.failure) {
            ASSERT_FALSE(keys) << c.what;
            EXPECT_EQ(keys.error(), *c.failure) << c.what;
            continue;
        }
        ASSERT_TRUE(keys) << c.what << ": " << keys.error();
        EXPECT_EQ(keys->identity->public_key_hex(), expected.public_key_hex()) << c.what;
        EXPECT_EQ(keys->own_alias, link::peer_alias_ipv4(expected.public_key_hex()).value()) << c.what;
    }
}

// saved_relay_set returns a result holding an optional set: no saved text is success with no set,
// while a failure is one of the message constants checked below.
TEST(SavedRelaySet, TheSavedNodeUriMustBeThisNodes) {
    const auto own = link::derive_identity(as_bytes(std::string(40, 'k'))).value().public_key_hex();
    const auto other = link::derive_identity(as_bytes(std::string(40, 'o'))).value().public_key_hex();
    // Builds a saved node URI for a key and one relay; the loopback flag lets check_relay_set
    // accept a loopback relay while building.
    const auto uri = [](const std::string& key, const std::string& relay, bool loopback) {
        return link::node_uri(link::check_relay_set(key, {relay}, loopback).value()).value();
    };
    struct Case {
        const char* what;
        std::optional<std::string> saved;
        bool local_test;
        std::optional<std::string_view> failure;
        std::optional<std::string> relay;  // the set's one relay when read
    };
    const Case cases[] = {
        {"nothing saved", std::nullopt, false, std::nullopt, std::nullopt},
        {"this node's", uri(own, "wss://relay.example.com", false), false, std::nullopt, "wss://relay.example.com/"},
        {"another node's", uri(other, "wss://relay.example.com", false), false, node_msg::identity_changed,
         std::nullopt},
        {"unreadable", "vemo://not-a-key", false, msg::relay_settings_unavailable, std::nullopt},
        {"a loopback relay outside local-test mode", uri(own, "ws://127.0.0.1:7000", true), false,
         msg::relay_settings_unavailable, std::nullopt},
        {"a loopback relay in local-test mode", uri(own, "ws://127.0.0.1:7000", true), true, std::nullopt,
         "ws://127.0.0.1:7000/"},
    };
    for (const auto& c : cases) {
        // The caller's own key is passed, so a URI made for another key is refused as a changed
        // identity rather than read.
        auto set = saved_relay_set(c.saved, own, c.local_test);
        if (c.failure) {
            ASSERT_FALSE(set) << c.what;
            EXPECT_EQ(set.error(), *c.failure) << c.what;
            continue;
        }
        ASSERT_TRUE(set) << c.what;
        EXPECT_EQ(set->has_value(), c.relay.has_value()) << c.what;
        // Key and relays are compared only when a set was expected and found.
        if (*set && c.relay) {
            EXPECT_EQ((*set)->key, own) << c.what;
            EXPECT_EQ((*set)->relays, std::vector<std::string>{*c.relay}) << c.what;
        }
    }
}

}  // namespace
}  // namespace vemo::mesh
