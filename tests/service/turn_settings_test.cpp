/*
 * Tests read_turn_settings on environments built from "NAME=value" entries. They check the exact
 * refusal message for each bad value, the defaults, the values derived from other settings, and
 * the TURN URLs that client_turn_urls builds for a host name. The refusal helper turns each
 * outcome into one string, so a single table covers accepted and refused cases alike.
 */
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "service/turn_settings.hpp"

namespace vemo {
namespace {

// The SetupError message, or "" when the settings were accepted.
std::string refusal(const std::vector<std::string>& entries, TurnSettings* out = nullptr) {
    // Only SetupError is caught, so any other exception escapes and fails the test instead of
    // counting as a refusal.
    try {
        auto t = read_turn_settings(Environment::from_entries(entries), false);
        // out is written only on acceptance, so after a refusal the caller's TurnSettings keeps
        // its earlier values.
        if (out) *out = t;
        return "";
    } catch (const SetupError& e) {
        return e.message();
    }
}

// Messages are compared whole, so any change to a refusal's wording must be matched here.
const std::string turn_msg = "VEMO_TURN_PORT must be an integer from 1 to 65535";
const std::string tls_msg = "VEMO_TLS_PORT must be an integer from 1 to 65535 and differ from VEMO_TURN_PORT";
const std::string ports_msg =
    "VEMO_RELAY_PORTS must be FIRST:LAST from 1 to 65535, in order and outside the TURN/TLS listener ports";
const std::string bytes_msg = "VEMO_BYTES_PER_SECOND must be an integer from 1 to 67108864";
const std::string alloc_msg = "VEMO_MAX_ALLOCATIONS must be a decimal integer from 1 to 32";
const std::string per_user_msg =
    "VEMO_MAX_ALLOCATIONS_PER_USER must be a decimal integer from 1 to 8 and not exceed VEMO_MAX_ALLOCATIONS";
const std::string tcp_msg = "VEMO_MAX_TCP_CONNECTIONS must be a decimal integer from 1 to 32";

TEST(TurnSettings, RefusalTable) {
    // An empty expected message means accepted. A sign, a leading space, an empty value or a
    // non-ASCII byte is refused. A TLS port of 3478 clashes with the default TURN port, and
    // 5000:5349 contains the default TLS port 5349. A lone port or a third field is refused, while
    // 49160:49160, a one-port range, is accepted. 4294967297 is 2^32+1 and must be refused rather
    // than wrapping to 1.
    const std::pair<std::vector<std::string>, std::string> rows[] = {
        {{}, ""},
        {{"VEMO_TURN_PORT=80"}, ""},
        {{"VEMO_TURN_PORT=+3478"}, turn_msg},
        {{"VEMO_TURN_PORT=0"}, turn_msg},
        {{"VEMO_TURN_PORT=65536"}, turn_msg},
        {{"VEMO_TURN_PORT="}, turn_msg},
        {{"VEMO_TURN_PORT= 3478"}, turn_msg},
        {{"VEMO_TURN_PORT=\xff"}, turn_msg},
        {{"VEMO_TLS_PORT=3478"}, tls_msg},
        {{"VEMO_TLS_PORT=65535"}, ""},
        {{"VEMO_RELAY_PORTS=3478:3478"}, ports_msg},
        {{"VEMO_RELAY_PORTS=5000:5349"}, ports_msg},
        {{"VEMO_RELAY_PORTS=49160"}, ports_msg},
        {{"VEMO_RELAY_PORTS=49191:49160"}, ports_msg},
        {{"VEMO_RELAY_PORTS=49160:49160"}, ""},
        {{"VEMO_RELAY_PORTS=0:10"}, ports_msg},
        {{"VEMO_RELAY_PORTS=1:65536"}, ports_msg},
        {{"VEMO_RELAY_PORTS=1:2:3"}, ports_msg},
        {{"VEMO_BYTES_PER_SECOND=67108864"}, ""},
        {{"VEMO_BYTES_PER_SECOND=67108865"}, bytes_msg},
        {{"VEMO_BYTES_PER_SECOND=0"}, bytes_msg},
        {{"VEMO_MAX_ALLOCATIONS=33"}, alloc_msg},
        {{"VEMO_MAX_ALLOCATIONS=0"}, alloc_msg},
        {{"VEMO_MAX_ALLOCATIONS=4", "VEMO_MAX_ALLOCATIONS_PER_USER=5"}, per_user_msg},
        {{"VEMO_MAX_ALLOCATIONS_PER_USER=9"}, per_user_msg},
        {{"VEMO_MAX_ALLOCATIONS_PER_USER=4294967297"}, per_user_msg},
        {{"VEMO_MAX_TCP_CONNECTIONS=33"}, tcp_msg},
        {{"VEMO_MAX_TCP_CONNECTIONS=-1"}, tcp_msg},
        // The first refusal in reading order wins.
        {{"VEMO_MAX_TCP_CONNECTIONS=0", "VEMO_TURN_PORT=0"}, turn_msg},
    };
    // The joined entries label the failing row in the test output.
    for (const auto& [entries, message] : rows) {
        std::string label;
        for (auto& e : entries) label += e + " ";
        EXPECT_EQ(refusal(entries), message) << label;
    }
}

TEST(TurnSettings, DefaultsAndDerivedValues) {
    TurnSettings t;
    ASSERT_EQ(refusal({}, &t), "");
    EXPECT_EQ(t.turn_port, 3478);
    EXPECT_EQ(t.tls_port, 5349);
    EXPECT_EQ(t.relay_port_first, 49160);
    EXPECT_EQ(t.relay_port_last, 49191);
    EXPECT_EQ(t.bytes_per_second, 1000000u);
    EXPECT_EQ(t.limits.max_allocations, 32u);
    EXPECT_EQ(t.limits.max_allocations_per_user, 8u);
    EXPECT_EQ(t.limits.max_tcp_connections, 32u);
    EXPECT_FALSE(t.tls_advertised);

    // With no per-user value given, the per-user cap follows max_allocations: 4 gives 4 rather
    // than the default 8.
    ASSERT_EQ(refusal({"VEMO_MAX_ALLOCATIONS=4"}, &t), "");
    EXPECT_EQ(t.limits.max_allocations_per_user, 4u);
    ASSERT_EQ(refusal({"VEMO_TLS_GATE=true"}, &t), "");
    EXPECT_TRUE(t.tls_advertised);
    // Only the exact lower-case "true" turns the gate on, and each read replaces every field of t.
    ASSERT_EQ(refusal({"VEMO_TLS_GATE=TRUE"}, &t), "");
    EXPECT_FALSE(t.tls_advertised);
}

// A default-constructed TurnSettings gives one UDP and one TCP turn: URL on port 3478. Once TLS is
// advertised, the last URL is turns: on tls_port.
TEST(TurnSettings, ClientTurnUrls) {
    TurnSettings t;
    EXPECT_EQ(client_turn_urls(t, "relay.example.com"),
              (std::vector<std::string>{"turn:relay.example.com:3478?transport=udp",
                                        "turn:relay.example.com:3478?transport=tcp"}));
    t.tls_advertised = true;
    t.tls_port = 443;
    EXPECT_EQ(client_turn_urls(t, "h").back(), "turns:h:443?transport=tcp");
}

}  // namespace
}  // namespace vemo
