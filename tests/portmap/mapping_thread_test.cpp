// The port-mapping thread against a scripted PCP / NAT-PMP gateway on loopback: set-up, clean-up
// of an earlier run's record, upkeep cycles with the mapper's clock moved by hand, release, and
// the thread with its queue. No datagram leaves 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/big_endian.hpp"
#include "scripted_gateway.hpp"
#include "service/portmap_thread/portmap_thread.hpp"
#include "support/manual_clock.hpp"
#include "support/paths.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
namespace ev = mapping_event;

constexpr Ipv4Octets loopback{127, 0, 0, 1};
constexpr Ipv4Octets public_address{81, 2, 69, 160};  // only ever written into scripted answers
constexpr std::uint16_t listen_port = 40123;

// A PCP and NAT-PMP gateway whose epoch follows the test's clock. `shift` moves every granted
// port of a renewal (a MAP request that suggests the port it asks for); `refuse` refuses maps of
// those internal ports (all when it holds 0); `silent` answers nothing.
struct Script {
    std::atomic<std::int64_t> seconds{0};
    Ipv4Octets udp_address = public_address;  // the external address of UDP grants
    Ipv4Octets tcp_address = public_address;
    std::atomic<bool> silent{false};
    std::atomic<std::uint16_t> shift{0};
    std::atomic<std::int64_t> boot{1000};  // the epoch at the test clock's start
    std::vector<std::uint16_t> refuse;
    std::mutex mutex;

    bool refused(std::uint16_t internal) {
        std::lock_guard lock(mutex);
        for (auto p : refuse)
            if (p == 0 || p == internal) return true;
        return false;
    }
    std::optional<Bytes> answer(const Bytes& req) {
        if (silent) return std::nullopt;
        const auto epoch = static_cast<std::uint32_t>(boot.load() + seconds.load());
        if (req.size() == 60 && req[0] == 2) {
            Bytes b = req;
            b[1] = 0x81;
            b[3] = refused(read_u16_be(req.data() + 40)) && read_u32_be(req.data() + 4) != 0 ? 2 : 0;
            write_u32_be(&b[8], epoch);
            std::fill(b.begin() + 12, b.begin() + 24, 0);
            std::fill(b.begin() + 44, b.begin() + 54, 0);
            b[54] = b[55] = 0xff;
            const Ipv4Octets& external = req[36] == 6 ? tcp_address : udp_address;
            std::copy(external.begin(), external.end(), b.begin() + 56);
            if (read_u32_be(req.data() + 4) != 0) write_u16_be(&b[42], read_u16_be(req.data() + 42) + shift.load());
            return b;
        }
        auto b = natpmp_grant(req, epoch, public_address);
        if (b && req.size() == 12 && read_u32_be(req.data() + 8) != 0 && refused(read_u16_be(req.data() + 4)))
            (*b)[3] = 2;
        return b;
    }
};

// PCP deletes (MAP with lifetime 0) and NAT-PMP deletes seen by the gateway.
std::size_t deletes(const std::vector<Bytes>& requests) {
    std::size_t n = 0;
    for (const auto& r : requests) {
        if (r.size() == 60 && read_u32_be(r.data() + 4) == 0) ++n;
        if (r.size() == 12 && read_u32_be(r.data() + 8) == 0) ++n;
    }
    return n;
}

std::vector<MappingEvent> drain(MappingReceiver& receiver) {
    std::vector<MappingEvent> events;
    while (auto e = receiver.try_receive()) events.push_back(std::move(*e));
    return events;
}

class MappingThreadTest : public ::testing::Test {
protected:
    MappingThreadTest() {
        clock.set_monotonic(start);
        clock.set_wall(WallTime(seconds(1'800'000'000)));
        gateway.set_handler([this](const Bytes& r) { return script.answer(r); });
    }

    MappingThreadConfig config(std::vector<PortMapMethod> methods = {PortMapMethod::Pcp}) {
        MappingThreadConfig c;
        c.mapper.methods = std::move(methods);
        c.mapper.gateway = loopback;
        c.mapper.gateway_port = gateway.port();
        c.mapper.ssdp = SocketAddress::v4(loopback, 9);  // never used: UPnP IGD is not among the methods
        c.mapper.request_timeout = 300ms;
        c.mapper.clock = &clock;
        c.record_path = dir.file("state/node.state.mappings");
        c.relay_ports = 4;
        c.min_relay_ports = 4;
        c.bind = loopback;
        c.listen_port = listen_port;
        return c;
    }
    MappingEnvironment environment() { return {}; }
    std::unique_ptr<MappingWorker> worker(MappingThreadConfig c) {
        return std::make_unique<MappingWorker>(std::move(c), stop, queue.first, environment());
    }
    // The gateway's epoch and the mapper's clock follow the test's seconds; the wall clock reads
    // 1'800'000'000 at the start.
    void advance_to(std::int64_t s) {
        script.seconds = s;
        clock.set_monotonic(start + seconds(s));
        clock.set_wall(WallTime(seconds(1'800'000'000 + s)));
    }

    Instant start = steady_clock::now();
    test::ManualClock clock;  // at `start`, the wall clock at 1'800'000'000 (set in the constructor)
    Script script;
    ScriptedGateway gateway;
    test::TempDir dir;
    std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
    std::pair<MappingSender, MappingReceiver> queue = make_mapping_queue();
};

TEST_F(MappingThreadTest, SetUpMapsListenersAndRelayPortsAndRecordsEachOne) {
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);  // no record yet: no Cleaned
    const auto& mapped = std::get<ev::Mapped>(events[0]);
    EXPECT_EQ(mapped.endpoints.external_ip, public_address);
    EXPECT_EQ(mapped.endpoints.udp_port, listen_port);
    EXPECT_EQ(mapped.endpoints.tcp_port, listen_port);
    ASSERT_EQ(mapped.endpoints.relay_ports.size(), 4u);
    for (auto [local, pub] : mapped.endpoints.relay_ports) {
        EXPECT_EQ(local, pub);
        EXPECT_GE(local, 49152);
    }
    EXPECT_EQ(mapped.status, (PortMapStatus{4, 4, PortMapMethod::Pcp, false}));
    EXPECT_EQ(w->requests(), 6u);
    auto record = read_mapping_record(config().record_path);  // the missing folder was created
    ASSERT_TRUE(record);
    EXPECT_EQ(record->entries.size(), 6u);
}

TEST_F(MappingThreadTest, SetUpFailuresReleaseWhatWasGrantedAndNameTheReason) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> refuse;
        bool silent;
        std::uint64_t relay_ports;
        Ipv4Octets bind;
        MappingReason reason;
        std::size_t deletes;
    };
    const Case cases[] = {
        {"all refused", {0}, false, 4, loopback, MappingReason::Refused, 0},
        {"silent", {}, true, 4, loopback, MappingReason::NoAnswer, 0},
        {"address towards the gateway is not bind", {}, false, 4, {127, 0, 0, 2}, MappingReason::WrongInterface, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(script.mutex);
            script.refuse = c.refuse;
        }
        script.silent = c.silent;
        auto cfg = config();
        cfg.bind = c.bind;
        cfg.relay_ports = c.relay_ports;
        auto w = worker(std::move(cfg));
        EXPECT_FALSE(w->set_up());
        auto events = drain(queue.second);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<ev::Failed>(events[0]).reason, c.reason);
        EXPECT_TRUE(w->record().entries.empty());
    }
}

// Each way the set-up finds the network unfit: what it failed with, what it released.
TEST_F(MappingThreadTest, SetUpFailsOnAnUnfitNetworkAndReleasesWhatItWasGranted) {
    struct Case {
        const char* name;
        std::optional<std::string> route_interface;  // set: the gateway comes from this default route
        Ipv4Octets udp_address;
        Ipv4Octets tcp_address;
        MappingReason reason;
        std::uint64_t requests;
        std::size_t deletes;
    };
    const Case cases[] = {
        {"default route through a VPN", "wg0", public_address, public_address, MappingReason::Vpn, 0, 0},
        {"shared provider address",
         std::nullopt,
         {100, 64, 7, 1},
         {100, 64, 7, 1},
         MappingReason::CarrierGradeNat,
         1,
         1},
        {"private address: a second router",
         std::nullopt,
         {192, 168, 0, 7},
         {192, 168, 0, 7},
         MappingReason::DoubleNat,
         1,
         1},
        {"an address nobody can reach",
         std::nullopt,
         {192, 0, 2, 1},
         {192, 0, 2, 1},
         MappingReason::UnusableAddress,
         1,
         1},
        {"TCP granted on another address than UDP",
         std::nullopt,
         public_address,
         {81, 2, 69, 161},
         MappingReason::UnusableAddress,
         2,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script.udp_address = c.udp_address;
        script.tcp_address = c.tcp_address;
        const std::size_t before = deletes(gateway.requests());
        auto cfg = config();
        auto env = environment();
        if (c.route_interface) {
            cfg.mapper.gateway.reset();
            env.route_lookup = [&c] { return std::optional<DefaultRoute>(DefaultRoute{loopback, c.route_interface}); };
        }
        MappingWorker w(std::move(cfg), stop, queue.first, env);
        EXPECT_FALSE(w.set_up());
        auto events = drain(queue.second);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<ev::Failed>(events[0]).reason, c.reason);
        EXPECT_EQ(w.requests(), c.requests);
        EXPECT_EQ(deletes(gateway.requests()) - before, c.deletes);
        EXPECT_TRUE(w.leases().empty());
        EXPECT_TRUE(read_mapping_record(config().record_path)->entries.empty());
    }
}

TEST_F(MappingThreadTest, LocalTestAcceptsAPrivateAddressAndSkipsTheVpnCheck) {
    script.udp_address = script.tcp_address = {192, 168, 0, 7};
    auto cfg = config();
    cfg.local_test = true;
    cfg.mapper.gateway.reset();
    auto env = environment();
    env.route_lookup = [] { return std::optional<DefaultRoute>(DefaultRoute{loopback, "wg0"}); };
    MappingWorker w(std::move(cfg), stop, queue.first, env);
    ASSERT_TRUE(w.set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::Mapped>(events[0]).endpoints.external_ip, (Ipv4Octets{192, 168, 0, 7}));
}

// A relay port that the gateway maps onto a public port already tracked for the same protocol is
// released at once and counts as a failure; three in a row end the relay mapping.
TEST_F(MappingThreadTest, RelayPortGrantedOnATrackedPublicPortIsReleasedAtOnce) {
    struct Case {
        int clashes;
        bool mapped;
        std::uint64_t requests;
        std::size_t deletes;  // the clashing grants, then the listeners' release when it fails
    };
    const Case cases[] = {{1, true, 7, 1}, {2, true, 8, 2}, {3, false, 5, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clashes);
        auto relay_grants = std::make_shared<std::atomic<int>>(0);
        auto clashing = std::make_shared<std::vector<std::uint16_t>>();
        gateway.set_handler([this, c, relay_grants, clashing](const Bytes& r) -> std::optional<Bytes> {
            auto b = script.answer(r);
            const bool relay_map =
                r.size() == 60 && read_u32_be(r.data() + 4) != 0 && read_u16_be(r.data() + 40) != listen_port;
            if (b && relay_map && (*relay_grants)++ < c.clashes) {
                clashing->push_back(read_u16_be(r.data() + 40));
                write_u16_be(&(*b)[42], listen_port);  // the UDP listener's public port
            }
            return b;
        });
        const auto seen = gateway.requests().size();
        auto w = worker(config());
        EXPECT_EQ(w->set_up(), c.mapped);
        auto events = drain(queue.second);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(w->requests(), c.requests);
        auto requests = gateway.requests();
        requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(seen));
        EXPECT_EQ(deletes(requests), c.deletes);
        // Each clashing grant went back at once, before the next request: a delete of its own port.
        std::vector<std::uint16_t> deleted;
        for (const auto& r : requests)
            if (r.size() == 60 && read_u32_be(r.data() + 4) == 0) deleted.push_back(read_u16_be(r.data() + 40));
        ASSERT_GE(deleted.size(), clashing->size());
        EXPECT_EQ(std::vector<std::uint16_t>(deleted.begin(), deleted.begin() + clashing->size()), *clashing);
        if (c.mapped) {
            const auto& mapped = std::get<ev::Mapped>(events[0]);
            EXPECT_EQ(mapped.status.allocation_ports, 4u);
            for (auto [local, pub] : mapped.endpoints.relay_ports) EXPECT_NE(pub, listen_port);
            EXPECT_EQ(read_mapping_record(config().record_path)->entries.size(), 6u);
            w->finish();
            drain(queue.second);
        } else {
            EXPECT_EQ(std::get<ev::Failed>(events[0]).reason, MappingReason::TooFewPorts);
            EXPECT_TRUE(read_mapping_record(config().record_path)->entries.empty());
        }
    }
}

// Every other relay port refused: the failures never come three in a row, and the set-up stops at
// 40 requests in all, the two listener requests included.
TEST_F(MappingThreadTest, RelayMappingStopsAtFortyRequests) {
    auto relay_requests = std::make_shared<std::atomic<int>>(0);
    gateway.set_handler([this, relay_requests](const Bytes& r) -> std::optional<Bytes> {
        auto b = script.answer(r);
        const bool relay_map =
            r.size() == 60 && read_u32_be(r.data() + 4) != 0 && read_u16_be(r.data() + 40) != listen_port;
        if (b && relay_map && (*relay_requests)++ % 2 == 1) (*b)[3] = 2;  // not authorised
        return b;
    });
    auto cfg = config();
    cfg.relay_ports = 32;
    auto w = worker(std::move(cfg));
    ASSERT_TRUE(w->set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    const auto& mapped = std::get<ev::Mapped>(events[0]);
    EXPECT_EQ(w->requests(), 40u);
    EXPECT_EQ(relay_requests->load(), 38);
    EXPECT_EQ(mapped.status, (PortMapStatus{19, 32, PortMapMethod::Pcp, false}));
    EXPECT_EQ(mapped.endpoints.relay_ports.size(), 19u);
    EXPECT_EQ(read_mapping_record(config().record_path)->entries.size(), 21u);
}

TEST_F(MappingThreadTest, RelayPortsAllRefusedIsTooFewPortsAfterTheListenersAreReleased) {
    // Refuse every relay port: only the listener's internal port is granted.
    gateway.set_handler([this](const Bytes& r) -> std::optional<Bytes> {
        if (r.size() == 60 && read_u32_be(r.data() + 4) != 0 && read_u16_be(r.data() + 40) != listen_port) {
            Bytes b = *script.answer(r);
            b[3] = 2;
            return b;
        }
        return script.answer(r);
    });
    auto w = worker(config());
    EXPECT_FALSE(w->set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ev::Failed>(events[0]).reason, MappingReason::TooFewPorts);
    EXPECT_EQ(deletes(gateway.requests()), 2u);
    EXPECT_TRUE(read_mapping_record(config().record_path)->entries.empty());
    // Three refusals in a row end the relay mapping: 2 listeners + 3 relay requests.
    EXPECT_EQ(w->requests(), 5u);
}

TEST_F(MappingThreadTest, CleanUpReleasesPcpAndNatPmpEntriesAndKeepsAnotherGatewaysPermanentOne) {
    const std::uint64_t now = 1'800'000'000;
    MappingRecord pcp{PortMapMethod::Pcp,
                      PortMapProtocol::Udp,
                      loopback,
                      SocketAddress::v4(loopback, 50001),
                      50001,
                      now + 100,
                      PcpNonce{1, 2, 3},
                      {},
                      {},
                      {}};
    MappingRecord natpmp{PortMapMethod::NatPmp,
                         PortMapProtocol::Tcp,
                         loopback,
                         SocketAddress::v4(loopback, 50002),
                         50002,
                         now + 100,
                         {},
                         {},
                         {},
                         {}};
    MappingRecord expired = pcp;
    expired.internal.port = expired.external_port = 50003;
    expired.expiry = now - 1;
    MappingRecord other_permanent{PortMapMethod::Upnp,
                                  PortMapProtocol::Udp,
                                  {10, 0, 0, 1},
                                  SocketAddress::v4({10, 0, 0, 2}, 50004),
                                  50004,
                                  std::nullopt,
                                  {},
                                  WanService::WanIpConnection1,
                                  std::string("http://10.0.0.1:5000/ctl"),
                                  std::string("vemo relay")};
    MappingRecord other_timed = natpmp;
    other_timed.gateway = {10, 0, 0, 1};
    MappingRecordFile file{config().record_path, {}};
    ASSERT_TRUE(write_mapping_record(file, {pcp, natpmp, expired, other_permanent, other_timed}));

    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 2u);
    const auto& cleaned = std::get<ev::Cleaned>(events[0]);
    EXPECT_EQ(cleaned.removed, 2u);
    EXPECT_EQ(cleaned.remaining, 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Mapped>(events[1]));
    EXPECT_EQ(deletes(gateway.requests()), 2u);  // one PCP, one NAT-PMP
    // The kept entry stays in the record beside the new leases.
    auto record = read_mapping_record(config().record_path);
    ASSERT_EQ(record->entries.size(), 7u);
    EXPECT_EQ(record->entries[0], other_permanent);
}

TEST_F(MappingThreadTest, CleanUpSendsNoNatPmpDeleteForAnEntryOfAnotherLocalAddress) {
    // NAT-PMP deletes by internal port for whoever sends it: from this address it would remove
    // another program's mapping, not the one recorded for the old address.
    MappingRecord moved{PortMapMethod::NatPmp,
                        PortMapProtocol::Udp,
                        loopback,
                        SocketAddress::v4({192, 168, 1, 77}, 50002),
                        50002,
                        1'800'000'000 + 100,
                        {},
                        {},
                        {},
                        {}};
    MappingRecordFile file{config().record_path, {}};
    ASSERT_TRUE(write_mapping_record(file, {moved}));

    auto w = worker(config({PortMapMethod::NatPmp}));
    ASSERT_TRUE(w->set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 2u);
    const auto& cleaned = std::get<ev::Cleaned>(events[0]);
    EXPECT_EQ(cleaned.removed, 0u);
    EXPECT_EQ(cleaned.remaining, 0u);  // it runs out by itself
    EXPECT_EQ(deletes(gateway.requests()), 0u);
}

TEST_F(MappingThreadTest, UnusableRecordIsMovedAsideAndTheStartGoesOn) {
    std::filesystem::create_directories(dir.file("state"));
    std::ofstream(config().record_path) << "not a record\n";
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Mapped>(events[0]));
    EXPECT_TRUE(std::filesystem::exists(config().record_path + ".rejected"));
}

TEST_F(MappingThreadTest, PcpLeasesAreRenewedAMinuteAfterTheirGrantWithoutEvents) {
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    const auto before = gateway.requests().size();
    advance_to(59);
    ASSERT_TRUE(w->upkeep_cycle());
    EXPECT_EQ(gateway.requests().size(), before);
    advance_to(60);
    ASSERT_TRUE(w->upkeep_cycle());
    EXPECT_EQ(gateway.requests().size(), before + 6);
    EXPECT_TRUE(drain(queue.second).empty());
    for (const auto& t : w->leases()) EXPECT_EQ(t.refreshed_at, start + 60s);
}

TEST_F(MappingThreadTest, RefusedRenewalsWaitForTheirRetryInsteadOfGoingOutEveryCycle) {
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    {
        std::lock_guard lock(script.mutex);
        script.refuse = {0};
    }
    const auto before = gateway.requests().size();
    advance_to(60);
    ASSERT_TRUE(w->upkeep_cycle());
    EXPECT_EQ(gateway.requests().size(), before + 6);  // each lease once, refused at once
    // The next cycles, half a second apart, leave the gateway alone until the retry is due.
    for (std::int64_t s : {61, 75, 89}) {
        advance_to(s);
        ASSERT_TRUE(w->upkeep_cycle());
        EXPECT_EQ(gateway.requests().size(), before + 6) << "at " << s << " s";
    }
    advance_to(90);
    ASSERT_TRUE(w->upkeep_cycle());
    EXPECT_EQ(gateway.requests().size(), before + 12);
    for (const auto& t : w->leases()) EXPECT_EQ(t.retry_at, start + 120s);
}

TEST_F(MappingThreadTest, RenewalThatMovesThePortReportsChangedWithTheNewPorts) {
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    script.shift = 1;
    advance_to(60);
    ASSERT_TRUE(w->upkeep_cycle());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    const auto& changed = std::get<ev::Changed>(events[0]);
    EXPECT_EQ(changed.reason, "port");
    EXPECT_EQ(changed.endpoints.udp_port, listen_port + 1);
    for (auto [local, pub] : changed.endpoints.relay_ports) EXPECT_EQ(pub, local + 1);
    // The record follows: one entry per lease, with the new external ports.
    auto record = read_mapping_record(config().record_path);
    ASSERT_EQ(record->entries.size(), 6u);
    EXPECT_EQ(record->entries.back().external_port, w->leases().back().lease.external.port);
}

TEST_F(MappingThreadTest, SilentGatewayCostsOneRequestPerCycleAndAnExpiredListenerIsLost) {
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    script.silent = true;
    auto before = gateway.requests().size();
    advance_to(60);
    ASSERT_TRUE(w->upkeep_cycle());
    // Only the first lease's exchange (with its retransmissions) reached the gateway.
    auto seen = gateway.requests();
    ASSERT_GT(seen.size(), before);
    for (auto i = before; i < seen.size(); ++i) EXPECT_EQ(read_u16_be(seen[i].data() + 40), listen_port);
    for (const auto& t : w->leases()) EXPECT_EQ(t.retry_at, start + 90s);
    EXPECT_TRUE(drain(queue.second).empty());

    advance_to(7200);
    EXPECT_FALSE(w->upkeep_cycle());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::Lost>(events[0]).reason, MappingReason::Expired);
    const auto& released = std::get<ev::Released>(events[1]);
    EXPECT_EQ(released.removed, 0u);
    EXPECT_EQ(released.remaining, 6u);  // kept for the next start
}

TEST_F(MappingThreadTest, RelayPortsThatCannotBeKeptAreDroppedAndTheLastOneLosesTheMapping) {
    auto w = worker(config());
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    const auto relay = w->leases();
    {
        std::lock_guard lock(script.mutex);
        script.refuse = {relay[2].lease.internal.port, relay[3].lease.internal.port};
    }
    advance_to(60);
    ASSERT_TRUE(w->upkeep_cycle());  // refused renewals wait for their retry
    EXPECT_TRUE(drain(queue.second).empty());
    advance_to(7200);  // their leases ran out: asked afresh, refused, dropped
    ASSERT_TRUE(w->upkeep_cycle());
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    const auto& changed = std::get<ev::Changed>(events[0]);
    EXPECT_EQ(changed.reason, "ports");
    EXPECT_EQ(changed.status.allocation_ports, 2u);
    EXPECT_EQ(read_mapping_record(config().record_path)->entries.size(), 4u);

    {
        std::lock_guard lock(script.mutex);
        script.refuse = {0};
    }
    advance_to(7200 + 7200);
    EXPECT_FALSE(w->upkeep_cycle());
    events = drain(queue.second);
    ASSERT_GE(events.size(), 2u);
    // The listeners' leases run out too: the first loss found names the cycle's reason.
    EXPECT_TRUE(std::holds_alternative<ev::Lost>(events[0]));
    EXPECT_TRUE(std::holds_alternative<ev::Released>(events.back()));
}

TEST_F(MappingThreadTest, StopReleasesEveryLeaseAndEmptiesTheRecord) {
    auto w = worker(config({PortMapMethod::NatPmp}));
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    w->finish();
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    const auto& released = std::get<ev::Released>(events[0]);
    EXPECT_EQ(released.removed, 6u);
    EXPECT_EQ(released.remaining, 0u);
    EXPECT_EQ(deletes(gateway.requests()), 6u);
    EXPECT_TRUE(read_mapping_record(config().record_path)->entries.empty());
}

// The stop's release has 2 s on the monotonic clock, whatever the mapper's clock says: here that
// clock stands still, and a gateway that takes 0.4 s over every delete gets five of them at most.
TEST_F(MappingThreadTest, ReleaseAtStopKeepsToTwoSecondsOfRealTime) {
    auto cfg = config();
    cfg.mapper.request_timeout = 1s;
    auto w = worker(std::move(cfg));
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    auto last = std::make_shared<Bytes>();
    gateway.set_handler([this, last](const Bytes& r) {
        // Each delete waits; a resend of the same request is answered at once.
        if (r.size() == 60 && read_u32_be(r.data() + 4) == 0 && r != *last) std::this_thread::sleep_for(400ms);
        *last = r;
        return script.answer(r);
    });
    const auto started = steady_clock::now();
    w->finish();
    const auto took = steady_clock::now() - started;
    auto events = drain(queue.second);
    ASSERT_EQ(events.size(), 1u);
    const auto& released = std::get<ev::Released>(events[0]);
    EXPECT_GE(released.removed, 1u);
    EXPECT_LT(released.removed, 6u);
    EXPECT_EQ(released.removed + released.remaining, 6u);
    EXPECT_EQ(read_mapping_record(config().record_path)->entries.size(), released.remaining);
    // The budget, plus the exchange under way when it ran out, plus slack for a loaded machine.
    EXPECT_LT(took, 2s + 1s + 2s);
}

TEST_F(MappingThreadTest, NatPmpEpochGoingBackRenewsEveryLeaseInTheSameCycle) {
    auto w = worker(config({PortMapMethod::NatPmp}));
    ASSERT_TRUE(w->set_up());
    drain(queue.second);
    const std::uint16_t late = w->leases()[3].lease.internal.port;
    {
        std::lock_guard lock(script.mutex);
        script.refuse = {late};
    }
    advance_to(60);
    ASSERT_TRUE(w->upkeep_cycle());  // five renewed, one retried at 90 s
    {
        std::lock_guard lock(script.mutex);
        script.refuse.clear();
    }
    script.boot = 0;  // the gateway restarted: its epoch went back
    const auto before = gateway.requests().size();
    advance_to(90);
    ASSERT_TRUE(w->upkeep_cycle());
    // The retried lease's renewal saw the restart; every other lease followed in the same cycle
    // (each NAT-PMP renewal asks for the address, then maps).
    EXPECT_EQ(gateway.requests().size(), before + 12);
    for (const auto& t : w->leases()) EXPECT_EQ(t.refreshed_at, start + 90s);
    EXPECT_TRUE(drain(queue.second).empty());
}

TEST_F(MappingThreadTest, ThreadMapsThenReleasesAtStopAndClosesItsQueue) {
    auto [sender, receiver] = make_mapping_queue();
    auto cfg = config();
    cfg.mapper.clock = &real_clock();
    auto thread = spawn_portmap_thread(std::move(cfg), std::move(sender));
    ASSERT_TRUE(thread);
    auto first = receiver.receive_for(10s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<ev::Mapped>(*first));
    thread->request_stop();  // never blocks; the drain below waits for the release
    auto last = receiver.receive_for(10s);
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<ev::Released>(*last).removed, 6u);
    EXPECT_FALSE(receiver.receive_for(5s));
    EXPECT_TRUE(receiver.finished());
    stop_portmap_thread(*thread);
}

TEST(MappingReason, MapperErrorsBecomeReasonsByOneRule) {
    struct Case {
        PortMapError error;
        MappingReason reason;
    };
    const Case cases[] = {
        {PortMapError::refused(PortMapMethod::Pcp, 2, "x"), MappingReason::Refused},
        {PortMapError::permanent_only(), MappingReason::Refused},
        {PortMapError::not_this_relays(), MappingReason::Refused},
        {PortMapError::no_answer(), MappingReason::NoAnswer},
        {PortMapError::no_wan_service(), MappingReason::NoAnswer},
        {PortMapError::none_granted(
             {{PortMapMethod::Pcp, PortMapError::no_answer()}, {PortMapMethod::Upnp, PortMapError::permanent_only()}}),
         MappingReason::Refused},
        {PortMapError::none_granted({{PortMapMethod::Pcp, PortMapError::no_answer()}}), MappingReason::NoAnswer},
        {PortMapError::no_gateway(), MappingReason::NoGateway},
        {PortMapError::local_io(IoErrorKind::Other), MappingReason::Failed},
    };
    for (const auto& c : cases) EXPECT_EQ(mapping_reason_for(c.error), c.reason) << c.error.text();
    EXPECT_EQ(mapping_reason_word(MappingReason::NoGateway), "no-gateway");
    EXPECT_EQ(mapping_reason_word(MappingReason::CarrierGradeNat), "carrier-grade-nat");
    EXPECT_EQ(mapping_reason_word(MappingReason::Cancelled), "cancelled");
}

}  // namespace
}  // namespace vemo::portmap
