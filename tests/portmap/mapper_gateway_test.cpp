// The mapper end to end against a scripted gateway on loopback: request bytes out, answers
// back over a real UDP socket, the method order, the sticky method and the lease fields.
#include <gtest/gtest.h>

#include <atomic>

#include "common/big_endian.hpp"
#include "portmap/mapper.hpp"
#include "portmap/renewal.hpp"
#include "scripted_gateway.hpp"
#include "support/manual_clock.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono;

// A gateway's answers. PCP: grant the request as asked, from 198.51.100.9, with this epoch.
std::optional<Bytes> pcp_grant(const Bytes& req, std::uint32_t epoch) {
    // Answers only a 60-byte version-2 request, which is the size the mapper's PCP request has; a
    // NAT-PMP or UPnP packet gets no answer from this handler.
    if (req.size() != 60 || req[0] != 2) return std::nullopt;
    Bytes b = req;
    // Echoing the request keeps its nonce, protocol, ports and lifetime; these writes make it a
    // success answer with the given epoch, and the span after the epoch is zeroed.
    b[1] = 0x81;
    b[3] = 0;
    write_u32_be(&b[8], epoch);
    std::fill(b.begin() + 12, b.begin() + 24, 0);
    // The external address goes into the last four bytes of the address field; a zero suggested
    // port at offset 42 becomes 61000, otherwise the suggested port is granted unchanged.
    b[56] = 198, b[57] = 51, b[58] = 100, b[59] = 9;
    if (read_u16_be(b.data() + 42) == 0) write_u16_be(&b[42], 61000);
    return b;
}

std::optional<Bytes> natpmp_answer(const Bytes& req, std::uint32_t epoch) {
    return natpmp_grant(req, epoch, {198, 51, 100, 9});
}

// A NAT-PMP-only gateway answering a PCP request: version 0, answer bit set.
std::optional<Bytes> natpmp_only(const Bytes& req) {
    // Any 60-byte packet counts as PCP and gets the short version-0 reply, which the mapper
    // records as other_version for PCP before it tries NAT-PMP, answered here with epoch 40.
    if (req.size() == 60) return Bytes{0, 0x81, 0, 1, 0, 0, 0, 0};
    return natpmp_answer(req, 40);
}

// Aims the mapper at the scripted gateway on loopback with a 300 ms timeout, so tests with a
// silent gateway finish quickly; a null clock keeps the config's own clock.
MapperConfig config_for(const ScriptedGateway& gateway, Clock* clock = nullptr) {
    MapperConfig config;
    config.gateway = Ipv4Octets{127, 0, 0, 1};
    config.gateway_port = gateway.port();
    config.request_timeout = milliseconds(300);
    if (clock) config.clock = clock;
    return config;
}

const MapRequest udp_request{seconds(3600), 45000, 45001, PortMapProtocol::Udp};

TEST(MapperGateway, PcpGrantMakesTheLease) {
    ScriptedGateway gateway;
    gateway.set_handler([](const Bytes& r) { return pcp_grant(r, 1234); });
    test::ManualClock clock;
    // Three hours on the manual clock gives granted_at a value that can only match if the mapper
    // read this clock.
    clock.set_monotonic(Instant{} + hours(3));
    auto mapper = Mapper::create(config_for(gateway, &clock));
    ASSERT_TRUE(mapper);

    auto lease = mapper->request_mapping(udp_request);
    ASSERT_TRUE(lease) << lease.error().text();
    ASSERT_EQ(gateway.requests().size(), 1u);
    const Bytes sent = gateway.requests()[0];
    EXPECT_EQ(sent.size(), 60u);
    EXPECT_EQ(read_u32_be(sent.data() + 4), 3600u);
    ASSERT_TRUE(std::holds_alternative<PcpLease>(lease->detail));
    // Request bytes 24 to 35 are the nonce, and the lease must carry the same one so the release
    // below can repeat it.
    EXPECT_TRUE(std::equal(sent.begin() + 24, sent.begin() + 36, std::get<PcpLease>(lease->detail).nonce.begin()));
    EXPECT_EQ(lease->method, PortMapMethod::Pcp);
    EXPECT_EQ(lease->lifetime, 3600u);
    EXPECT_EQ(lease->requested_lifetime, seconds(3600));
    EXPECT_EQ(lease->granted_at, clock.monotonic());
    EXPECT_EQ(lease->gateway, (Ipv4Octets{127, 0, 0, 1}));
    EXPECT_EQ(lease->internal, (SocketAddress::v4({127, 0, 0, 1}, 45000)));
    EXPECT_EQ(lease->external, (SocketAddress::v4({198, 51, 100, 9}, 45001)));
    EXPECT_EQ(mapper->external_address(), (Ipv4Octets{198, 51, 100, 9}));
    ASSERT_TRUE(mapper->last_epoch());
    EXPECT_EQ(mapper->last_epoch()->seconds, 1234u);
    EXPECT_EQ(mapper->sticky_method(), PortMapMethod::Pcp);
    EXPECT_TRUE(mapper->method_errors().empty());

    // Release: same nonce, lifetime 0, the lease's external endpoint as the suggestion.
    ASSERT_TRUE(release_lease(*mapper, *lease));
    const Bytes release = gateway.requests().back();
    EXPECT_EQ(read_u32_be(release.data() + 4), 0u);
    // Bytes 24 to 43 run from the nonce to the suggested port, so the release repeats the request
    // there and suggests the granted port, 45001, the same as the one asked for.
    EXPECT_TRUE(std::equal(sent.begin() + 24, sent.begin() + 44, release.begin() + 24));
    EXPECT_EQ(read_u16_be(release.data() + 42), 45001);
    EXPECT_EQ(Bytes(release.begin() + 56, release.end()), (Bytes{198, 51, 100, 9}));
}

TEST(MapperGateway, NatPmpAfterPcpSpeaksAnotherVersion) {
    ScriptedGateway gateway;
    gateway.set_handler(natpmp_only);
    auto mapper = Mapper::create(config_for(gateway));
    ASSERT_TRUE(mapper);
    // 7200.5 s comes back as a 7200 s lifetime, and suggesting external port 0 leaves the choice
    // to the scripted grant, which yields 62000.
    MapRequest tcp{milliseconds(7200500), 8080, 0, PortMapProtocol::Tcp};
    auto lease = mapper->request_mapping(tcp);
    ASSERT_TRUE(lease) << lease.error().text();
    EXPECT_EQ(lease->method, PortMapMethod::NatPmp);
    EXPECT_EQ(lease->external, (SocketAddress::v4({198, 51, 100, 9}, 62000)));
    EXPECT_EQ(lease->lifetime, 7200u);
    ASSERT_EQ(mapper->method_errors().size(), 1u);
    EXPECT_EQ(mapper->method_errors()[0], (MethodFailure{PortMapMethod::Pcp, PortMapError::other_version()}));
    EXPECT_EQ(mapper->last_epoch()->seconds, 40u);
    // PCP once, then the address and the mapping.
    auto requests = gateway.requests();
    // Three packets go out: the single PCP attempt, the two-byte NAT-PMP address request, and the
    // mapping request.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1], (Bytes{0, 0}));
    EXPECT_EQ(requests[2], (Bytes{0, 2, 0, 0, 0x1f, 0x90, 0, 0, 0, 0, 0x1c, 0x20}));

    // Release: suggested port 0 and lifetime 0.
    ASSERT_TRUE(release_lease(*mapper, *lease));
    // The release differs from the mapping request only in its trailing bytes, which are now all
    // zero.
    EXPECT_EQ(gateway.requests().back(), (Bytes{0, 2, 0, 0, 0x1f, 0x90, 0, 0, 0, 0, 0, 0}));
}

TEST(MapperGateway, StickyMethodIsTheOnlyOneTriedAfterItsGrant) {
    ScriptedGateway gateway;
    gateway.set_handler(natpmp_only);
    auto mapper = Mapper::create(config_for(gateway));
    ASSERT_TRUE(mapper);
    ASSERT_TRUE(mapper->request_mapping(udp_request));
    ASSERT_EQ(mapper->sticky_method(), PortMapMethod::NatPmp);

    // Now PCP would answer, NAT-PMP is silent: the NAT-PMP failure comes back alone.
    gateway.set_handler([](const Bytes& r) -> std::optional<Bytes> {
        if (r.size() == 60) return pcp_grant(r, 1);
        return std::nullopt;
    });
    auto before = gateway.requests().size();
    auto again = mapper->request_mapping(udp_request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), PortMapError::no_answer());
    EXPECT_EQ(mapper->method_errors().size(), 1u);  // unchanged
    // With NAT-PMP sticky, the retry sends no 60-byte PCP packet; every new packet is a NAT-PMP
    // address request, and because none gets an answer, no mapping request follows.
    for (std::size_t i = before; i < gateway.requests().size(); ++i) EXPECT_EQ(gateway.requests()[i], (Bytes{0, 0}));
}

TEST(MapperGateway, EveryMethodSilentNamesThemAllInOrder) {
    ScriptedGateway gateway;  // no handler: hears everything, answers nothing
    auto mapper = Mapper::create(config_for(gateway));
    ASSERT_TRUE(mapper);
    auto r = mapper->request_mapping(udp_request);
    ASSERT_FALSE(r);
    // Failures are listed in method order, PCP then NAT-PMP then UPnP IGD, and no method becomes
    // sticky when none granted a mapping.
    EXPECT_EQ(r.error().text(),
              "no protocol granted a mapping; PCP: no answer; NAT-PMP: no answer; UPnP IGD: no answer");
    EXPECT_EQ(mapper->method_errors().size(), 3u);
    EXPECT_FALSE(mapper->sticky_method());
}

TEST(MapperGateway, RefusalEndsTheExchangeAtOnce) {
    ScriptedGateway gateway;
    gateway.set_handler([](const Bytes& r) -> std::optional<Bytes> {
        auto b = pcp_grant(r, 1);
        // Result code 8 turns an otherwise valid grant into a refusal; with a 2 s timeout,
        // finishing in under one second shows the mapper stops at the refusal without waiting or
        // resending.
        if (b) (*b)[3] = 8;
        return b;
    });
    MapperConfig config = config_for(gateway);
    config.methods = {PortMapMethod::Pcp};
    config.request_timeout = seconds(2);
    auto mapper = Mapper::create(std::move(config));
    ASSERT_TRUE(mapper);
    auto start = steady_clock::now();
    auto r = mapper->request_mapping(udp_request);
    ASSERT_FALSE(r);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(r.error().text(), "no protocol granted a mapping; PCP: PCP refused: no resources (code 8)");
}

TEST(MapperGateway, UnreachablePortGivesNoAnswerBeforeTheDeadline) {
    std::uint16_t closed_port;
    {
        ScriptedGateway probe;  // a port that was just bound, now closed: the kernel answers ICMP
        closed_port = probe.port();
    }
    MapperConfig config;
    config.gateway = Ipv4Octets{127, 0, 0, 1};
    // The mapper targets the just-closed port, and the loopback ICMP error must end the PCP
    // exchange as no_answer within one second.
    config.gateway_port = closed_port;
    config.methods = {PortMapMethod::Pcp};
    auto mapper = Mapper::create(std::move(config));
    ASSERT_TRUE(mapper);
    auto start = steady_clock::now();
    auto r = mapper->request_with_method(PortMapMethod::Pcp, udp_request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), PortMapError::no_answer());
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
}

TEST(MapperGateway, ReleaseOfAnotherGatewaysLeaseSendsNothing) {
    ScriptedGateway gateway;
    gateway.set_handler([](const Bytes& r) { return pcp_grant(r, 1); });
    auto mapper = Mapper::create(config_for(gateway));
    ASSERT_TRUE(mapper);
    auto lease = mapper->request_mapping(udp_request);
    ASSERT_TRUE(lease);
    // With the lease pointing at another gateway, release refuses with not_local_gateway before
    // sending anything, so the request count does not change.
    lease->gateway = {192, 168, 1, 1};
    auto before = gateway.requests().size();
    auto released = release_lease(*mapper, *lease);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), PortMapError::not_local_gateway());
    EXPECT_EQ(gateway.requests().size(), before);
}

TEST(MapperGateway, NatPmpEpochGoingBackMarksARestart) {
    ScriptedGateway gateway;
    std::atomic<std::uint32_t> epoch{5000};
    gateway.set_handler([&](const Bytes& r) { return natpmp_answer(r, epoch); });
    MapperConfig config = config_for(gateway);
    config.methods = {PortMapMethod::NatPmp};
    auto mapper = Mapper::create(std::move(config));
    ASSERT_TRUE(mapper);
    ASSERT_TRUE(mapper->request_mapping(udp_request));
    EXPECT_FALSE(mapper->gateway_restarted());
    // The epoch drops from 5000 to 10 between the two grants, which the mapper treats as a gateway
    // restart and keeps in its flag.
    epoch = 10;
    ASSERT_TRUE(mapper->request_mapping(udp_request));
    EXPECT_TRUE(mapper->gateway_restarted());
}

}  // namespace
}  // namespace vemo::portmap
