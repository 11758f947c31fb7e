// The allocation, permission and channel rules of the TURN requests, without sockets or a
// server: messages built with the codec, the peer policy and the time handed in.
#include <gtest/gtest.h>

#include <functional>

#include "relay/turn_rules.hpp"

namespace vemo::relay {
namespace {

using namespace std::chrono_literals;

// One transaction ID serves every request built by the helpers below.
const TransactionId txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// A request of the method with the attributes the builder step adds, accepted as a server
// would; the bytes live as long as the value.
struct Built {
    Bytes bytes;
    StunMessage message;
};

Built request(std::uint16_t method, const std::function<void(StunMessageBuilder&)>& attributes) {
    StunMessageBuilder b;
    b.start_type(stun_message_type(method, StunClass::Request), txid);
    attributes(b);
    // No MESSAGE-INTEGRITY key is passed, so the request carries no integrity attribute.
    ByteView finished = b.finish(std::nullopt);
    // The finished view is copied into storage the result owns, because b is destroyed when the
    // function returns.
    Built out{Bytes(finished.begin(), finished.end()), {}};
    // The message is parsed from the owned copy so its views stay valid with the result. std::get
    // throws if the bytes are not accepted as a STUN message, which fails the calling test.
    out.message = std::get<StunMessage>(accept_message(out.bytes));
    return out;
}

// The parse result is dereferenced unchecked, so callers pass only well-formed address literals.
SocketAddress peer(const char* text) { return *SocketAddress::parse(text); }

// 0 for success, else the error code.
int code_of(const Result<void, int>& r) { return r ? 0 : r.error(); }

// Peer policy for the tests: a default server config with a 32-character secret and two empty port
// sets. view() bundles all three for the rule functions. As the tables show, this default refuses
// private and loopback peers and accepts public IPv4 ones.
struct Policy {
    TurnServerConfig config = default_turn_server_config(std::string(32, 's'));
    PortSet local;
    PortSet public_ports;
    PeerPolicyView view() const { return {config, local, public_ports}; }
};

// Each row sets REQUESTED-TRANSPORT and REQUESTED-ADDRESS-FAMILY or leaves them out, and is
// checked against a relay of the given family. expected is 0 for acceptance, else the STUN error
// code.
TEST(TurnRules, AllocateRequestTable) {
    struct Case {
        const char* name;
        std::optional<Bytes> transport;
        std::optional<Bytes> family;
        IpAddress::Family relay = IpAddress::Family::V4;
        int expected;
    };
    // A transport value is the protocol number in its first byte followed by three zero bytes: 17
    // is UDP and 6 is TCP. Family rows use 2 for IPv6. A missing family behaves like IPv4 in the
    // table, so an IPv6 relay refuses it.
    const Bytes udp{17, 0, 0, 0};
    const Case cases[] = {
        {"UDP on an IPv4 relay", udp, std::nullopt, IpAddress::Family::V4, 0},
        {"no transport", std::nullopt, std::nullopt, IpAddress::Family::V4, stun_error::bad_request},
        {"a short transport", Bytes{17, 0}, std::nullopt, IpAddress::Family::V4, stun_error::bad_request},
        {"TCP", Bytes{6, 0, 0, 0}, std::nullopt, IpAddress::Family::V4, stun_error::unsupported_transport},
        {"IPv6 asked of an IPv4 relay", udp, Bytes{2, 0, 0, 0}, IpAddress::Family::V4,
         stun_error::address_family_not_supported},
        {"IPv6 asked of an IPv6 relay", udp, Bytes{2, 0, 0, 0}, IpAddress::Family::V6, 0},
        {"no family on an IPv6 relay", udp, std::nullopt, IpAddress::Family::V6,
         stun_error::address_family_not_supported},
        {"an unknown family", udp, Bytes{3, 0, 0, 0}, IpAddress::Family::V4, stun_error::bad_request},
    };
    for (const auto& c : cases) {
        auto r = request(stun_method::allocate, [&](StunMessageBuilder& b) {
            if (c.transport) b.append_attribute(stun_attr::requested_transport, *c.transport);
            if (c.family) b.append_attribute(stun_attr::requested_address_family, *c.family);
        });
        EXPECT_EQ(code_of(check_allocate_request(r.message, c.relay)), c.expected) << c.name;
    }
}

TEST(TurnRules, LifetimesOfAllocateAndRefresh) {
    // The wall clock is fixed at 1,700,000,000 Unix seconds. far is a credential expiry 100,000
    // seconds later, late enough never to cut a lifetime.
    const WallTime wall{std::chrono::seconds(1'700'000'000)};
    const std::uint64_t far = 1'700'000'000 + 100'000;
    auto with_lifetime = [](std::uint16_t method, std::optional<std::uint32_t> seconds) {
        return request(method, [&](StunMessageBuilder& b) {
            if (seconds) b.append_u32(stun_attr::lifetime, *seconds);
        });
    };
    // Allocate: 600 without a LIFETIME, else within 600..3600, cut by the credential.
    EXPECT_EQ(allocation_lifetime(with_lifetime(stun_method::allocate, std::nullopt).message, far, wall), 600s);
    // An asked 30 is raised to the 600 minimum and 99999 is lowered to 3600. With a credential
    // ending at wall + 100, an asked 1200 is cut to 100.
    EXPECT_EQ(allocation_lifetime(with_lifetime(stun_method::allocate, 30).message, far, wall), 600s);
    EXPECT_EQ(allocation_lifetime(with_lifetime(stun_method::allocate, 99999).message, far, wall), 3600s);
    EXPECT_EQ(allocation_lifetime(with_lifetime(stun_method::allocate, 1200).message, 1'700'000'100, wall), 100s);

    // Refresh: up to 3600, 0 deletes, and a credential that ends sooner cuts it (rounded up).
    const std::string user = std::to_string(1'700'000'000 + 90) + ":alice";
    struct Case {
        std::optional<std::uint32_t> asked;
        std::string username;
        std::uint32_t seconds;
    };
    // The username "<expiry>:alice" carries a credential ending 90 seconds after wall, so an asked
    // 300 becomes 90. Plain "alice" has no expiry and is not cut. An asked 0 stays 0 either way.
    const Case cases[] = {
        {std::nullopt, "alice", 600}, {0, "alice", 0}, {7200, "alice", 3600},
        {300, "alice", 300},          {300, user, 90}, {0, user, 0},
    };
    for (const auto& c : cases) {
        // The allocation is IPv4. The grant holds both seconds and lifetime, and the loop requires
        // the two to agree.
        auto grant = refresh_grant(with_lifetime(stun_method::refresh, c.asked).message, IpAddress::Family::V4,
                                   c.username, wall);
        ASSERT_TRUE(grant) << c.username;
        EXPECT_EQ(grant->seconds, c.seconds) << c.username << " asked " << c.asked.value_or(600);
        EXPECT_EQ(grant->lifetime, std::chrono::seconds(c.seconds));
    }
    // A Refresh naming IPv6 for an IPv4 allocation is refused with peer_address_family_mismatch
    // rather than granted.
    auto v6 = request(stun_method::refresh, [](StunMessageBuilder& b) {
        b.append_attribute(stun_attr::requested_address_family, Bytes{2, 0, 0, 0});
    });
    auto refused = refresh_grant(v6.message, IpAddress::Family::V4, "alice", wall);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), stun_error::peer_address_family_mismatch);
}

// Each row sends one CreatePermission carrying the listed XOR-PEER-ADDRESS attributes into an
// empty permission list.
TEST(TurnRules, CreatePermissionTable) {
    Policy policy;
    const MonoTime now{std::chrono::seconds(1000)};
    // Builds and applies one request at time at. The caller's list is passed on, so later calls
    // see the permissions of earlier ones.
    auto create = [&](std::vector<TurnPermission>& permissions, std::vector<SocketAddress> peers, MonoTime at) {
        auto r = request(stun_method::create_permission, [&](StunMessageBuilder& b) {
            for (const auto& p : peers) b.append_xor_address(stun_attr::xor_peer_address, p);
        });
        return code_of(create_permissions(r.message, policy.view(), permissions, at));
    };
    struct Case {
        const char* name;
        std::vector<SocketAddress> peers;
        int expected;
    };
    const Case cases[] = {
        {"one public peer", {peer("81.2.69.1:5000")}, 0},
        {"two, one listed twice", {peer("81.2.69.1:1"), peer("81.2.69.2:2"), peer("81.2.69.1:3")}, 0},
        {"none", {}, stun_error::bad_request},
        {"a private peer", {peer("81.2.69.1:1"), peer("10.0.0.1:1")}, stun_error::forbidden},
        {"a loopback peer", {peer("127.0.0.1:1")}, stun_error::forbidden},
        {"an IPv6 peer of an IPv4 relay", {peer("[2a00::1]:1")}, stun_error::peer_address_family_mismatch},
    };
    for (const auto& c : cases) {
        std::vector<TurnPermission> permissions;
        // The row listing an address twice succeeds, so a repeated peer address within one request
        // is accepted.
        EXPECT_EQ(create(permissions, c.peers, now), c.expected) << c.name;
        // The private-peer row is refused although its first peer is public. The list stays empty,
        // so a request installs all of its peers or none.
        if (c.expected != 0) {
            EXPECT_TRUE(permissions.empty()) << c.name << ": a refused request installs nothing";
        }
    }

    // Installing refreshes; 32 fit, a 33rd does not until one expired.
    std::vector<TurnPermission> permissions;
    for (int i = 1; i <= 32; ++i)
        ASSERT_EQ(create(permissions, {peer(("81.2.69." + std::to_string(i) + ":1").c_str())}, now), 0);
    // A 33rd address is refused while all 32 permissions are live.
    EXPECT_EQ(create(permissions, {peer("81.2.70.1:1")}, now), stun_error::insufficient_capacity);
    EXPECT_EQ(create(permissions, {peer("81.2.69.7:9")}, now + 100s), 0) << "refreshing one needs no room";
    // 399 seconds after now is before the refreshed expiry at now + 400.
    EXPECT_TRUE(has_live_permission(permissions, peer("81.2.69.7:1").ip, now + 399s));
    EXPECT_FALSE(has_live_permission(permissions, peer("81.2.69.8:1").ip, now + 300s)) << "300 seconds each";
    // At now + 300 the 31 unrefreshed permissions have lapsed, and their slots are reused.
    EXPECT_EQ(create(permissions, {peer("81.2.70.1:1")}, now + 300s), 0) << "the expired ones made room";
    EXPECT_EQ(permissions.size(), 2u);
}

// Rows run in order against shared permission and channel lists, so each row sees the bindings
// made by the rows before it.
TEST(TurnRules, ChannelBindTable) {
    Policy policy;
    const MonoTime now{std::chrono::seconds(1000)};
    std::vector<TurnPermission> permissions;
    std::vector<ChannelBinding> channels;
    // A default MonoTime{} for at stands for now, so this helper cannot pass the epoch itself as a
    // time.
    auto bind = [&](std::optional<std::uint16_t> number, std::optional<SocketAddress> to, MonoTime at = MonoTime{}) {
        auto r = request(stun_method::channel_bind, [&](StunMessageBuilder& b) {
            // CHANNEL-NUMBER holds the number in its top 16 bits with zeros below: 0x4000 is
            // written as 0x40000000.
            if (number) b.append_u32(stun_attr::channel_number, std::uint32_t{*number} << 16);
            if (to) b.append_xor_address(stun_attr::xor_peer_address, *to);
        });
        return code_of(bind_channel(r.message, policy.view(), permissions, channels, at == MonoTime{} ? now : at));
    };
    struct Case {
        const char* name;
        std::optional<std::uint16_t> number;
        std::optional<SocketAddress> peer;
        int expected;
    };
    const Case cases[] = {
        {"a first binding", 0x4000, peer("81.2.69.1:5000"), 0},
        {"the same again refreshes", 0x4000, peer("81.2.69.1:5000"), 0},
        {"its number to another peer", 0x4000, peer("81.2.69.1:5001"), stun_error::bad_request},
        {"its peer on another number", 0x4001, peer("81.2.69.1:5000"), stun_error::bad_request},
        {"another port of the same address", 0x4001, peer("81.2.69.1:5001"), 0},
        {"a number below the range", 0x3fff, peer("81.2.69.2:1"), stun_error::bad_request},
        {"a number above the range", 0x5000, peer("81.2.69.2:1"), stun_error::bad_request},
        {"no number", std::nullopt, peer("81.2.69.2:1"), stun_error::bad_request},
        {"no peer", 0x4002, std::nullopt, stun_error::bad_request},
        {"a refused peer", 0x4002, peer("192.168.1.1:1"), stun_error::forbidden},
        {"an IPv6 peer", 0x4002, peer("[2a00::1]:1"), stun_error::peer_address_family_mismatch},
    };
    // The rows show that numbers run from 0x4000 to 0x4FFF. A number stays tied to one peer
    // address and port, and that pair takes only one number. Repeating the same pair refreshes the
    // binding.
    for (const auto& c : cases) EXPECT_EQ(bind(c.number, c.peer), c.expected) << c.name;
    // Only the 0x4000 and 0x4001 bindings survive the table.
    EXPECT_EQ(channels.size(), 2u);
    EXPECT_EQ(permissions.size(), 1u) << "both channels share their address's permission";
    EXPECT_TRUE(has_live_permission(permissions, peer("81.2.69.1:1").ip, now + 299s));

    // 32 channels at most; an expired one frees its number and its room.
    for (std::uint16_t i = 2; i < 32; ++i)
        ASSERT_EQ(bind(static_cast<std::uint16_t>(0x4000 + i), peer(("81.2.69.1:" + std::to_string(6000 + i)).c_str())),
                  0);
    // Numbers 0x4002 to 0x401F bring the count to 32, so a 33rd binding is refused even though
    // 0x4100 is in range.
    EXPECT_EQ(bind(0x4100, peer("81.2.69.1:7000")), stun_error::insufficient_capacity);
    // At now + 600 every binding made at now has lapsed. 0x4000 may therefore bind to a different
    // port, and the stale entries are dropped, leaving one.
    EXPECT_EQ(bind(0x4000, peer("81.2.69.1:5001"), now + 600s), 0) << "an expired binding's number is free again";
    EXPECT_EQ(channels.size(), 1u);
}

}  // namespace
}  // namespace vemo::relay
