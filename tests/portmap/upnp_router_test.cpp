// The UPnP IGD client against a real router: miniupnpd with UPnP IGD in a router namespace,
// the client in a namespace behind it, a sender in an "internet" namespace on the WAN side.
// SSDP searches and every other packet stay inside the namespaces this test makes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "probe_output.hpp"
#include "support/netns.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vemo::test {
namespace {

// "word rest" lines of the probe's output, by their first word.
std::map<std::string, std::string> lines_by_word(const std::string& out) {
    std::map<std::string, std::string> result;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        result[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return result;
}

const std::string client = NetnsRig::client_ip;
const std::string wan = NetnsRig::router_wan_ip;

TEST(UpnpRouterTest, EveryAction) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = false, .upnp = true, .http_port = 5000});
    auto r = rig.run_in(rig.client(), {program_path("upnp_probe"), "actions", "41001"}, std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << r.out << r.err << rig.miniupnpd_log();
    auto lines = lines_by_word(r.out);
    SCOPED_TRACE(r.out + rig.miniupnpd_log());
    EXPECT_EQ(lines["service"].substr(lines["service"].find(' ') + 1, 25), "http://192.168.77.1:5000/");
    EXPECT_EQ(lines["external"], wan);
    EXPECT_EQ(lines["add"], "41001");
    EXPECT_EQ(lines["entry"], client + ":41001 lease=3600 enabled=yes description=vemo relay");
    // A mapping for another client on the LAN is the gateway's refusal, by its UPnP error code.
    EXPECT_EQ(lines["other-client"].rfind("error UPnP IGD refused: ", 0), 0u);
    EXPECT_EQ(lines["delete-foreign"], "error mapping is not this relay's");
    EXPECT_EQ(lines["delete"], "deleted");
    EXPECT_EQ(lines["entry-after"], "error UPnP IGD refused: no such entry (code 714)");
    EXPECT_EQ(lines["delete-again"], "deleted");
    EXPECT_EQ(lines["addany"], "41002");
    // The router holds the TCP forward of AddAnyPortMapping, nothing for the refused client and
    // nothing of the deleted UDP mapping.
    std::string rules = rig.router_ruleset();
    EXPECT_NE(rules.find("dnat ip to " + client + ":41002"), std::string::npos) << rules;
    EXPECT_EQ(rules.find(client + ":41001"), std::string::npos) << rules;
    EXPECT_EQ(rules.find("192.168.77.99"), std::string::npos) << rules;
}

// With PCP and NAT-PMP off on the router, the default method order ends at UPnP IGD, and a
// datagram sent from the internet to the mapped port reaches the client.
TEST(UpnpRouterTest, FallsThroughToUpnpAndForwards) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    rig.start_miniupnpd({.natpmp_pcp = false, .upnp = true, .http_port = 5000});
    const std::string out = rig.dir().file("probe.out");
    auto probe =
        rig.start_in(rig.client(), {program_path("upnp_probe"), "map", "pcp,natpmp,upnp", "udp", "41011", "7200"}, out,
                     rig.dir().file("probe.err"));
    std::string lease_line = wait_for_line(out, {"lease ", "failed "}, std::chrono::seconds(20));
    ASSERT_EQ(lease_line.rfind("lease ", 0), 0u)
        << lease_line << read_text_file(rig.dir().file("probe.err")) << rig.miniupnpd_log();
    auto lease = fields_of(lease_line);
    EXPECT_EQ(lease["method"], "UPnP");  // "UPnP IGD", cut at the space
    EXPECT_EQ(lease["external"], wan + ":41011");
    EXPECT_EQ(lease["internal"], client + ":41011");
    EXPECT_EQ(lease["lifetime"], "7200");
    EXPECT_EQ(lease["control"].rfind("http://192.168.77.1:5000/", 0), 0u) << lease_line;
    EXPECT_EQ(lease["service"], "WANIPConnection:2");
    // Nothing listens on the router's port 5351: both earlier methods end at once, unanswered.
    EXPECT_EQ(wait_for_line(out, {"tried "}, std::chrono::seconds(5)), "tried PCP: no answer; NAT-PMP: no answer");

    const std::string forward = "dnat ip to " + client + ":41011";
    EXPECT_NE(rig.router_ruleset().find(forward), std::string::npos) << rig.router_ruleset();
    auto sent =
        rig.run_in(rig.internet(), {program_path("portmap_probe"), "send", "udp", wan, "41011", "through-upnp"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(wait_for_line(out, {"received "}, std::chrono::seconds(20)), "received through-upnp");
    EXPECT_EQ(wait_for_line(out, {"released", "release-failed"}, std::chrono::seconds(10)), "released");
    EXPECT_EQ(probe->wait(std::chrono::seconds(5)), 0);
    EXPECT_EQ(rig.router_ruleset().find(forward), std::string::npos) << rig.router_ruleset();
}

}  // namespace
}  // namespace vemo::test
