/*
 * Checks the two default-route parsers and the gateway filter they share. One parser reads the
 * text a route-get command prints; the other reads the kernel's /proc/net/route table. route_text
 * turns each result into one short string, so a single comparison covers both the gateway and the
 * interface.
 */
#include <gtest/gtest.h>

#include "portmap/default_route.hpp"

namespace vemo::portmap {
namespace {

// Prints "gateway interface", with "-" when the interface is missing and "none" when no route was
// found, so each case expects one plain string.
std::string route_text(const std::optional<DefaultRoute>& r) {
    if (!r) return "none";
    return format_ipv4(r->gateway) + " " + r->interface.value_or("-");
}

TEST(DefaultRoute, RouteGetOutput) {
    // These cases show several rules. A later gateway or interface line replaces an earlier one.
    // Keys match only in lower case. Spaces around a value are trimmed. Loopback, unspecified,
    // broadcast, multicast and leading-zero gateways give no route.
    const std::pair<std::string, const char*> cases[] = {
        {"   route to: default\ndestination: default\n       mask: default\n    gateway: 192.168.1.1\n"
         "  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>\n",
         "192.168.1.1 en0"},
        {"gateway: 10.0.0.1\r\ninterface: em0\r\n", "10.0.0.1 em0"},
        {"gateway: 10.0.0.1\n", "10.0.0.1 -"},
        {"gateway: 10.0.0.1\ngateway: 10.0.0.254\ninterface: a\ninterface: b\n", "10.0.0.254 b"},
        {"gateway: 10.0.0.1\ngateway: link#4\n", "none"},  // a later interface route unsets it
        {"gateway: link#4\ninterface: en0\n", "none"},
        {"interface: en0\n", "none"},
        {"", "none"},
        {"gateway: 127.0.0.1\n", "none"},
        {"gateway: 0.0.0.0\n", "none"},
        {"gateway: 255.255.255.255\n", "none"},
        {"gateway: 224.0.0.1\n", "none"},
        {"gateway: 010.0.0.1\n", "none"},
        {"gateway:    192.168.1.1   \n", "192.168.1.1 -"},
        {"Gateway: 192.168.1.1\n", "none"},
        {"gateway: 192.168.1.1\ninterface: \xff\xfe\n", "none"},  // not UTF-8
        {"route: writing to routing socket: not in table\n", "none"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(route_text(parse_route_get_output(text)), expected) << text;
}

// The header is put before every case's rows, so the parser always sees a whole file with the data
// below its first line.
constexpr const char* proc_header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Each eight-digit hex word is printed with its last byte pair as the first octet, so 010200C0
// begins with C0. Flags 0003 mark a row as both up and using a gateway; the 0002 and 0001 rows
// each lack one of these, so they are skipped.
TEST(DefaultRoute, ProcNetRoute) {
    // Addresses are the kernel's words in this machine's byte order (little-endian here).
    const std::pair<std::string, const char*> cases[] = {
        {"eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
         "192.0.2.1 eth0"},
        // Lowest metric wins; the first of equals.
        {"wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
         "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0200000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
         "10.0.0.1 eth0"},
        // A default row that is down, or without a gateway (a point-to-point link), is skipped.
        {"eth0\t00000000\t0100000A\t0002\t0\t0\t0\t00000000\t0\t0\t0\n"
         "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth1\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
         "192.168.1.1 eth1"},
        // Not a default row.
        {"eth0\t0000A8C0\t0101A8C0\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n", "none"},
        {"", "none"},
        {"eth0\t00000000\t0100007F\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "none"},  // loopback
        {"eth0\t00000000\t010000E0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "none"},  // multicast
        {"eth0\t00000000\tnonsense\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "none"},
        {"eth0\t00000000\t0100000A\t0003\n", "none"},  // cut short
    };
    for (const auto& [rows, expected] : cases)
        EXPECT_EQ(route_text(parse_proc_net_route(proc_header + rows)), expected) << rows;
}

// is_usable_gateway itself accepts loopback, and it passes the top address just below the
// multicast range. The multicast refusal therefore starts at a first octet of 224.
TEST(DefaultRoute, UsableGateways) {
    EXPECT_TRUE(is_usable_gateway({192, 168, 1, 1}));
    EXPECT_TRUE(is_usable_gateway({127, 0, 0, 1}));  // refused only for found routes
    EXPECT_TRUE(is_usable_gateway({223, 255, 255, 255}));
    EXPECT_FALSE(is_usable_gateway({0, 0, 0, 0}));
    EXPECT_FALSE(is_usable_gateway({255, 255, 255, 255}));
    EXPECT_FALSE(is_usable_gateway({224, 0, 0, 1}));
    EXPECT_FALSE(is_usable_gateway({239, 1, 2, 3}));
}

}  // namespace
}  // namespace vemo::portmap
