// `vemo-node portmap check` inside a client namespace behind miniupnpd in a router namespace:
// the report and status with every method on, with UPnP IGD alone, with the router's daemon
// stopped, and a usage error. After each run the router holds no forward to the client. All
// traffic stays inside the namespaces this test makes.
#include <gtest/gtest.h>

#include <string>

#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {
namespace {

const std::string client = NetnsRig::client_ip;

ProcessResult run_check(const NetnsRig& rig, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program_path("vemo-node"), "portmap"};
    argv.insert(argv.end(), args.begin(), args.end());
    return rig.run_in(rig.client(), argv, std::chrono::milliseconds(60000));
}

// The router's forwards to the client: none may be left after a check.
void expect_nothing_mapped(NetnsRig& rig) {
    const std::string rules = rig.router_ruleset();
    EXPECT_EQ(rules.find("dnat ip to " + client), std::string::npos) << rules;
}

const std::string works_verdict =
    "Automatic port opening works here. Reachability from outside is not tested by this check.\n";

TEST(CheckOnRouter, AllMethodsOn) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = true});
    auto run = run_check(rig, {"check", "--port", "+50123"});
    std::cout << "---- report, all methods on (status " << run.status << ")\n" << run.out;
    EXPECT_EQ(run.status, 0) << run.err << rig.miniupnpd_log();
    EXPECT_EQ(run.out,
              "Gateway: 192.168.77.1 (via lan0)\n"
              "This computer: 192.168.77.2\n"
              "Test port: 50123\n"
              "PCP: granted\n"
              "External address: 192.0.3.1 (public address)\n"
              "UDP 50123: external port 50123, lease 120 s\n"
              "UDP 50123: removed\n"
              "TCP 50123: external port 50123, lease 120 s\n"
              "TCP 50123: removed\n" +
                  works_verdict);
    EXPECT_EQ(run.err, "");
    expect_nothing_mapped(rig);
}

TEST(CheckOnRouter, OnlyUpnpOn) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = false, .upnp = true});
    auto run = run_check(rig, {"check", "--port", "50124", "--protocol", "TCP"});
    std::cout << "---- report, only UPnP IGD on (status " << run.status << ")\n" << run.out;
    EXPECT_EQ(run.status, 0) << run.err << rig.miniupnpd_log();
    const std::string head = "Gateway: 192.168.77.1 (via lan0)\nThis computer: 192.168.77.2\nTest port: 50124\n";
    ASSERT_EQ(run.out.rfind(head, 0), 0u) << run.out;
    // PCP and NAT-PMP fail first (how depends on the router: silence or an ICMP refusal).
    EXPECT_NE(run.out.find("\nPCP: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nNAT-PMP: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nUPnP IGD: granted\n"
                           "External address: 192.0.3.1 (public address)\n"
                           "TCP 50124: external port 50124, lease 120 s\n"
                           "TCP 50124: removed\n" +
                           works_verdict),
              std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("UDP"), std::string::npos) << run.out;
    expect_nothing_mapped(rig);
}

TEST(CheckOnRouter, RouterDaemonStopped) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = true});
    rig.stop_miniupnpd();
    auto run = run_check(rig, {"check", "--port", "50125"});
    std::cout << "---- report, router daemon stopped (status " << run.status << ")\n" << run.out;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.out.find("\nPCP: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nNAT-PMP: "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nUPnP IGD: "), std::string::npos) << run.out;
    // One "not granted" line: TCP is not tried once every method refused UDP.
    const std::string end =
        "UDP 50125: not granted\n"
        "Your router didn't allow automatic setup. Turn on UPnP in its settings, or ask whoever runs your network.\n";
    ASSERT_GE(run.out.size(), end.size());
    EXPECT_EQ(run.out.substr(run.out.size() - end.size()), end) << run.out;
    EXPECT_EQ(run.out.find("TCP"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("granted\n"), run.out.find("not granted\n") + 4) << run.out;
    expect_nothing_mapped(rig);
}

TEST(CheckOnRouter, UsageErrorContactsNothing) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = true, .upnp = true});
    auto run = run_check(rig, {"check", "--port", "1023"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("vemo-node portmap: --port must be 1024 or higher.\n\nUsage: vemo-node portmap check ", 0),
              0u)
        << run.err;
    auto unknown = run_check(rig, {"status"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_EQ(unknown.err.rfind("vemo-node portmap: unknown portmap command.\n\nUsage: ", 0), 0u) << unknown.err;
    auto help = run_check(rig, {});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(
        help.out.rfind("Usage: vemo-node portmap check [--port PORT] [--protocol udp|tcp|both] [--gateway IPV4]\n", 0),
        0u);
    // miniupnpd logs every request it gets; none came.
    const std::string log = rig.miniupnpd_log();
    EXPECT_EQ(log.find("192.168.77.2"), std::string::npos) << log;
    expect_nothing_mapped(rig);
}

}  // namespace
}  // namespace vemo::test
