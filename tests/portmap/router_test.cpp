// The mapper against a real router: miniupnpd with NAT-PMP and PCP in a router namespace, the
// mapper in a client namespace behind it, and a sender in an "internet" namespace on the WAN
// side. All traffic stays inside the namespaces this test makes.
#include <gtest/gtest.h>

#include <map>

#include "probe_output.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {
namespace {

struct RouterCase {
    const char* method;    // probe word
    const char* protocol;  // probe word
    const char* display;   // method display name in the lease line
    std::uint16_t port;
};

class RouterTest : public ::testing::TestWithParam<RouterCase> {};

TEST_P(RouterTest, MapsReachesAndReleases) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    const RouterCase& c = GetParam();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = false});

    const std::string out = rig.dir().file("probe.out");
    const std::string port = std::to_string(c.port);
    auto probe = rig.start_in(rig.client(), {program_path("portmap_probe"), "map", c.method, c.protocol, port, "3600"},
                              out, rig.dir().file("probe.err"));

    std::string lease_line = wait_for_line(out, {"lease ", "failed "}, std::chrono::seconds(10));
    ASSERT_EQ(lease_line.rfind("lease ", 0), 0u) << lease_line << "\n" << rig.miniupnpd_log();
    auto lease = fields_of(lease_line);
    EXPECT_EQ(lease["method"], c.display);
    EXPECT_EQ(lease["external"], std::string(NetnsRig::router_wan_ip) + ":" + port);
    EXPECT_EQ(lease["internal"], std::string(NetnsRig::client_ip) + ":" + port);
    EXPECT_EQ(lease["lifetime"], "3600");
    EXPECT_EQ(lease["gateway"], NetnsRig::router_lan_ip);
    EXPECT_EQ(lease["interface"], "lan0");  // the client's default route, read from its own table
    EXPECT_EQ(lease["mapper-external"], NetnsRig::router_wan_ip);

    // The router forwards the public port to the client.
    const std::string forward = "dnat ip to " + std::string(NetnsRig::client_ip) + ":" + port;
    EXPECT_NE(rig.router_ruleset().find(forward), std::string::npos) << rig.router_ruleset();

    auto sent = rig.run_in(rig.internet(), {program_path("portmap_probe"), "send", c.protocol, NetnsRig::router_wan_ip,
                                            port, "from-the-internet"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(wait_for_line(out, {"received "}, std::chrono::seconds(20)), "received from-the-internet");

    EXPECT_EQ(wait_for_line(out, {"released", "release-failed"}, std::chrono::seconds(10)), "released");
    EXPECT_EQ(probe->wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(rig.router_ruleset().find(forward), std::string::npos) << rig.router_ruleset();
}

INSTANTIATE_TEST_SUITE_P(Methods, RouterTest,
                         ::testing::Values(RouterCase{"pcp", "udp", "PCP", 40001},
                                           RouterCase{"pcp", "tcp", "PCP", 40002},
                                           RouterCase{"natpmp", "udp", "NAT-PMP", 40003},
                                           RouterCase{"natpmp", "tcp", "NAT-PMP", 40004}),
                         [](const auto& info) { return std::string(info.param.method) + "_" + info.param.protocol; });

// A router without the daemon answers with ICMP port unreachable, which ends the exchange at
// once instead of at its 2-s deadline.
TEST(RouterWithoutDaemon, IcmpRefusalEndsEachMethodEarly) {
    VEMO_SKIP_WITHOUT_NETNS();
    NetnsRig rig;
    const std::pair<const char*, const char*> cases[] = {
        {"pcp", "failed no protocol granted a mapping; PCP: no answer"},
        {"natpmp", "failed no protocol granted a mapping; NAT-PMP: no answer"},
    };
    for (auto [method, expected] : cases) {
        // Timed inside the probe: starting it in the namespace can take seconds on a busy machine.
        auto r = rig.run_in(rig.client(), {program_path("portmap_probe"), "map", method, "udp", "40005", "3600"});
        const auto at = r.err.find("request-ms ");
        ASSERT_NE(at, std::string::npos) << method << r.err;
        EXPECT_LT(std::stol(r.err.substr(at + 11)), 1900) << method;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string(expected) + "\n");
    }
}

}  // namespace
}  // namespace vemo::test
