// Pure pieces of the relay: configuration checks, the peer address policy, outside clients,
// the stateless nonce and the token buckets.
#include <gtest/gtest.h>

#include "relay/budget.hpp"
#include "relay/config.hpp"
#include "relay/nonce.hpp"
#include "relay/peer_policy.hpp"

namespace vemo::relay {
namespace {

// A 32-byte secret. The table below refuses it with one byte removed, so 32 is the shortest length
// shown to pass.
const std::string secret32(32, 's');

// The parse result is dereferenced without a check, so every literal passed here must be a valid
// address.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// Each case starts from the defaults with secret32 and applies one change. It then expects the
// exact message constant, or no message at all, from check_turn_server_config.
TEST(TurnConfigCheck, Table) {
    using namespace config_message;
    struct Case {
        const char* name;
        // Changes a freshly made default config. The lambdas take auto&, so one Case type holds
        // them all.
        std::function<void(TurnServerConfig&)> change;
        // std::nullopt means the changed config must pass the check.
        std::optional<std::string_view> message;
    };
    // Takes a vector parameter so a braced list such as {{50000, 60000}} gets a definite type
    // before it goes into the optional mappings field. Inside this test the name hides
    // config_message::mappings, which is why the expected messages below spell that one out in
    // full.
    auto mappings = [](std::vector<RelayPortMapping> m) { return m; };
    const Case cases[] = {
        {"defaults with a 32-byte secret", [](auto&) {}, std::nullopt},
        {"31-byte secret", [](auto& c) { c.secret.pop_back(); }, invalid},
        {"realm of 128 bytes", [](auto& c) { c.realm = std::string(128, 'r'); }, std::nullopt},
        {"realm of 129 bytes", [](auto& c) { c.realm = std::string(129, 'r'); }, invalid},
        {"empty realm", [](auto& c) { c.realm.clear(); }, invalid},
        {"range 49160:49160",
         [](auto& c) {
             // A range of one port passes, so the low end may equal the high end.
             c.relay_port_range = RelayPortRange{49160, 49160};
         },
         std::nullopt},
        {"range 0:10",
         [](auto& c) {
             // A low end of 0 is refused with relay_ports, even though the range is otherwise in
             // order.
             c.relay_port_range = RelayPortRange{0, 10};
         },
         relay_ports},
        {"range 20:10",
         [](auto& c) {
             // Reversed ends (20 above 10) are refused with the same message as a zero low end.
             c.relay_port_range = RelayPortRange{20, 10};
         },
         relay_ports},
        {"mapping 50000=50000",
         [&](auto& c) {
             c.relay_port_mappings = mappings({{50000, 50000}});
         },
         std::nullopt},
        {"mapping 50000->60000 without advertised IP",
         [&](auto& c) {
             // A mapping whose public port differs from its local port needs an advertised
             // address. Without one the check returns translated.
             c.relay_port_mappings = mappings({{50000, 60000}});
         },
         translated},
        {"mapping 50000->60000 with advertised = relay IP",
         [&](auto& c) {
             c.relay_port_mappings = mappings({{50000, 60000}});
             // An advertised address equal to the relay IP is refused with the same translated
             // message as having none at all.
             c.advertised_ip = c.relay_ip;
         },
         translated},
        {"mapping 50000->60000 with an IPv6 advertised IP",
         [&](auto& c) {
             c.relay_port_mappings = mappings({{50000, 60000}});
             // With translated ports the advertised address must be IPv4. An IPv6 one yields
             // advertised_family.
             c.advertised_ip = ip("2001:db8::1");
         },
         advertised_family},
        {"mapping 50000->60000 with another advertised IP",
         [&](auto& c) {
             c.relay_port_mappings = mappings({{50000, 60000}});
             c.advertised_ip = ip("203.0.113.9");
         },
         std::nullopt},
        {"no mappings", [&](auto& c) { c.relay_port_mappings = mappings({}); }, config_message::mappings},
        {"1025 mappings",
         [&](auto& c) {
             std::vector<RelayPortMapping> m;
             // Builds 1025 mappings, each with local equal to public (40001 through 41025), and
             // the check refuses them with the mappings message.
             for (std::uint16_t p = 1; p <= 1025; ++p)
                 m.push_back({static_cast<std::uint16_t>(40000 + p), static_cast<std::uint16_t>(40000 + p)});
             c.relay_port_mappings = m;
         },
         config_message::mappings},
        {"mappings and a range",
         [&](auto& c) {
             c.relay_port_mappings = mappings({{50000, 50000}});
             // A range alongside mappings is refused, even a tiny one of ports 1 to 2.
             c.relay_port_range = RelayPortRange{1, 2};
         },
         config_message::mappings},
        {"duplicate local port",
         [&](auto& c) {
             // Two mappings sharing local port 50000 are refused, although their public ports
             // differ.
             c.relay_port_mappings = mappings({{50000, 1}, {50000, 2}});
         },
         config_message::mappings},
        {"duplicate public port",
         [&](auto& c) {
             // Two mappings sharing public port 50000 are refused, although their local ports
             // differ.
             c.relay_port_mappings = mappings({{1, 50000}, {2, 50000}});
         },
         config_message::mappings},
        {"zero public port",
         [&](auto& c) {
             // A public port of 0 is refused even in a single mapping.
             c.relay_port_mappings = mappings({{1, 0}});
         },
         config_message::mappings},
        {"local port = listen port on 0.0.0.0",
         [&](auto& c) {
             c.listen = *SocketAddress::parse("0.0.0.0:3478");
             c.relay_port_mappings = mappings({{3478, 3478}});
         },
         config_message::mappings},
        {"local port = listen port on another concrete address",
         [&](auto& c) {
             c.listen = *SocketAddress::parse("127.0.0.2:3478");
             // The same port number passes once the listener is bound to one concrete address
             // instead of the wildcard.
             c.relay_port_mappings = mappings({{3478, 3478}});
         },
         std::nullopt},
        {"max_allocations 1073741823 before the secret",
         [](auto& c) {
             // The secret is emptied too, yet the expected message is slot_capacity. The
             // allocation limit is therefore judged before the secret's length.
             c.max_allocations = 1073741823;
             c.secret.clear();
         },
         slot_capacity},
        {"zero per-user limit", [](auto& c) { c.max_allocations_per_user = 0; }, invalid},
        {"zero connections", [](auto& c) { c.max_tcp_connections = 0; }, invalid},
        {"zero byte rate", [](auto& c) { c.allocation_bytes_per_second = 0; }, invalid},
        {"zero global rate", [](auto& c) { c.global_bytes_per_second = 0; }, invalid},
        {"relay IP 0.0.0.0", [](auto& c) { c.relay_ip = ip("0.0.0.0"); }, invalid},
        {"advertised ::", [](auto& c) { c.advertised_ip = ip("::"); }, advertised_family},
    };
    // Every case gets its own fresh config, so no change leaks into the next row.
    for (const auto& c : cases) {
        auto config = default_turn_server_config(secret32);
        c.change(config);
        // All rows share one EXPECT, so the case name is streamed to tell which row failed.
        EXPECT_EQ(check_turn_server_config(config), c.message) << c.name;
    }
}

// Builds the accepted bridged baseline: listener and relay IP on the same 127.64 address, a port
// range of 50000 to 50010, no aliases and no mappings.
TEST(TurnConfigCheck, Bridging) {
    auto bridged = [] {
        auto c = default_turn_server_config(secret32);
        c.peer_bridging = true;
        c.listen = *SocketAddress::parse("127.64.0.1:3478");
        c.relay_ip = ip("127.64.0.1");
        c.relay_port_range = RelayPortRange{50000, 50010};
        return c;
    };
    // The baseline must pass; each refused case below differs from it by one change.
    EXPECT_EQ(check_turn_server_config(bridged()), std::nullopt);
    struct Case {
        const char* name;
        std::function<void(TurnServerConfig&)> change;
    };
    const Case refused[] = {
        {"nine aliases",
         [](auto& c) {
             for (std::uint8_t i = 2; i < 11; ++i) c.peer_aliases.insert({127, 64, 0, i});
         }},
        {"alias equal to the relay IP",
         [](auto& c) {
             // An alias equal to the relay IP itself is refused.
             c.peer_aliases.insert({127, 64, 0, 1});
         }},
        {"alias outside 127.64/10",
         [](auto& c) {
             c.peer_aliases.insert({127, 0, 0, 2});
         }},
        {"relay IP outside 127.64/10", [](auto& c) { c.relay_ip = ip("127.0.0.1"); }},
        {"IPv6 listener", [](auto& c) { c.listen = *SocketAddress::parse("[::1]:3478"); }},
        {"0.0.0.0 listener", [](auto& c) { c.listen = *SocketAddress::parse("0.0.0.0:3478"); }},
        {"multicast listener", [](auto& c) { c.listen = *SocketAddress::parse("239.1.1.1:3478"); }},
        {"no range", [](auto& c) { c.relay_port_range.reset(); }},
        {"loopback peers", [](auto& c) { c.allow_loopback_peers = true; }},
        {"another advertised IP", [](auto& c) { c.advertised_ip = ip("127.64.0.9"); }},
        {"mappings",
         [](auto& c) {
             c.relay_port_range.reset();
             // The range is cleared here, because mappings and a range together are refused on
             // their own.
             c.relay_port_mappings = std::vector<RelayPortMapping>{{50000, 50000}};
         }},
    };
    for (const auto& c : refused) {
        auto config = bridged();
        c.change(config);
        auto message = check_turn_server_config(config);
        ASSERT_TRUE(message) << c.name;
        // Either message is accepted, so this loop pins only that each change is refused, not
        // which rule reports it.
        EXPECT_TRUE(*message == config_message::bridging || *message == config_message::mappings) << c.name;
    }
    auto eight = bridged();
    // Eight aliases, .2 through .9, are the most the check is shown to accept.
    for (std::uint8_t i = 2; i < 10; ++i) eight.peer_aliases.insert({127, 64, 0, i});
    EXPECT_EQ(check_turn_server_config(eight), std::nullopt);
}

// Builds the inputs of peer_allowed from a config plus the sets of local and public relay ports in
// use. Tests fill those sets to represent live allocations.
struct PolicyFixture {
    TurnServerConfig config = default_turn_server_config(secret32);
    PortSet local, public_ports;
    bool allowed(const char* peer_text) const {
        // The peer text is parsed and dereferenced, so each must be a valid address with a port.
        return peer_allowed({config, local, public_ports}, *SocketAddress::parse(peer_text));
    }
};

TEST(PeerPolicy, UnbridgedTable) {
    PolicyFixture f;
    f.config.relay_ip = ip("192.0.2.10");
    // 50000 is in use both locally and publicly, so this allocation has no port translation.
    f.local.insert(50000);
    f.public_ports.insert(50000);
    struct Case {
        const char* peer;
        bool allowed;
    };
    // The rows cover port 0, unspecified, private, shared, link-local, documentation,
    // benchmarking, multicast, reserved, broadcast and loopback addresses and their IPv6
    // counterparts. Only public unicast addresses and the relay's live allocation pass.
    const Case cases[] = {
        {"8.8.8.8:53", true},
        {"8.8.8.8:0", false},
        {"0.0.0.0:9", false},
        {"0.1.2.3:9", false},
        {"169.254.169.254:80", false},
        {"10.1.2.3:9", false},
        {"100.64.0.1:9", false},
        {"172.16.0.1:9", false},
        {"192.0.0.1:9", false},
        {"192.0.2.1:9", false},
        {"192.168.1.1:9", false},
        {"198.18.0.1:9", false},
        {"198.51.100.1:9", false},
        {"203.0.113.1:9", false},
        {"224.0.0.1:9", false},
        {"240.0.0.1:9", false},
        {"255.255.255.255:9", false},
        {"127.0.0.1:9", false},
        {"192.0.2.10:50000", true},  // the relay's own live allocation
        {"192.0.2.10:50001", false},
        {"[2a00::1]:9", true},
        {"[::]:9", false},
        {"[::1]:9", false},
        {"[ff02::1]:9", false},
        {"[fc00::1]:9", false},
        {"[fd12::1]:9", false},
        {"[fe80::1]:9", false},
        {"[2001:db8::1]:9", false},
        // Every spelling of an IPv4 address inside IPv6 is judged by that address.
        {"[::ffff:8.8.8.8]:9", false},
        {"[::ffff:127.0.0.1]:9", false},
        {"[::ffff:169.254.169.254]:9", false},
        {"[::10.0.0.1]:9", false},
        {"[::169.254.169.254]:9", false},
        {"[::8.8.8.8]:9", true},
        {"[::2]:9", false},
        {"[64:ff9b::a9fe:a9fe]:9", false},
        {"[64:ff9b::7f00:1]:9", false},
        {"[64:ff9b::a00:1]:9", false},
        {"[64:ff9b::808:808]:9", true},
        {"[2002:a9fe:a9fe::1]:9", false},
        {"[2002:7f00:1::1]:9", false},
        {"[2002:c0a8:101::1]:9", false},
        {"[2002:0:0::1]:9", false},
        {"[2002:808:808::1]:9", true},
    };
    // The peer text goes into each failure message to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(f.allowed(c.peer), c.allowed) << c.peer;

    // With loopback peers allowed, loopback passes in its native, IPv4-compatible and NAT64
    // spellings. The IPv4-mapped spelling and the unspecified address still fail.
    f.config.allow_loopback_peers = true;
    EXPECT_TRUE(f.allowed("127.0.0.1:9"));
    EXPECT_TRUE(f.allowed("[::1]:9"));
    EXPECT_TRUE(f.allowed("[::127.0.0.1]:9"));
    EXPECT_TRUE(f.allowed("[64:ff9b::7f00:1]:9"));
    EXPECT_FALSE(f.allowed("[::ffff:127.0.0.1]:9")) << "IPv4-mapped stays refused";
    EXPECT_FALSE(f.allowed("0.0.0.0:9"));
}

TEST(PeerPolicy, AdvertisedAddress) {
    PolicyFixture f;
    f.config.relay_ip = ip("10.0.0.5");
    f.config.advertised_ip = ip("203.0.113.20");
    f.local.insert(50000);
    f.public_ports.insert(60000);
    EXPECT_TRUE(f.allowed("10.0.0.5:50000"));
    EXPECT_FALSE(f.allowed("10.0.0.5:60000")) << "public port on the local IP while translated";
    EXPECT_TRUE(f.allowed("203.0.113.20:60000"));
    EXPECT_FALSE(f.allowed("203.0.113.20:50000"));
    f.config.advertised_ip = f.config.relay_ip;
    EXPECT_TRUE(f.allowed("10.0.0.5:60000"));
}

// When bridged, an alias passes on any port of the relay range 50000 to 50010, in use or not. The
// relay IP passes only on a live local port, and outside hosts and IPv4-mapped spellings fail.
TEST(PeerPolicy, Bridged) {
    PolicyFixture f;
    f.config.peer_bridging = true;
    f.config.relay_ip = ip("127.64.0.1");
    f.config.relay_port_range = RelayPortRange{50000, 50010};
    f.config.peer_aliases = {{127, 64, 0, 2}};
    // Only the local set is filled; public_ports stays empty in bridged mode.
    f.local.insert(50003);
    EXPECT_TRUE(f.allowed("127.64.0.2:50010"));
    EXPECT_FALSE(f.allowed("127.64.0.2:50011")) << "alias outside the relay range";
    EXPECT_TRUE(f.allowed("127.64.0.1:50003"));
    EXPECT_FALSE(f.allowed("127.64.0.1:50004"));
    EXPECT_FALSE(f.allowed("127.64.0.3:50003")) << "not an alias";
    EXPECT_FALSE(f.allowed("8.8.8.8:50003"));
    EXPECT_FALSE(f.allowed("[::ffff:127.64.0.2]:50003"));
}

TEST(ClientIsExternal, Table) {
    auto config = default_turn_server_config(secret32);
    config.relay_ip = ip("198.51.100.1");
    config.advertised_ip = ip("203.0.113.1");
    const std::pair<const char*, bool> cases[] = {
        {"8.8.8.8", true},          {"100.64.0.1", true},     {"198.51.100.1", false}, {"203.0.113.1", false},
        {"0.0.0.0", false},         {"127.0.0.1", false},     {"10.0.0.1", false},     {"172.16.0.1", false},
        {"192.168.0.1", false},     {"169.254.1.1", false},   {"224.0.0.1", false},    {"255.255.255.255", false},
        {"::ffff:10.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"::", false},           {"::1", false},
        {"fd00::1", false},         {"fe80::1", false},       {"ff02::1", false},      {"2a00::1", true},
    };
    for (auto [text, external] : cases) EXPECT_EQ(client_is_external(config, ip(text)), external) << text;
}

// A nonce made at second 1000 checks true from 1000 through 1600. It checks false when the
// address, realm or key differs, or when the text is cut or altered.
TEST(Nonce, WindowAddressRealmAndKey) {
    // The key starts zeroed and gets byte 0 set to 1; other differs from it only in byte 1.
    NonceKey key{};
    key[0] = 1;
    NonceKey other = key;
    other[1] = 2;
    auto a = ip("198.51.100.7");
    std::string n = make_nonce(1000, a, "vemo-turn", key);
    // The made nonce is 38 characters long.
    EXPECT_EQ(n.size(), 38u);
    auto ok = [&](std::uint64_t now) { return check_nonce(as_bytes(n), a, "vemo-turn", key, now); };
    EXPECT_TRUE(ok(1000));
    EXPECT_TRUE(ok(1600));
    EXPECT_FALSE(ok(1601)) << "601 s old";
    EXPECT_FALSE(ok(999)) << "from the future";
    EXPECT_FALSE(check_nonce(as_bytes(n), ip("198.51.100.8"), "vemo-turn", key, 1000));
    EXPECT_FALSE(check_nonce(as_bytes(n), a, "other", key, 1000));
    EXPECT_FALSE(check_nonce(as_bytes(n), a, "vemo-turn", other, 1000));
    // Dropping the first character gives a 37-character text, which is refused.
    EXPECT_FALSE(check_nonce(as_bytes(n.substr(1)), a, "vemo-turn", key, 1000));
    std::string flipped = n;
    // Character 20 becomes 'B' if it was 'A' and 'A' otherwise, so the text always changes in
    // exactly one place.
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(check_nonce(as_bytes(flipped), a, "vemo-turn", key, 1000));
    auto v6 = ip("2a00::1");
    // IPv6 client addresses and a one-letter realm work too, checked at the same second (5) the
    // nonce was made.
    EXPECT_TRUE(check_nonce(as_bytes(make_nonce(5, v6, "r", key)), v6, "r", key, 5));
}

// The limiter's bucket starts with tokens 2 and last_refill t0; the byte budgets below start full.
TEST(Budgets, RequestLimiterAndByteBudgets) {
    MonoTime t0{};
    using std::chrono::milliseconds;
    // The request limit's bucket: two tokens left, 2000 a second.
    TokenBucket limiter{2, 4000, 2000, t0};
    // Mirrors one use of the limiter: refill up to now, then spend a token if one is there.
    auto take = [&](MonoTime now) {
        limiter.refill(now);
        if (limiter.tokens == 0) return false;
        --limiter.tokens;
        return true;
    };
    EXPECT_TRUE(take(t0));
    EXPECT_TRUE(take(t0));
    EXPECT_FALSE(take(t0));
    // Less than one token earned: nothing, and the clock of the last refill stays.
    EXPECT_FALSE(take(t0 + std::chrono::microseconds(400)));
    // At 2000 tokens a second, one token takes 500 µs. The 400 µs try earned 0.8 and got nothing;
    // because last_refill stayed at t0, this try counts 500 µs from t0 and earns exactly one.
    EXPECT_TRUE(take(t0 + std::chrono::microseconds(500)));
    // After earning a whole token, last_refill moves to the time of this refill.
    EXPECT_EQ(limiter.last_refill, t0 + std::chrono::microseconds(500));
    // A clock that went back earns nothing.
    EXPECT_FALSE(take(t0));

    // Starts with 1000 tokens. The 1500 charge below, more than the bucket holds, is refused
    // without spending anything.
    auto budget = ByteBudget::full(1000, t0);
    EXPECT_FALSE(charge_byte_budgets(budget, nullptr, 1500, t0)) << "more than a second's worth";
    // 1000 minus 600 leaves 400.
    EXPECT_TRUE(charge_byte_budgets(budget, nullptr, 600, t0));
    // 600 exceeds the 400 left, so the charge fails and leaves the 400 untouched.
    EXPECT_FALSE(charge_byte_budgets(budget, nullptr, 600, t0));
    EXPECT_EQ(budget.tokens, 400u);
    // 200 ms adds 200 bytes to the 400, making 600, which this charge spends to zero.
    EXPECT_TRUE(charge_byte_budgets(budget, nullptr, 600, t0 + milliseconds(200)));
    EXPECT_EQ(budget.tokens, 0u);
    // 5 s would earn 5000 bytes from zero, but the bucket holds at most 1000, so a charge of
    // exactly 1000 passes.
    EXPECT_TRUE(charge_byte_budgets(budget, nullptr, 1000, t0 + milliseconds(5000)));  // capped at capacity

    auto allocation = ByteBudget::full(1000, t0);
    auto global = ByteBudget::full(500, t0);
    // 600 fits the allocation's 1000 but not the global 500. The whole charge fails and neither
    // budget keeps a deduction.
    EXPECT_FALSE(charge_byte_budgets(allocation, &global, 600, t0));
    EXPECT_EQ(allocation.tokens, 1000u) << "the allocation gets its bytes back";
    EXPECT_EQ(global.tokens, 500u);
    // 400 fits both: the allocation drops to 600 and the global budget to 100.
    EXPECT_TRUE(charge_byte_budgets(allocation, &global, 400, t0));
    EXPECT_EQ(allocation.tokens, 600u);
    EXPECT_EQ(global.tokens, 100u);

    // Saturation: a huge rate over a long time stays at capacity.
    auto big = ByteBudget{0, UINT64_MAX, UINT64_MAX, t0};
    // Starting from zero tokens, 1000 hours at the maximal rate would overflow 64 bits. The refill
    // must end at the maximum instead of wrapping.
    big.refill(t0 + std::chrono::hours(1000));
    EXPECT_EQ(big.tokens, UINT64_MAX);
}

}  // namespace
}  // namespace vemo::relay
