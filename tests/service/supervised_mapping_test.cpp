// Supervised mode with --map-ports on a real router daemon: the node runs in the client namespace
// of the rig, behind miniupnpd in the router namespace. Its "portmap" lines, the "ready" line with
// the mapped address, the router's forwards and the mapping record are checked through a start,
// a stop, a crash, a router that comes back with another address or port, and refusing routers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "portmap/igd.hpp"
#include "portmap/mapper.hpp"
#include "portmap/record.hpp"
#include "relay_harness.hpp"
#include "supervised_harness.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "turn_test_client.hpp"

namespace vemo::test {
namespace {

using namespace std::chrono_literals;

const std::string secret = "supervised-mapping-test-secret-0123456789";
constexpr std::uint16_t listen_port = 40100;

// Moves the calling thread into a namespace of the rig for its scope: what it forks there
// (the node) lives in that namespace.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        self_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (self_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            if (target >= 0) ::close(target);
            throw std::runtime_error("cannot enter namespace " + name);
        }
        ::close(target);
    }
    ~InNamespace() {
        ::setns(self_, CLONE_NEWNET);
        ::close(self_);
    }

private:
    int self_ = -1;
};

struct MappedNode {
    MappedNode(NetnsRig& rig, const TempDir& dir, const std::string& err_name, std::vector<std::string> extra = {}) {
        InNamespace in(rig.client());
        std::vector<std::string> options{"--exit-on-stdin-close",
                                         "--pairing-key",
                                         app_public_hex(),
                                         "--state-file",
                                         dir.file("state.json"),
                                         "--control-relay",
                                         "ws://127.0.0.1:9/",
                                         "--bind",
                                         NetnsRig::client_ip,
                                         "--listen-port",
                                         std::to_string(listen_port),
                                         "--map-ports",
                                         "--max-allocations",
                                         "4"};
        options.insert(options.end(), extra.begin(), extra.end());
        node.emplace(options, std::vector<std::string>{"VEMO_TURN_SECRET=" + secret, "VEMO_LOCAL_TEST=true"},
                     dir.file(err_name));
    }
    std::optional<SupervisedNode> node;
};

// Runs body on a thread of its own inside the namespace.
void run_in_namespace(const std::string& name, const std::function<void()>& body) {
    std::thread thread([&] {
        InNamespace in(name);
        body();
    });
    thread.join();
}

std::size_t recorded(const TempDir& dir) {
    auto record = portmap::read_mapping_record(dir.file("state.json.mappings"));
    return record ? record->entries.size() : 9999;
}

// A TURN client on the internet side allocates through the router's address and public UDP
// listener port; an echo peer there gets the client's datagram and answers to the relayed
// address, which must be the router's address and one of the announced public relay ports.
void relays_through(NetnsRig& rig, const std::string& router_address, std::uint16_t udp_port,
                    const json& relay_port_map) {
    run_in_namespace(rig.internet(), [&] {
        using namespace relay;
        using namespace relay::test;
        const auto listener = *SocketAddress::parse(router_address + ":" + std::to_string(udp_port));
        RemoteServer server{listener, listener, {}, {}, {}, 0};
        TurnTestClient client(server, TurnTestClient::Transport::Udp, NetnsRig::internet_ip);
        client.set_credentials(rest_credential_from_now(secret, 1h));
        UdpPeer echo(NetnsRig::internet_ip);
        auto allocation = client.allocate();
        ASSERT_TRUE(allocation);
        ASSERT_EQ(allocation->error_code(), 0) << allocation->reason();
        const auto relayed = allocation->address(0x0016);  // XOR-RELAYED-ADDRESS
        ASSERT_TRUE(relayed);
        EXPECT_EQ(relayed->ip, *IpAddress::parse(router_address));
        bool announced = false;
        for (const auto& pair : relay_port_map) announced = announced || pair[1] == relayed->port;
        EXPECT_TRUE(announced) << relayed->port;
        auto bound = client.channel_bind(0x4001, echo.address());
        ASSERT_TRUE(bound);
        ASSERT_EQ(bound->error_code(), 0);
        const Bytes media(160, 0x5a);
        client.send_channel_data(0x4001, media, false);
        auto arrived = echo.receive();
        ASSERT_TRUE(arrived);
        EXPECT_EQ(arrived->second, media);
        echo.send_to(*relayed, media);
        auto back = client.receive();
        ASSERT_TRUE(back);
        EXPECT_EQ(Bytes(back->begin() + 4, back->end()), media);
    });
}

// SIGTERM: the node releases its six mappings, says so, ends with status 0 and leaves nothing
// forwarded or recorded.
void stop_releases_everything(NetnsRig& rig, SupervisedNode& node, const TempDir& dir) {
    node.signal(SIGTERM);
    auto released = node.next_event("portmap", 10s);
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, json::parse(R"({"event":"portmap","removed":6,"remaining":0,"state":"released","v":1})"));
    EXPECT_EQ(node.wait(10s), 0);
    EXPECT_EQ(rig.forwards_to_client(), 0u) << rig.router_ruleset();
    EXPECT_EQ(recorded(dir), 0u);
}

TEST(SupervisedMapping, MappedThenReadyWithTheRoutersAddressAndNothingLeftAfterTheStop) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = false});
    TempDir dir;
    MappedNode run(rig, dir, "node.err");
    auto& node = *run.node;

    auto mapped = node.next_line(20s);
    ASSERT_TRUE(mapped) << read_text_file(dir.file("node.err")) << rig.miniupnpd_log();
    EXPECT_EQ(*mapped, json::parse(R"({"allocationPorts":4,"event":"portmap","method":"pcp","permanent":false,)"
                                   R"("requested":4,"state":"mapped","v":1})"));
    auto ready = node.next_line(10s);
    ASSERT_TRUE(ready) << read_text_file(dir.file("node.err"));
    EXPECT_EQ((*ready)["event"], "ready");
    const std::string port = std::to_string(listen_port);
    EXPECT_EQ((*ready)["urls"],
              json::array({"turn:192.0.3.1:" + port + "?transport=udp", "turn:192.0.3.1:" + port + "?transport=tcp"}));
    ASSERT_EQ((*ready)["relayPortMap"].size(), 4u);
    EXPECT_EQ(rig.forwards_to_client(), 6u) << rig.router_ruleset();
    EXPECT_EQ(recorded(dir), 6u);

    relays_through(rig, NetnsRig::router_wan_ip, listen_port, (*ready)["relayPortMap"]);

    stop_releases_everything(rig, node, dir);
}

// Another host on the LAN takes the node's UDP listener port on the router (UPnP IGD).
void neighbour_takes_the_listener_port(NetnsRig& rig) {
    run_in_namespace(rig.client(), [&] {
        portmap::MapperConfig config;
        config.methods = {portmap::PortMapMethod::Upnp};
        config.gateway = Ipv4Octets{192, 168, 77, 1};
        auto mapper = portmap::Mapper::create(config);
        ASSERT_TRUE(mapper);
        auto service = portmap::discover_igd(*mapper);
        ASSERT_TRUE(service) << rig.miniupnpd_log();
        auto taken = portmap::add_port_mapping(
            *service, {portmap::PortMapProtocol::Udp, listen_port, {192, 168, 77, 3}, listen_port, "neighbour", 0});
        ASSERT_TRUE(taken) << taken.error().text();
    });
}

TEST(SupervisedMapping, ChangedMappingMovesTheRelayAndClientsRelayThroughTheNewAddressOrPort) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    struct Change {
        const char* what;
        std::optional<std::string> wan_address;  // the router restarts on this address
        bool neighbour = false;                  // another host takes the UDP listener port first
        const char* reason;
    };
    const Change changes[] = {
        {"the router's new WAN address", "192.0.3.3", false, "address"},
        {"the UDP listener port taken by a neighbour", std::nullopt, true, "port"},
    };
    // Short PCP leases bring the renewal that meets the restarted router within seconds; UPnP
    // IGD, open to mappings for any LAN host, serves the neighbour.
    const MiniupnpdOptions router{
        .natpmp_pcp = true, .upnp = true, .secure_mode = false, .extra_config = {"min_lifetime=1", "max_lifetime=12"}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        NetnsRig rig;
        rig.start_miniupnpd(router);
        TempDir dir;
        MappedNode run(rig, dir, "node.err");
        auto& node = *run.node;
        auto ready = node.next_event("ready", 20s);
        ASSERT_TRUE(ready) << read_text_file(dir.file("node.err")) << rig.miniupnpd_log();
        const std::string port = std::to_string(listen_port);
        EXPECT_EQ((*ready)["urls"][0], "turn:192.0.3.1:" + port + "?transport=udp");

        // The router restarts with an empty table just after the node renewed its six leases, so
        // that no renewal meets it while it is down.
        const std::size_t answered = rig.miniupnpd_pcp_requests();
        for (int i = 0; i < 200 && rig.miniupnpd_pcp_requests() < answered + 6; ++i) std::this_thread::sleep_for(100ms);
        ASSERT_GE(rig.miniupnpd_pcp_requests(), answered + 6) << rig.miniupnpd_log();
        rig.stop_miniupnpd();
        std::filesystem::remove(rig.dir().file("miniupnpd.leases"));
        if (change.wan_address) rig.set_router_wan_address(*change.wan_address);
        rig.start_miniupnpd(router);
        if (change.neighbour) neighbour_takes_the_listener_port(rig);

        auto changed = node.next_event("portmap", 30s);
        ASSERT_TRUE(changed) << read_text_file(dir.file("node.err")) << rig.miniupnpd_log();
        EXPECT_EQ(*changed, json::parse(R"({"allocationPorts":4,"event":"portmap","method":"pcp","permanent":false,)"
                                        R"("reason":")" +
                                        std::string(change.reason) + R"(","requested":4,"state":"changed","v":1})"));
        auto urls = node.next_line(10s);
        while (urls && (*urls)["event"] == "status") urls = node.next_line(10s);
        ASSERT_TRUE(urls) << read_text_file(dir.file("node.err"));
        ASSERT_EQ((*urls)["event"], "urls");
        const std::string address = change.wan_address.value_or(NetnsRig::router_wan_ip);
        const std::string udp_url = (*urls)["urls"][0];
        const std::string udp_port = udp_url.substr(udp_url.rfind(':') + 1, udp_url.find('?') - udp_url.rfind(':') - 1);
        EXPECT_EQ(udp_port != port, change.neighbour) << udp_url;
        EXPECT_EQ((*urls)["urls"], json::array({"turn:" + address + ":" + udp_port + "?transport=udp",
                                                "turn:" + address + ":" + port + "?transport=tcp"}));
        ASSERT_EQ((*urls)["relayPortMap"].size(), 4u);
        EXPECT_EQ(rig.forwards_to_client(), 6u) << rig.router_ruleset();
        EXPECT_EQ(recorded(dir), 6u);  // the renewed leases replaced their entries

        relays_through(rig, address, static_cast<std::uint16_t>(std::stoi(udp_port)), (*urls)["relayPortMap"]);

        stop_releases_everything(rig, node, dir);
        std::vector<std::string> states;
        for (const auto& text : node.lines()) {
            const json line = json::parse(text);
            if (line["event"] == "portmap") states.push_back(line["state"]);
        }
        EXPECT_EQ(states, (std::vector<std::string>{"mapped", "changed", "released"}));
    }
}

TEST(SupervisedMapping, AfterSigkillTheNextStartReleasesWhatTheRecordHolds) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = false});
    TempDir dir;
    {
        MappedNode first(rig, dir, "first.err");
        ASSERT_TRUE(first.node->next_event("ready", 20s)) << read_text_file(dir.file("first.err"));
        first.node->signal(SIGKILL);
        first.node->wait(5s);
    }
    EXPECT_EQ(rig.forwards_to_client(), 6u);
    EXPECT_EQ(recorded(dir), 6u);

    MappedNode second(rig, dir, "second.err");
    auto cleaned = second.node->next_line(20s);
    ASSERT_TRUE(cleaned) << read_text_file(dir.file("second.err"));
    EXPECT_EQ(*cleaned, json::parse(R"({"event":"portmap","removed":6,"remaining":0,"state":"cleaned","v":1})"));
    ASSERT_TRUE(second.node->next_event("ready", 20s));
    EXPECT_EQ(recorded(dir), 6u);  // the new run's own mappings only
    second.node->signal(SIGTERM);
    EXPECT_EQ(second.node->wait(10s), 0);
    EXPECT_EQ(rig.forwards_to_client(), 0u) << rig.router_ruleset();
}

TEST(SupervisedMapping, RouterThatRefusesEverythingEndsWithStatusThreeAndItsStopText) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    struct Case {
        const char* router;
        MiniupnpdOptions options;
        std::optional<std::string> wan_address;
    };
    // miniupnpd walks every external port before it answers a PCP request that its rules deny
    // (over a minute, answering nothing else meanwhile), so deny rules are tried on UPnP IGD
    // alone. A router whose own WAN address is private refuses PCP and NAT-PMP at once.
    const Case cases[] = {
        {"UPnP IGD with deny rules",
         {.natpmp_pcp = false, .upnp = true, .extra_config = {"deny 0-65535 0.0.0.0/0 0-65535"}},
         std::nullopt},
        {"PCP and NAT-PMP behind a private WAN address", {.natpmp_pcp = true, .upnp = false}, "10.64.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.router);
        NetnsRig rig;
        if (c.wan_address) rig.set_router_wan_address(*c.wan_address);
        rig.start_miniupnpd(c.options);
        TempDir dir;
        MappedNode run(rig, dir, "node.err");
        auto failed = run.node->next_line(30s);
        ASSERT_TRUE(failed) << read_text_file(dir.file("node.err"));
        EXPECT_EQ(*failed, json::parse(R"({"event":"portmap","reason":"refused","state":"failed","v":1})"));
        EXPECT_EQ(run.node->wait(10s), 3);
        EXPECT_NE(read_text_file(dir.file("node.err")).find("automatic port opening did not succeed"),
                  std::string::npos);
        EXPECT_TRUE(run.node->output_ended(2s));
        EXPECT_EQ(rig.forwards_to_client(), 0u);
        EXPECT_EQ(recorded(dir), 0u);
    }
}

TEST(SupervisedMapping, SigtermWhileWaitingForTheFirstMappingEndsWithStatusZeroAndNoReady) {
    VEMO_SKIP_WITHOUT_NETNS();
    NetnsRig rig;
    TempDir dir;
    // A gateway address on the LAN that nobody holds: every exchange waits out its time-out.
    MappedNode run(rig, dir, "node.err", {"--gateway", "192.168.77.50"});
    // The stop signal is taken just before the wait for the first mapping begins.
    ASSERT_TRUE(test::wait_for_signal_handler(run.node->pid(), SIGTERM, 20s));
    std::this_thread::sleep_for(200ms);
    run.node->signal(SIGTERM);
    EXPECT_EQ(run.node->wait(20s), 0) << read_text_file(dir.file("node.err"));
    EXPECT_TRUE(run.node->output_ended(1s));
    for (const auto& text : run.node->lines()) {
        const json line = json::parse(text);
        EXPECT_EQ(line["event"], "portmap") << text;  // never "ready"
    }
    EXPECT_EQ(recorded(dir), 0u);
}

// Makes the router drop every PCP and NAT-PMP datagram, as a router that hangs does: each exchange
// then waits out its time-out instead of meeting a refusal.
void silence_router(NetnsRig& rig) {
    write_text_file(rig.dir().file("silence.nft"), R"(table inet vemo_silence {
    chain input {
        type filter hook input priority -200; policy accept;
        udp dport 5351 drop
    }
}
)");
    auto loaded = rig.run_in(rig.router(), {"/usr/sbin/nft", "-f", rig.dir().file("silence.nft")});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
}

// A supervisor that closes standard input and then sends SIGTERM as a fallback, or a double
// Ctrl-C: the second signal comes while the stop waits for a router that does not answer. It
// changes nothing: the stop runs to its end, reports what it released and ends with status 0.
TEST(SupervisedMapping, ASecondSignalWhileTheStopWaitsForTheRouterChangesNothing) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    struct Case {
        const char* what;
        bool mapped;  // false: the gateway is an address nobody holds, so the first mapping never comes
        std::function<void(SupervisedNode&)> first_stop;
        int second_signal;
    };
    const Case cases[] = {
        {"SIGTERM twice while waiting for the first mapping", false, [](SupervisedNode& node) { node.signal(SIGTERM); },
         SIGTERM},
        {"SIGTERM, then SIGINT while the release waits", true, [](SupervisedNode& node) { node.signal(SIGTERM); },
         SIGINT},
        {"standard input closed, then SIGTERM while the release waits", true,
         [](SupervisedNode& node) { node.close_stdin(); }, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NetnsRig rig;
        TempDir dir;
        std::vector<std::string> extra;
        if (c.mapped)
            rig.start_miniupnpd({.natpmp_pcp = true, .upnp = false});
        else
            extra = {"--gateway", "192.168.77.50"};
        MappedNode run(rig, dir, "node.err", extra);
        auto& node = *run.node;
        if (c.mapped) {
            ASSERT_TRUE(node.next_event("ready", 20s)) << read_text_file(dir.file("node.err")) << rig.miniupnpd_log();
            silence_router(rig);
        }
        ASSERT_TRUE(wait_for_signal_handler(node.pid(), SIGTERM, 20s));
        std::this_thread::sleep_for(200ms);

        c.first_stop(node);
        // The stop has begun and waits for the router (a release or a set-up exchange of 2 s at
        // least); both signals are still the node's own.
        std::this_thread::sleep_for(500ms);
        ASSERT_FALSE(node.wait(0ms)) << "the stop ended before the second signal";
        EXPECT_TRUE(wait_for_signal_handler(node.pid(), SIGINT, 0ms));
        EXPECT_TRUE(wait_for_signal_handler(node.pid(), SIGTERM, 0ms));
        node.signal(c.second_signal);

        EXPECT_EQ(node.wait(20s), 0) << read_text_file(dir.file("node.err"));
        EXPECT_EQ(read_text_file(dir.file("node.err")), "");
        EXPECT_TRUE(node.output_ended(2s));
        if (c.mapped) {
            // Nothing could be released from a silent router: every mapping stays recorded for
            // the next start.
            ASSERT_FALSE(node.lines().empty());
            EXPECT_EQ(json::parse(node.lines().back()),
                      json::parse(R"({"event":"portmap","removed":0,"remaining":6,"state":"released","v":1})"));
            EXPECT_EQ(recorded(dir), 6u);
        } else {
            EXPECT_EQ(recorded(dir), 0u);
        }
    }
}

}  // namespace
}  // namespace vemo::test
