// Renewal, release and verification of PCP and NAT-PMP leases against a scripted gateway on
// loopback: what each request carries, the new lease, a changed endpoint, a restarted
// gateway, and the refusals that send nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "portmap/renewal.hpp"
#include "scripted_gateway.hpp"
#include "support/manual_clock.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono_literals;

// Big-endian, the byte order of both protocols.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Big-endian readers for checking the requests the gateway received.
std::uint16_t get16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t get32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A PCP MAP answer to the request, with the given grant.
Bytes pcp_answer(const Bytes& request, std::uint32_t lifetime, std::uint32_t epoch, std::uint16_t port,
                 Ipv4Octets address) {
    // The PCP header: version 2, opcode 0x81 (a MAP response), result 0 for success, lifetime at
    // byte 4 and epoch at byte 8.
    Bytes a(60, 0);
    a[0] = 2;
    a[1] = 0x81;
    put32(a, 4, lifetime);
    put32(a, 8, epoch);
    // The request's 12-byte nonce, protocol, reserved bytes, internal port and suggested port are
    // echoed back; the assigned port then overwrites the suggestion at byte 42.
    std::copy(request.begin() + 24, request.begin() + 44, a.begin() + 24);  // nonce, protocol, internal port
    put16(a, 42, port);
    // The external IPv4 address goes out in IPv4-mapped IPv6 form, with 0xff 0xff before the four
    // address bytes.
    a[54] = a[55] = 0xff;
    std::copy(address.begin(), address.end(), a.begin() + 56);
    return a;
}

Bytes natpmp_answer(const Bytes& request, std::uint32_t epoch, std::uint16_t port, std::uint32_t lifetime,
                    Ipv4Octets address) {
    // A 2-byte request asks for the external address; its 12-byte answer is opcode 128 with the
    // epoch and the address.
    if (request.size() == 2) {
        Bytes a(12, 0);
        a[1] = 128;
        put32(a, 4, epoch);
        std::copy(address.begin(), address.end(), a.begin() + 8);
        return a;
    }
    // A mapping answer: opcode 128 plus the request opcode, the echoed internal port, the mapped
    // port and the lifetime.
    Bytes a(16, 0);
    a[1] = static_cast<std::uint8_t>(128 + request[1]);
    put32(a, 4, epoch);
    a[8] = request[4];
    a[9] = request[5];
    put16(a, 10, port);
    put32(a, 12, lifetime);
    return a;
}

// A clock moved by hand: `now()` is its monotonic reading, and pass() moves it.
struct ManualClock {
    ManualClock() { clock.set_monotonic(Instant{} + 1000s); }
    ManualClock(const ManualClock&) = delete;
    mutable test::ManualClock clock;
    Instant now() const { return clock.monotonic(); }
    void pass(std::chrono::nanoseconds d) const { clock.set_monotonic(clock.monotonic() + d); }
};

// Throws instead of asserting, because it returns a value and a gtest fatal assertion cannot be
// used there.
Mapper loopback_mapper(std::uint16_t port, const ManualClock& time) {
    MapperConfig config;
    config.gateway = Ipv4Octets{127, 0, 0, 1};
    config.gateway_port = port;
    config.request_timeout = 2s;
    config.clock = &time.clock;
    auto mapper = Mapper::create(std::move(config));
    if (!mapper) throw std::runtime_error(mapper.error().text());
    return std::move(*mapper);
}

const Ipv4Octets external_address{198, 51, 99, 7};
const PcpNonce nonce{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};

// The gateway is loopback, which is the mapper's gateway, so the lease may be renewed;
// requested_lifetime is the lifetime the renewal asks for.
Lease pcp_lease() {
    Lease lease;
    lease.detail = PcpLease{nonce};
    lease.method = PortMapMethod::Pcp;
    lease.requested_lifetime = 3600s;
    lease.lifetime = 3600;
    lease.gateway = {127, 0, 0, 1};
    lease.internal = SocketAddress::v4({127, 0, 0, 1}, 40000);
    lease.external = SocketAddress::v4(external_address, 41000);
    lease.protocol = PortMapProtocol::Tcp;
    return lease;
}

// The clock moves 30 seconds first, so granted_at must show the renewal's time and not the time
// the mapper was made.
TEST(Renewal, PcpSendsSameNonceAndCurrentEndpointAndSeesAMovedPort) {
    ScriptedGateway gateway([](const Bytes& r) { return pcp_answer(r, 1800, 5000, 41001, external_address); });
    ManualClock time;
    Mapper mapper = loopback_mapper(gateway.port(), time);
    time.pass(30s);
    auto renewed = renew_lease(mapper, pcp_lease());
    ASSERT_TRUE(renewed) << renewed.error().text();

    auto sent = gateway.requests();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& r = sent[0];
    EXPECT_EQ(get32(r, 4), 3600u);  // the requested lifetime
    EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), r.begin() + 24));
    EXPECT_EQ(r[36], 6);             // TCP
    EXPECT_EQ(get16(r, 40), 40000);  // internal port
    EXPECT_EQ(get16(r, 42), 41000);  // the current external port as suggestion
    EXPECT_TRUE(std::equal(external_address.begin(), external_address.end(), r.begin() + 56));

    EXPECT_TRUE(renewed->endpoint_changed);
    EXPECT_FALSE(renewed->gateway_restarted);
    EXPECT_EQ(renewed->lease.external, (SocketAddress::v4(external_address, 41001)));
    EXPECT_EQ(renewed->lease.lifetime, 1800u);
    EXPECT_EQ(renewed->lease.granted_at, time.now());
    EXPECT_EQ(renewed->lease.requested_lifetime, 3600s);
    EXPECT_EQ(std::get<PcpLease>(renewed->lease.detail).nonce, nonce);
    EXPECT_EQ(mapper.external_address(), external_address);
    ASSERT_TRUE(mapper.last_epoch());
    EXPECT_EQ(mapper.last_epoch()->seconds, 5000u);
}

TEST(Renewal, PcpSameEndpointIsNoChange) {
    // The gateway grants the same port, 41000, so the external endpoint has not changed.
    ScriptedGateway gateway([](const Bytes& r) { return pcp_answer(r, 3600, 5000, 41000, external_address); });
    ManualClock time;
    Mapper mapper = loopback_mapper(gateway.port(), time);
    auto renewed = renew_lease(mapper, pcp_lease());
    ASSERT_TRUE(renewed);
    EXPECT_FALSE(renewed->endpoint_changed);
}

// A new NAT-PMP mapping takes two exchanges, the address request and the mapping request.
TEST(Renewal, NatPmpRunsTwoExchangesAndNoticesARestart) {
    std::atomic<std::uint32_t> epoch{100000};
    ScriptedGateway gateway([&](const Bytes& r) { return natpmp_answer(r, epoch, 41000, 7200, external_address); });
    ManualClock time;
    Mapper mapper = loopback_mapper(gateway.port(), time);
    auto first = mapper.request_with_method(PortMapMethod::NatPmp, {3600s, 40000, 41000, PortMapProtocol::Udp});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(gateway.requests().size(), 2u);

    // Ten seconds on, the gateway's epoch went back: it restarted.
    time.pass(10s);
    // After 10 seconds the epoch should be about 100010; 5 is far lower, which the mapper takes
    // for a restart.
    epoch = 5;
    auto renewed = renew_lease(mapper, *first);
    ASSERT_TRUE(renewed) << renewed.error().text();
    auto sent = gateway.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].size(), 2u);  // the external address first
    ASSERT_EQ(sent[3].size(), 12u);
    EXPECT_EQ(sent[3][1], 1);             // UDP
    EXPECT_EQ(get16(sent[3], 4), 40000);  // internal port
    EXPECT_EQ(get16(sent[3], 6), 41000);  // the lease's external port as suggestion
    EXPECT_EQ(get32(sent[3], 8), 3600u);  // the requested lifetime
    EXPECT_TRUE(renewed->gateway_restarted);
    EXPECT_TRUE(mapper.gateway_restarted());
    EXPECT_FALSE(renewed->endpoint_changed);
    EXPECT_EQ(renewed->lease.lifetime, 7200u);
    EXPECT_EQ(renewed->lease.external, (SocketAddress::v4(external_address, 41000)));
    EXPECT_EQ(renewed->lease.granted_at, time.now());

    // A steady epoch is no restart.
    mapper.clear_gateway_restarted();
    time.pass(10s);
    // From 5, ten seconds later 15 is the expected epoch, so no restart is reported.
    epoch = 15;
    auto again = renew_lease(mapper, renewed->lease);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->gateway_restarted);
}

// NAT-PMP deletes a mapping when the request carries suggested port 0 and lifetime 0; one
// exchange, no address request.
TEST(Release, NatPmpAsksPortZeroAndLifetimeZero) {
    ScriptedGateway gateway([](const Bytes& r) { return natpmp_answer(r, 100, 0, 0, external_address); });
    ManualClock time;
    Mapper mapper = loopback_mapper(gateway.port(), time);
    Lease lease = pcp_lease();
    lease.detail = NatPmpLease{};
    lease.method = PortMapMethod::NatPmp;
    ASSERT_TRUE(release_lease(mapper, lease));
    auto sent = gateway.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][1], 2);  // TCP
    EXPECT_EQ(get16(sent[0], 4), 40000);
    EXPECT_EQ(get16(sent[0], 6), 0);
    EXPECT_EQ(get32(sent[0], 8), 0u);
}

// Every refusal is decided before a packet goes out; the empty request list at the end proves it.
TEST(Renewal, RefusalsSendNothing) {
    ScriptedGateway gateway([](const Bytes& r) { return pcp_answer(r, 3600, 5000, 41000, external_address); });
    ManualClock time;
    Mapper mapper = loopback_mapper(gateway.port(), time);

    Lease other_gateway = pcp_lease();
    other_gateway.gateway = {192, 168, 1, 1};
    EXPECT_EQ(renew_lease(mapper, other_gateway).error(), PortMapError::not_local_gateway());
    EXPECT_EQ(release_lease(mapper, other_gateway).error(), PortMapError::not_local_gateway());
    EXPECT_EQ(verify_upnp_lease(mapper, other_gateway).error(), PortMapError::not_local_gateway());

    Lease short_lived = pcp_lease();
    // Lifetimes are whole seconds, so 999 ms would be requested as zero.
    short_lived.requested_lifetime = 999ms;
    EXPECT_EQ(renew_lease(mapper, short_lived).error(),
              PortMapError::invalid_request("lifetime must be at least one second"));

    EXPECT_EQ(verify_upnp_lease(mapper, pcp_lease()).error(), PortMapError::other_method());
    Lease natpmp = pcp_lease();
    natpmp.detail = NatPmpLease{};
    EXPECT_EQ(verify_upnp_lease(mapper, natpmp).error(), PortMapError::other_method());

    // A UPnP IGD lease whose control point is on another host.
    Lease upnp = pcp_lease();
    upnp.method = PortMapMethod::Upnp;
    upnp.detail = UpnpLease{HttpUrl{"/ctl", {10, 9, 9, 9}, 5000}, "vemo relay", WanService::WanIpConnection1};
    EXPECT_EQ(renew_lease(mapper, upnp).error(), PortMapError::not_local_gateway());
    EXPECT_EQ(release_lease(mapper, upnp).error(), PortMapError::not_local_gateway());
    EXPECT_EQ(verify_upnp_lease(mapper, upnp).error(), PortMapError::not_local_gateway());

    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace vemo::portmap
