#include "service/mesh/node_plan.hpp"

#include <gtest/gtest.h>

namespace vemo::mesh {
namespace {

TEST(FindPeerAddress, InterfaceListTable) {
    const std::string list =
        "00000000000000000000000000000001 01 80 10 80       lo\n"
        "fe800000000000000000000000000001 02 40 20 80     eth0\n"
        "20010db8000000000000000000000001 02 40 00 80     eth0\n"
        "fd123456000000000000000000000001 02 40 00 80     eth0\n"
        "fc000000000000000000000000000002 03 40 00 80     eth1\n"
        "fd000000000000000000000000000009 03 40 00 80 eth1 extra\n";
    auto eth0 = find_peer_address(list, "eth0");
    ASSERT_TRUE(eth0);
    EXPECT_EQ(eth0->to_string(), "[fd12:3456::1]:3745");
    EXPECT_EQ(find_peer_address(list, "eth1").value().to_string(), "[fc00::2]:3745");
    EXPECT_FALSE(find_peer_address(list, "lo"));  // no fc00::/7 address there
    EXPECT_FALSE(find_peer_address(list, "eth2"));
    EXPECT_FALSE(find_peer_address("fd12345600000000000000000000000g 02 40 00 80 eth0\n", "eth0"));
    EXPECT_FALSE(find_peer_address(std::string(65537, ' '), "eth0"));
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
    EXPECT_FALSE(relay::check_turn_server_config(c));
}

TEST(PrivateTurnUrls, TlsGateTable) {
    using V = std::vector<std::string>;
    const V plain = {"turn:198.51.100.7:3478?transport=udp", "turn:198.51.100.7:3478?transport=tcp"};
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, std::nullopt, "https://node.example"), plain);
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, "TRUE", "https://node.example"), plain);
    V gated = plain;
    gated.push_back("turns:node.example:5349?transport=tcp");
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, "true", "https://node.example:8443"), gated);
    EXPECT_EQ(private_turn_urls("198.51.100.7", 3478, "true", ""), plain);
}

}  // namespace
}  // namespace vemo::mesh
