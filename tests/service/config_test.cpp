// The standard service's settings, read from chosen environments.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "service/config.hpp"

namespace vemo {
namespace {

// A 64-character owner key; the table refuses the same length written in uppercase, so base
// depends on this lowercase form.
const std::string owner(64, 'a');
// The three settings every accepted standard row starts from, in a fixed order that rows rely on:
// base[0] the secret, base[1] the public URL, base[2] the owner keys. A row leaves one out by
// passing the other two as start.
const std::vector<std::string> base = {
    "VEMO_TURN_SECRET=0123456789abcdef0123456789abcdef",
    "VEMO_PUBLIC_URL=https://relay.example.com",
    "VEMO_OWNER_KEYS=" + owner,
};

std::vector<std::string> with(std::vector<std::string> extra, const std::vector<std::string>& start = base) {
    // Later entries replace earlier ones of the same name.
    std::vector<std::string> out;
    for (const auto& e : start) {
        // The name is the text before the first '='. An entry with no '=' gets npos from find, so
        // substr keeps the whole entry as its name.
        std::string name = e.substr(0, e.find('='));
        bool replaced = false;
        // Once any extra entry has the same name, replaced stays true. Duplicates inside extra are
        // not merged; all of them are appended.
        for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) out.push_back(e);
    }
    // Overlaid entries come last and keep their given order, after the start entries that
    // survived.
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// "" when accepted; "setup: <message>" or "plain: <text>" when refused.
std::string outcome(const std::vector<std::string>& env, ServiceConfig* out = nullptr) {
    try {
        auto c = read_service_config(Environment::from_entries(env), false);
        // The config is moved into out only on success and only when a pointer was given.
        // Assigning replaces the whole object, so a test that reuses one ServiceConfig sees only
        // its latest accepted read.
        if (out) *out = std::move(c);
        return "";
    } catch (const SetupError& e) {
        return "setup: " + e.message();
    } catch (const std::exception& e) {
        return std::string("plain: ") + e.what();
    }
}

// rfind with a start position of 0 can only match at index 0, so this is a prefix test. "plain: x"
// passes; "setup: plain: x" does not.
bool is_plain(const std::string& o) { return o.rfind("plain: ", 0) == 0; }

// Setup refusals are pinned to their exact text, while "plain" rows accept any plain message.
TEST(ServiceConfig, RefusalTable) {
    struct Row {
        std::vector<std::string> env;
        std::string expected;  // "" accepted, "plain" any plain error, else the exact outcome
    };
    // The rows pin boundaries and profile switches. A note of 140 bytes passes and 141 fails.
    // "+3478" is a setup error for VEMO_TURN_PORT in the standard profile but is accepted once
    // VEMO_PEER_INTERFACE=wg0 selects the private-node profile, where port 80 instead fails with
    // "Invalid client port". An empty VEMO_PEER_INTERFACE keeps the standard profile.
    const Row rows[] = {
        {base, ""},
        {with({}, {base[1], base[2]}), "plain"},  // no secret
        {with({"VEMO_TURN_SECRET=\xff"}), "plain"},
        {with({"VEMO_TURN_SECRET=short"}), "plain"},  // the access configuration needs 32 bytes
        {with({"VEMO_ROOM_SEAL=Auto"}), "setup: VEMO_ROOM_SEAL must be auto, required or off"},
        {with({"VEMO_ROOM_SEAL="}), "setup: VEMO_ROOM_SEAL must be auto, required or off"},
        {with({"VEMO_ROOM_SEAL=required"}), ""},
        {with({}, {base[0], base[2]}), "plain"},  // no public URL
        {with({"VEMO_PUBLIC_URL=http://relay.example.com"}), "plain"},
        {with({}, {base[0], base[1]}), "plain"},  // no owner keys
        {with({"VEMO_OWNER_KEYS=" + std::string(64, 'A')}), "plain"},
        {with({"VEMO_ALLOWED_ORIGINS="}), "plain"},
        {with({"VEMO_ALLOWED_ORIGINS=https://a.example.com,"}), "plain"},
        {with({"VEMO_ALLOWED_ORIGINS=https://a.example.com/x"}), "plain"},
        {with({"VEMO_ALLOWED_ORIGINS=http://a.example.com"}), "plain"},
        {with({"VEMO_ALLOWED_ORIGINS=https://u@a.example.com"}), "plain"},
        {with({"VEMO_ALLOWED_ORIGINS=https://a.example.com/, https://b.example.com:8443"}), ""},
        {with({"VEMO_DASHBOARD_ORIGINS=https://a.example.com?q"}), "plain"},
        {with({"VEMO_TURN_PORT=+3478"}), "setup: VEMO_TURN_PORT must be an integer from 1 to 65535"},
        {with({"VEMO_TURN_PORT=80"}), ""},
        {with({"VEMO_PUBLIC_RELAYS=[\"ws://relay.example.com\"]"}),
         "setup: VEMO_PUBLIC_RELAYS must be a JSON array of one to four distinct wss:// relay URLs"},
        {with({"VEMO_PUBLIC_RELAYS=[]"}),
         "setup: VEMO_PUBLIC_RELAYS must be a JSON array of one to four distinct wss:// relay URLs"},
        {with({"VEMO_PUBLIC_RELAYS=[\"wss://relay.example.com\"]"}), ""},
        {with({"VEMO_PUBLIC_REGION=gb"}), "setup: VEMO_PUBLIC_REGION must be two uppercase letters, such as GB"},
        {with({"VEMO_PUBLIC_REGION=GBR"}), "setup: VEMO_PUBLIC_REGION must be two uppercase letters, such as GB"},
        {with({"VEMO_PUBLIC_REGION=GB"}), ""},
        {with({"VEMO_PUBLIC_NOTE=" + std::string(140, 'n')}), ""},
        {with({"VEMO_PUBLIC_NOTE=" + std::string(141, 'n')}),
         "setup: VEMO_PUBLIC_NOTE must be at most 140 bytes with no control characters"},
        {with({"VEMO_PUBLIC_NOTE=a\tb"}),
         "setup: VEMO_PUBLIC_NOTE must be at most 140 bytes with no control characters"},
        {with({"VEMO_PUBLIC_NOTE=a\xc2\x85"
               "b"}),
         "setup: VEMO_PUBLIC_NOTE must be at most 140 bytes with no control characters"},
        {with({"VEMO_PUBLIC_NOTE=caf\xc3\xa9"}), ""},
        {with({"VEMO_PUBLIC_PRIVACY_URL=http://example.com/privacy"}),
         "setup: VEMO_PUBLIC_PRIVACY_URL must be an https:// address on a DNS name, without port, query or fragment, "
         "at most 256 bytes"},
        {with({"VEMO_PUBLIC=true"}), ""},  // public relaying without relays publishes nothing
        {with({"VEMO_PUBLIC=true", "VEMO_PUBLIC_RELAYS=[\"wss://relay.example.com\"]",
               "VEMO_PUBLIC_URL=https://127.0.0.1"}),
         "setup: A public advert needs VEMO_PUBLIC_URL to be an https DNS hostname without a port or path"},
        {with({"VEMO_PUBLIC_RELAYS=[\"wss://relay.example.com\"]", "VEMO_SOCKS_PROXY=localhost:1080"}), "plain"},
        // The private-node profile.
        {with({"VEMO_PEER_INTERFACE=wg0"}), ""},
        {with({"VEMO_PEER_INTERFACE="}), ""},  // empty: the standard profile
        {with({"VEMO_PEER_INTERFACE=wg 0"}), "plain"},
        {with({"VEMO_PEER_INTERFACE=" + std::string(17, 'a')}), "plain"},
        {with({"VEMO_PEER_BIND=[fd00::1]:3745"}), ""},
        {with({"VEMO_PEER_BIND=127.0.0.1:3745"}), "plain"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_TURN_PORT=+3478"}), ""},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_TURN_PORT=80"}), "plain: Invalid client port"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_PUBLIC=true"}),
         "setup: VEMO_PUBLIC=true needs the standard profile. The private-node profile relays only over peer links, so "
         "it cannot offer public relaying"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_PEER_RESOLVER=127.0.0.1:53"}), "plain"},  // zone missing
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_PEER_RESOLVER=10.0.0.1:53", "VEMO_PEER_ZONE=mesh.example"}),
         "plain: Private peer route is unavailable"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_PEER_RESOLVER=127.0.0.1:53", "VEMO_PEER_ZONE=mesh.example",
               "VEMO_PEER_NAME=a.other.example"}),
         "plain: Invalid private peer name"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_PEER_RESOLVER=[::1]:53", "VEMO_PEER_ZONE=mesh.example",
               "VEMO_PEER_NAME=a.mesh.example"}),
         ""},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_CLIENT_HOST=turn.example.com:3478"}), "plain: Invalid client host"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_CONTROL_RELAYS=[1]"}), "plain"},
        {with({"VEMO_PEER_INTERFACE=wg0", "VEMO_CONTROL_RELAYS= [\"wss://r.example.com\"] "}), ""},
    };
    for (const auto& row : rows) {
        std::string label;
        // The label joins every entry with " | ", so a failed expectation shows the whole
        // environment of its row.
        for (const auto& e : row.env) label += e + " | ";
        auto got = outcome(row.env);
        // For "plain" rows the actual outcome is printed as well, since the expected value names
        // no text to compare.
        if (row.expected == "plain")
            EXPECT_TRUE(is_plain(got)) << label << " -> " << got;
        else
            EXPECT_EQ(got, row.expected) << label;
    }
}

TEST(ServiceConfig, StandardProfileFillsTheAccessConfiguration) {
    ServiceConfig c;
    // ASSERT stops the test here, so the field checks below never read a config that was not
    // filled.
    ASSERT_EQ(outcome(with({"VEMO_ALLOWED_ORIGINS=https://dash.example.com/", "VEMO_TLS_GATE=true",
                            "VEMO_STATE_FILE=/tmp/x.json", "VEMO_ROOM_SEAL=off"}),
                      &c),
              "");
    EXPECT_FALSE(c.private_node);
    EXPECT_EQ(c.access.endpoint, "https://relay.example.com");
    // The TURN URLs take the public URL's host: UDP and TCP on 3478, and turns on 5349.
    EXPECT_EQ(c.access.turn_urls, (std::vector<std::string>{"turn:relay.example.com:3478?transport=udp",
                                                            "turn:relay.example.com:3478?transport=tcp",
                                                            "turns:relay.example.com:5349?transport=tcp"}));
    EXPECT_TRUE(c.access.allowed_origins.count("https://dash.example.com"));
    EXPECT_EQ(c.access.room_seal, RoomSeal::Off);
    EXPECT_EQ(c.access.state_path, "/tmp/x.json");
    ASSERT_TRUE(c.identity);
    EXPECT_EQ(c.identity->public_key_hex().size(), 64u);
    EXPECT_FALSE(c.access.public_relaying);

    // A second read into the same c replaces it. With only base, state_file falls back to
    // "/data/pairings.json" and control stays empty.
    ASSERT_EQ(outcome(base, &c), "");
    EXPECT_EQ(c.state_file, "/data/pairings.json");
    EXPECT_EQ(c.app_link_base, default_app_link_base);
    EXPECT_FALSE(c.control);

    // VEMO_PUBLIC=true with no relays still sets public_relaying, even though, as the table notes,
    // it publishes nothing.
    ASSERT_EQ(outcome(with({"VEMO_PUBLIC=true"}), &c), "");
    EXPECT_TRUE(c.access.public_relaying);
    ASSERT_EQ(outcome(with({"VEMO_PUBLIC_RELAYS=[\"wss://b.example.com\",\"wss://A.example.com\"]"}), &c), "");
    EXPECT_FALSE(c.access.public_relaying);
    EXPECT_TRUE(c.control);
    EXPECT_EQ(c.public_advert.relays, (std::vector<std::string>{"wss://a.example.com/", "wss://b.example.com/"}));
}

TEST(ServiceConfig, PrivateProfileTakesTheOwnerUrlAndWaits) {
    ServiceConfig c;
    // VEMO_PEER_BIND alone, with no VEMO_PEER_INTERFACE, is enough to select the private-node
    // profile.
    ASSERT_EQ(outcome(with({"VEMO_PEER_BIND=[fd00::1]:3745", "VEMO_OWNER_URL=https://owner.example.com",
                            "VEMO_CONTROL_RELAYS=[\"wss://r.example.com\"]"}),
                      &c),
              "");
    ASSERT_TRUE(c.private_node);
    // In this profile the endpoint is the owner URL rather than VEMO_PUBLIC_URL, and the status
    // reports that the node is waiting.
    EXPECT_EQ(c.access.endpoint, "https://owner.example.com");
    EXPECT_EQ(c.access.status, "Waiting for your node\u2019s network.");
    ASSERT_TRUE(c.access.audience);
    EXPECT_EQ(c.access.audience->size(), 64u);
    EXPECT_EQ(c.private_node->control_relays, (std::vector<std::string>{"wss://r.example.com"}));
    // No VEMO_TURN_PORT was given, so turn_port holds 3478.
    EXPECT_EQ(c.private_node->turn_port, 3478);
}

TEST(ServiceConfig, HttpListenAddress) {
    // Each case is reduced to one string: "<is_v6>:<port>" on success, or the exception text on
    // refusal.
    auto listen = [](std::vector<std::string> env) -> std::string {
        try {
            auto a = read_http_listen(Environment::from_entries(env));
            return std::to_string(a.ip.is_v6()) + ":" + std::to_string(a.port);
        } catch (const std::exception& e) {
            return e.what();
        }
    };
    // With nothing set, the listener is IPv4 on port 3744.
    EXPECT_EQ(listen({}), "0:3744");
    EXPECT_EQ(listen({"VEMO_HTTP_BIND=127.1.2.3", "VEMO_HTTP_PORT=8080"}), "0:8080");
    EXPECT_EQ(listen({"VEMO_HTTP_BIND=[::1]"}), "1:3744");
    EXPECT_EQ(listen({"VEMO_HTTP_BIND=0.0.0.0"}), "The control service must sit behind an HTTPS reverse proxy");
    // IPv6 must be bracketed: "[::1]" is accepted, bare "::1" is refused.
    EXPECT_EQ(listen({"VEMO_HTTP_BIND=::1"}), "Invalid HTTP listen address");
    // 70000 does not fit in a 16-bit port, so it gets the generic address refusal.
    EXPECT_EQ(listen({"VEMO_HTTP_PORT=70000"}), "Invalid HTTP listen address");
}

}  // namespace
}  // namespace vemo
