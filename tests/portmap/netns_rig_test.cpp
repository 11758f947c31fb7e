// The namespace rig itself: what it builds, that it removes everything, and miniupnpd with
// UPnP IGD switched on.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/netns.hpp"
#include "support/paths.hpp"

namespace vemo::test {
namespace {

// Runs ip netns list; the tests search its output for the rig's namespace names.
std::string namespaces() {
    ProcessOptions options;
    options.env = current_environment();
    return run_process({"/usr/sbin/ip", "netns", "list"}, options).out;
}

TEST(NetnsRig, BuildsTheNetworkAndRemovesIt) {
    VEMO_SKIP_WITHOUT_NETNS();
    std::string client;
    std::string router;
    {
        NetnsRig rig;
        client = rig.client();
        router = rig.router();
        // The client namespace's name contains this test process's id.
        EXPECT_NE(client.find(std::to_string(getpid())), std::string::npos);
        auto routes = rig.run_in(rig.client(), {"/usr/sbin/ip", "-4", "route", "show", "default"});
        EXPECT_NE(routes.out.find("default via 192.168.77.1 dev lan0"), std::string::npos) << routes.out;
        auto forwarding = rig.run_in(rig.router(), {"/usr/bin/cat", "/proc/sys/net/ipv4/ip_forward"});
        EXPECT_EQ(forwarding.out, "1\n");
        // The internet side has no route back to the LAN: only mapped ports reach the client.
        auto back = rig.run_in(rig.internet(), {"/usr/sbin/ip", "-4", "route", "get", NetnsRig::client_ip});
        // A non-zero status means ip found no route from the internet namespace to the client
        // address.
        EXPECT_NE(back.status, 0);
        EXPECT_NE(namespaces().find(router), std::string::npos);
    }
    // Leaving the block destroys the rig, and with it both namespaces must be gone.
    EXPECT_EQ(namespaces().find(client), std::string::npos);
    EXPECT_EQ(namespaces().find(router), std::string::npos);
}

TEST(NetnsRig, MiniupnpdWithUpnpListensOnTheLanOnly) {
    VEMO_SKIP_WITHOUT_MINIUPNPD();
    NetnsRig rig;
    // Only UPnP IGD is on, with HTTP on port 5555, which both probes below connect to.
    rig.start_miniupnpd({.natpmp_pcp = false, .upnp = true, .http_port = 5555});
    EXPECT_TRUE(rig.miniupnpd_running());
    auto lan = rig.run_in(rig.client(), {program_path("portmap_probe"), "send", "tcp", NetnsRig::router_lan_ip, "5555",
                                         "GET / HTTP/1.0\r\n\r\n"});
    // The probe's send exits 0 only when connect and the whole send succeed; if not, the daemon's
    // log is printed.
    EXPECT_EQ(lan.status, 0) << rig.miniupnpd_log();
    auto wan = rig.run_in(rig.internet(), {program_path("portmap_probe"), "send", "tcp", NetnsRig::router_wan_ip,
                                           "5555", "GET / HTTP/1.0\r\n\r\n"});
    // The same request to the router's WAN address must fail, because the daemon listens on the
    // LAN only.
    EXPECT_NE(wan.status, 0);
    rig.stop_miniupnpd();
    EXPECT_FALSE(rig.miniupnpd_running());
}

}  // namespace
}  // namespace vemo::test
