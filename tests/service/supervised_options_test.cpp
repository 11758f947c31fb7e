// The supervised option and environment reader on its own: every case of the shared table,
// the values an accepted list gives, and the check of a router mapping's public side.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "service/entry.hpp"
#include "service/portmap_thread/mapping_events.hpp"
#include "supervised_cases.hpp"

namespace vemo::test {
namespace {

// Builds an environ-style list: the pointers borrow the storage of entries, so that vector must
// outlive the call, and the trailing nullptr marks the end, as the environment's own convention
// does.
SupervisedEnv env_of(const std::vector<std::string>& entries) {
    std::vector<const char*> c;
    for (const auto& e : entries) c.push_back(e.c_str());
    c.push_back(nullptr);
    return collect_supervised_env(c.data());
}

// The options, or the sentence of the refusal.
std::variant<SupervisedOptions, std::string> read(const std::vector<std::string>& args,
                                                  const std::vector<std::string>& env) {
    // Only SetupError becomes a refusal sentence; any other exception leaves this function and
    // fails the test that called it.
    try {
        return read_supervised_options(args, env_of(env));
    } catch (const SetupError& e) {
        return e.message();
    }
}

class SupervisedOptionCases : public testing::TestWithParam<SupervisedCase> {};

// Cases with a refusal must give exactly that sentence; the rest only have to be accepted, and
// their values are checked in the tests below.
TEST_P(SupervisedOptionCases, GiveTheirSentenceOrOptions) {
    const auto& c = GetParam();
    auto result = read(c.args, c.env);
    if (c.refusal) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted";
        EXPECT_EQ(std::get<std::string>(result), *c.refusal);
    } else {
        // On an unexpected refusal the message shows the sentence that was given.
        ASSERT_TRUE(std::holds_alternative<SupervisedOptions>(result)) << std::get<std::string>(result);
    }
}

// Each test takes its name from the case's name field, so names in the shared table must be unique
// and valid as GoogleTest parameter names.
INSTANTIATE_TEST_SUITE_P(Table, SupervisedOptionCases, testing::ValuesIn(supervised_cases()),
                         [](const auto& info) { return info.param.name; });

// A refused list records a failure with its sentence, and std::get then throws bad_variant_access,
// so the calling test cannot go on with options that do not exist.
SupervisedOptions accept(const std::vector<std::string>& args, const std::vector<std::string>& env = base_env()) {
    auto result = read(args, env);
    if (auto* sentence = std::get_if<std::string>(&result)) ADD_FAILURE() << *sentence;
    return std::get<SupervisedOptions>(result);
}

TEST(SupervisedOptions, AcceptedListGivesItsValuesAndDefaults) {
    // The second relay pair and the second control relay are added to what the shared lists give;
    // the checks below show both lists merged.
    auto o = accept(plus(given_ports(), {"--relay-port-map", "50002:60002", "--control-relay", "wss://a.example.com"}));
    EXPECT_EQ(o.turn_secret, good_secret);
    EXPECT_FALSE(o.local_test);
    EXPECT_EQ(o.pairing_key, generator_key);
    EXPECT_EQ(o.state_file, "/tmp/vemo-state.json");
    // Canonical and sorted, as the relay-set check returns them.
    EXPECT_EQ(o.control_relays, (std::vector<std::string>{"wss://a.example.com/", "wss://relay.example.com/"}));
    EXPECT_EQ(o.bind, (Ipv4Octets{192, 168, 1, 10}));
    EXPECT_EQ(o.public_ip, (Ipv4Octets{93, 184, 216, 34}));
    EXPECT_EQ(o.listen_port, 3478);
    EXPECT_EQ(o.public_udp_port, 3478);
    EXPECT_EQ(o.public_tcp_port, 3478);
    EXPECT_EQ(o.relay_port_map, (std::vector<RelayPortPair>{{50000, 50000}, {50002, 60002}}));
    EXPECT_FALSE(o.map_ports);
    EXPECT_EQ(o.max_allocations, 8u);
    EXPECT_EQ(o.max_per_user, 2u);
    EXPECT_EQ(o.max_tcp_connections, 16u);
    EXPECT_EQ(o.bytes_per_second, 125000u);
    EXPECT_EQ(o.aggregate_bytes_per_second, 625000u);
}

TEST(SupervisedOptions, LimitsAndTheirDefaults) {
    // With a single allocation the per-user limit follows it down to 1, where eight allocations
    // give the default of 2.
    EXPECT_EQ(accept(plus(given_ports(), {"--max-allocations", "1"})).max_per_user, 1u);
    // The extremes are accepted as given, including an aggregate rate of 1 byte/s below the
    // per-allocation rate of 67108864.
    auto o = accept(plus(given_ports(), {"--max-allocations", "32", "--max-per-user", "8", "--max-tcp-connections", "1",
                                         "--bytes-per-second", "67108864", "--aggregate-bytes-per-second", "1"}));
    EXPECT_EQ(o.max_allocations, 32u);
    EXPECT_EQ(o.max_per_user, 8u);
    EXPECT_EQ(o.max_tcp_connections, 1u);
    EXPECT_EQ(o.bytes_per_second, 67108864u);
    EXPECT_EQ(o.aggregate_bytes_per_second, 1u);
}

// In this accepted list the gateway port "+5351" is read as 5351.
TEST(SupervisedOptions, MapPortsGroupLeavesThePublicSideEmpty) {
    auto o = accept(
        plus(mapped_ports(), {"--gateway", "192.168.1.1", "--gateway-port", "+5351", "--ssdp", "127.0.0.1:1900"}),
        local_env());
    ASSERT_TRUE(o.map_ports);
    EXPECT_TRUE(o.local_test);
    EXPECT_EQ(o.map_ports->gateway, (Ipv4Octets{192, 168, 1, 1}));
    EXPECT_EQ(o.map_ports->gateway_port, 5351);
    ASSERT_TRUE(o.map_ports->ssdp);
    EXPECT_EQ(o.map_ports->ssdp->first, (Ipv4Octets{127, 0, 0, 1}));
    EXPECT_EQ(o.map_ports->ssdp->second, 1900);
    // With --map-ports the public address, ports and pairs stay zero or empty until a router
    // mapping is checked and taken.
    EXPECT_EQ(o.public_ip, (Ipv4Octets{0, 0, 0, 0}));
    EXPECT_EQ(o.public_udp_port, 0);
    EXPECT_TRUE(o.relay_port_map.empty());
    auto bare = accept(mapped_ports());
    // Without their flags the gateway, its port and SSDP all stay unset.
    EXPECT_FALSE(bare.map_ports->gateway || bare.map_ports->gateway_port || bare.map_ports->ssdp);
}

TEST(SupervisedOptions, MappedPublicSideIsCheckedBeforeItIsTaken) {
    namespace m = supervised_msg;
    const SupervisedOptions start = accept(mapped_ports());
    const Ipv4Octets router{93, 184, 216, 34};
    struct Case {
        portmap::PublicEndpoints endpoints;
        std::optional<std::string_view> refusal;
    };
    // Only the first case is accepted, and its TCP port differs from its UDP port. A private
    // external address is refused with the public_ip sentence. A low UDP or TCP port, an empty
    // map, a pair local on the listener, a pair public on the UDP port and duplicated local or
    // public ports all give the relay_port_map sentence.
    const std::vector<Case> cases = {
        {{router, 3478, 3479, {{50000, 40000}, {50001, 40001}}}, std::nullopt},
        {{{10, 0, 0, 1}, 3478, 3478, {{50000, 40000}}}, m::public_ip},
        {{router, 1023, 3478, {{50000, 40000}}}, m::relay_port_map},
        {{router, 3478, 80, {{50000, 40000}}}, m::relay_port_map},
        {{router, 3478, 3478, {}}, m::relay_port_map},
        {{router, 3478, 3478, {{3478, 40000}}}, m::relay_port_map},  // local on the listener
        {{router, 3479, 3478, {{50000, 3479}}}, m::relay_port_map},  // public on the UDP port
        {{router, 3478, 3478, {{50000, 40000}, {50000, 40001}}}, m::relay_port_map},
        {{router, 3478, 3478, {{50000, 40000}, {50001, 40000}}}, m::relay_port_map},
    };
    for (const auto& c : cases) {
        SupervisedOptions o = start;
        // Each case works on its own copy, so a refusal is seen to leave that copy's public side
        // as it was.
        auto refusal = validate_relay_options(o, c.endpoints);
        EXPECT_EQ(refusal, c.refusal);
        if (c.refusal) {
            EXPECT_EQ(o.public_ip, start.public_ip);
            EXPECT_TRUE(o.relay_port_map.empty());
        } else {
            // An accepted mapping is taken over verbatim: address, both ports and the pairs in
            // their given order.
            EXPECT_EQ(o.public_ip, c.endpoints.external_ip);
            EXPECT_EQ(o.public_udp_port, c.endpoints.udp_port);
            EXPECT_EQ(o.public_tcp_port, c.endpoints.tcp_port);
            EXPECT_EQ(o.relay_port_map, (std::vector<RelayPortPair>{{50000, 40000}, {50001, 40001}}));
        }
    }
}

}  // namespace
}  // namespace vemo::test
