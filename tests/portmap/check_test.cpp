// The check command's pure parts: its command line, the test port draw, the report's lines and
// verdicts, and the exit status; a start without a gateway contacts nothing.
#include <gtest/gtest.h>

#include "portmap/check_report.hpp"

namespace vemo::portmap {
namespace {

using Args = std::vector<std::string>;

struct ArgCase {
    Args args;
    CheckCommand expected;
};

CheckOptions options_with(std::optional<std::uint16_t> port, std::vector<PortMapProtocol> protocols,
                          std::optional<Ipv4Octets> gateway = std::nullopt) {
    return CheckOptions{port, std::move(protocols), gateway};
}

// The table shows the parser's rules. Any help word wins even after an unknown option. The command
// name is case-sensitive. Bytes that are not valid UTF-8 are refused, both "\xff" and a truncated
// "\xc3". The port must be 1024 to 65535, with one optional leading '+'. A later --port or
// --protocol replaces an earlier one. Protocol words ignore case, but only lowercase "both" is
// accepted, and the gateway must be a dotted quad without leading zeros.
TEST(CheckArguments, Table) {
    using P = PortMapProtocol;
    const std::vector<P> both{P::Udp, P::Tcp};
    // Wraps an error message as the expected result, so each failing row names only its text.
    auto err = [](const char* text) { return CheckCommand{CheckUsageError{text}}; };
    const ArgCase cases[] = {
        {{}, CheckHelp{}},
        {{"-h"}, CheckHelp{}},
        {{"help"}, CheckHelp{}},
        {{"--help"}, CheckHelp{}},
        {{"check", "--port", "2000", "--help", "--bogus"}, CheckHelp{}},
        {{"check", "-h"}, CheckHelp{}},
        {{"status"}, err("unknown portmap command")},
        {{"Check"}, err("unknown portmap command")},
        {{"\xff"}, err("arguments must be text")},
        {{"check"}, options_with(std::nullopt, both)},
        {{"check", "--bogus"}, err("unknown option")},
        {{"check", "--port=2000"}, err("unknown option")},
        {{"check", "--port"}, err("missing value")},
        {{"check", "--gateway", "10.0.0.1", "--protocol"}, err("missing value")},
        {{"check", "--port", "\xc3"}, err("arguments must be text")},
        {{"check", "--port", "1023"}, err("--port must be 1024 or higher")},
        {{"check", "--port", "0"}, err("--port must be 1024 or higher")},
        {{"check", "--port", "1024"}, options_with(1024, both)},
        {{"check", "--port", "+2000"}, options_with(2000, both)},
        {{"check", "--port", "65535"}, options_with(65535, both)},
        {{"check", "--port", "70000"}, err("invalid --port")},
        {{"check", "--port", "99999999999999999999999"}, err("invalid --port")},
        {{"check", "--port", "+"}, err("invalid --port")},
        {{"check", "--port", "-"}, err("invalid --port")},
        {{"check", "--port", "-2000"}, err("invalid --port")},
        {{"check", "--port", "++2000"}, err("invalid --port")},
        {{"check", "--port", "20 00"}, err("invalid --port")},
        {{"check", "--port", ""}, err("invalid --port")},
        {{"check", "--port", "3000", "--port", "4000"}, options_with(4000, both)},
        {{"check", "--protocol", "UDP"}, options_with(std::nullopt, {P::Udp})},
        {{"check", "--protocol", "tCp"}, options_with(std::nullopt, {P::Tcp})},
        {{"check", "--protocol", "udp", "--protocol", "both"}, options_with(std::nullopt, both)},
        {{"check", "--protocol", "Both"}, err("invalid --protocol")},
        {{"check", "--protocol", "udp "}, err("invalid --protocol")},
        {{"check", "--gateway", "192.168.1.1"}, options_with(std::nullopt, both, Ipv4Octets{192, 168, 1, 1})},
        {{"check", "--gateway", "router.lan"}, err("invalid --gateway")},
        {{"check", "--gateway", "192.168.1.01"}, err("invalid --gateway")},
        {{"check", "--port", "50000", "--protocol", "tcp", "--gateway", "10.1.2.3"},
         options_with(50000, {P::Tcp}, Ipv4Octets{10, 1, 2, 3})},
    };
    // Each argument is shown in brackets, so empty strings, spaces and raw bytes are visible in a
    // failure message.
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(parse_check_arguments(c.args), c.expected) << shown;
    }
}

// parse_protocol_word takes only a single protocol, so "both" is refused here and is expanded by
// the argument parser instead; a near-match such as "ud" or "udpx" fails too.
TEST(CheckArguments, ProtocolWords) {
    EXPECT_EQ(parse_protocol_word("udp"), PortMapProtocol::Udp);
    EXPECT_EQ(parse_protocol_word("TCP"), PortMapProtocol::Tcp);
    EXPECT_FALSE(parse_protocol_word("both"));
    EXPECT_FALSE(parse_protocol_word("ud"));
    EXPECT_FALSE(parse_protocol_word("udpx"));
}

// i points at the option, and its value is read from the next argument. At index 0 that value is
// "\xff", which fails the text rule. At index 2 there is no next argument, so the result is
// "missing value".
TEST(CheckArguments, NextOptionValue) {
    Args args{"--port", "\xff", "--gateway"};
    std::size_t i = 0;
    EXPECT_EQ(next_option_value(args, i).error(), "arguments must be text");
    i = 2;
    EXPECT_EQ(next_option_value(args, i).error(), "missing value");
}

// The two bytes, read big-endian, are masked to 14 bits and set on top of 49152, which keeps every
// port in 49152 to 65535. For example 0x12 0x34 gives 49152 + 0x1234 = 0xd234, and 0xff 0xff gives
// 65535.
TEST(CheckTestPort, HighPortFromTwoBytes) {
    auto fixed = [](std::uint8_t a, std::uint8_t b) {
        return RandomSource([a, b](std::span<std::uint8_t> out) {
            out[0] = a;
            out[1] = b;
            return true;
        });
    };
    EXPECT_EQ(random_test_port(fixed(0, 0)), 49152);
    EXPECT_EQ(random_test_port(fixed(0xff, 0xff)), 65535);
    EXPECT_EQ(random_test_port(fixed(0x12, 0x34)), 0xd234);
    // When the source reports failure, the bytes it wrote are ignored and the draw falls back to
    // 49152; 0x3f 0x77 would otherwise give 0xff77.
    EXPECT_EQ(random_test_port([](std::span<std::uint8_t> out) {
                  out[0] = 0x3f;
                  out[1] = 0x77;
                  return false;
              }),
              49152);
    // Without an argument the default random source is used, and every draw still lands at 49152
    // or above.
    for (int i = 0; i < 100; ++i) EXPECT_GE(random_test_port(), 49152);
}

Lease lease_granted(PortMapProtocol protocol, std::uint16_t external_port, std::optional<std::uint32_t> lifetime,
                    Ipv4Octets external = {203, 0, 113, 9}) {
    Lease lease;
    lease.protocol = protocol;
    lease.external = SocketAddress::v4(external, external_port);
    lease.lifetime = lifetime;
    return lease;
}

// A granted result has release_tried set; with no release error the report prints "removed", and
// with one it prints the "NOT removed" line.
ProtocolResult result_granted(Lease lease, std::optional<PortMapError> release_error = std::nullopt) {
    ProtocolResult r;
    r.protocol = lease.protocol;
    r.lease = std::move(lease);
    r.release_tried = true;
    r.release_error = std::move(release_error);
    return r;
}

// A failed result has no lease and no release attempt, so the report prints only a "not granted"
// line for it.
ProtocolResult result_failed(PortMapProtocol protocol, PortMapError error) {
    ProtocolResult r;
    r.protocol = protocol;
    r.error = std::move(error);
    return r;
}

// Fills the fields that make up report_head; cases start from this and change only what they test.
CheckReport base_report() {
    CheckReport r;
    r.gateway = {192, 168, 1, 1};
    r.route_interface = "eth0";
    r.local_address = {192, 168, 1, 20};
    r.port = 50000;
    return r;
}

const std::string report_head = "Gateway: 192.168.1.1 (via eth0)\nThis computer: 192.168.1.20\nTest port: 50000\n";
const std::string verdict_works =
    "Automatic port opening works here. Reachability from outside is not tested by this check.\n";
const std::string verdict_not_set_up_text =
    "Your router didn't allow automatic setup. Turn on UPnP in its settings, or ask whoever runs your network.\n";
const std::string verdict_partly_text = "Automatic setup only partly worked; see the lines above.\n";

struct ReportCase {
    const char* name;
    CheckReport report;
    std::string text;
    int status;
};

// Each case fixes the full report text and its exit status: 0 when automatic opening is shown to
// work, even if something else was refused, and 1 when nothing was granted, start-up failed or a
// mapping stayed behind.
std::vector<ReportCase> report_cases() {
    using P = PortMapProtocol;
    const Ipv4Octets public_address{198, 51, 99, 7};
    std::vector<ReportCase> cases;
    {
        CheckReport r;
        // Only the no-gateway error adds a second line of advice; the other start-up error below
        // prints its single line, and both exit with 1.
        r.startup_error = PortMapError::no_gateway();
        cases.push_back({"no gateway", r,
                         "Could not start: no IPv4 default gateway.\n"
                         "No default gateway was found. Connect to your home network and try again.\n",
                         1});
        r.startup_error = PortMapError::local_io(IoErrorKind::NetworkUnreachable);
        cases.push_back({"another start-up error", r, "Could not start: local I/O failed (network unreachable).\n", 1});
    }
    {
        CheckReport r = base_report();
        // Without a route interface, the gateway line loses its "(via ...)" part.
        r.route_interface.reset();
        // Errors from earlier methods are printed first, then the method that granted the mapping,
        // here "PCP: no answer" followed by "NAT-PMP: granted".
        r.method_errors = {{PortMapMethod::Pcp, PortMapError::no_answer()}};
        r.sticky_method = PortMapMethod::NatPmp;
        r.external_address = public_address;
        r.results = {result_granted(lease_granted(P::Udp, 50000, 120, public_address)),
                     result_granted(lease_granted(P::Tcp, 50000, 120, public_address))};
        cases.push_back({"both granted and removed", r,
                         "Gateway: 192.168.1.1\nThis computer: 192.168.1.20\nTest port: 50000\n"
                         "PCP: no answer\nNAT-PMP: granted\nExternal address: 198.51.99.7 (public address)\n"
                         "UDP 50000: external port 50000, lease 120 s\nUDP 50000: removed\n"
                         "TCP 50000: external port 50000, lease 120 s\nTCP 50000: removed\n" +
                             verdict_works,
                         0});
    }
    {
        CheckReport r = base_report();
        // Each method's failure gets its own line, and the single UDP result is "not granted" with
        // no TCP line after it, which leads to the advice verdict and status 1.
        std::vector<MethodFailure> failures{{PortMapMethod::Pcp, PortMapError::no_answer()},
                                            {PortMapMethod::NatPmp, PortMapError::no_answer()},
                                            {PortMapMethod::Upnp, PortMapError::no_wan_service()}};
        r.method_errors = failures;
        r.results = {result_failed(P::Udp, PortMapError::none_granted(failures))};
        cases.push_back({"refused by every method", r,
                         report_head +
                             "PCP: no answer\nNAT-PMP: no answer\n"
                             "UPnP IGD: no UPnP gateway with a WAN connection service\n"
                             "UDP 50000: not granted\n" +
                             verdict_not_set_up_text,
                         1});
    }
    {
        // UDP granted with PCP, TCP then refused by it.
        CheckReport r = base_report();
        r.sticky_method = PortMapMethod::Pcp;
        r.external_address = public_address;
        r.results = {result_granted(lease_granted(P::Udp, 50000, 120, public_address)),
                     result_failed(P::Tcp, PortMapError::refused(PortMapMethod::Pcp, 8, "no resources"))};
        const std::string text = report_head + "PCP: granted\nExternal address: 198.51.99.7 (public address)\n" +
                                 "UDP 50000: external port 50000, lease 120 s\nUDP 50000: removed\n" +
                                 "TCP 50000: not granted (PCP refused: no resources (code 8))\n";
        // A refused TCP mapping still ends in the "works" verdict with status 0, because UDP was
        // granted and removed.
        cases.push_back({"TCP refused after UDP", r, text + verdict_works, 0});
        // r was copied into the previous case, so only this new case gets the release error. The
        // UDP mapping left behind turns the verdict into "partly worked" and the status into 1.
        r.results[0].release_error = PortMapError::no_answer();
        cases.push_back({"TCP refused and UDP not removed", r,
                         report_head + "PCP: granted\nExternal address: 198.51.99.7 (public address)\n" +
                             "UDP 50000: external port 50000, lease 120 s\n" +
                             "UDP 50000: NOT removed (no answer); it ends when its lease does, or remove it in the "
                             "router's settings\n" +
                             "TCP 50000: not granted (PCP refused: no resources (code 8))\n" + verdict_partly_text,
                         1});
    }
    {
        CheckReport r = base_report();
        r.route_interface = "wg0";
        r.sticky_method = PortMapMethod::Upnp;
        r.external_address = Ipv4Octets{100, 64, 1, 2};
        r.results = {result_granted(lease_granted(P::Tcp, 50001, std::nullopt, {100, 64, 1, 2}))};
        cases.push_back(
            {"translated permanent lease behind carrier NAT and a VPN", r,
             "Gateway: 192.168.1.1 (via wg0)\nThis computer: 192.168.1.20\nTest port: 50000\n"
             "UPnP IGD: granted\n"
             "External address: 100.64.1.2 (shared provider address (carrier-grade NAT): nothing outside can reach "
             "this computer)\n"
             "TCP 50000: external port 50001 (translated), permanent lease\nTCP 50000: removed\n"
             "This router grants only permanent mappings. A relay removes them when it stops and again on its next "
             "launch, but one may outlive a crash.\n"
             "A VPN appears to be on. People can't reach a relay behind it.\n"
             "The router opened the port, but your internet provider shares one address between many customers, so "
             "nothing outside can reach this computer.\n",
             0});
        r.vpn = true;
        // The text above expects the VPN line, so the flag is set on the copy already stored in
        // cases.
        cases.back().report.vpn = true;
    }
    {
        CheckReport r = base_report();
        r.sticky_method = PortMapMethod::Pcp;
        r.external_address = Ipv4Octets{10, 0, 0, 2};
        r.results = {result_granted(lease_granted(P::Udp, 50000, 60, {10, 0, 0, 2}))};
        // A private external address means the report blames a second router. Both this case and
        // the next still exit with 0, because the mapping itself was granted and removed.
        cases.push_back({"double NAT", r,
                         report_head +
                             "PCP: granted\nExternal address: 10.0.0.2 (private address: a second router sits "
                             "between this one and the internet)\n" +
                             "UDP 50000: external port 50000, lease 60 s\nUDP 50000: removed\n" +
                             "The router opened the port, but there's a second router between you and the internet. "
                             "Automatic setup can't open it.\n",
                         0});
        r.external_address = Ipv4Octets{0, 0, 0, 0};
        r.results = {result_granted(lease_granted(P::Udp, 50000, 60, {0, 0, 0, 0}))};
        cases.push_back({"unusable address", r,
                         report_head + "PCP: granted\nExternal address: 0.0.0.0 (not a usable internet address)\n" +
                             "UDP 50000: external port 50000, lease 60 s\nUDP 50000: removed\n" +
                             "The router opened the port but reported an address that can't be reached from the "
                             "internet.\n",
                         0});
    }
    return cases;
}

// Both the text and the status come from the same report, so each case checks that the two agree.
TEST(CheckReportText, LinesVerdictsAndStatus) {
    for (const auto& c : report_cases()) {
        EXPECT_EQ(format_check_report(c.report), c.text) << c.name;
        EXPECT_EQ(check_exit_status(c.report), c.status) << c.name;
    }
}

// The route lookup passed in returns nothing, so the run stops at start-up with no_gateway and an
// empty results list, and never gets as far as asking a gateway.
TEST(CheckRun, NoGatewayContactsNothing) {
    CheckOptions options;
    auto report = run_check(options, 50000, [] { return std::optional<DefaultRoute>(); });
    ASSERT_TRUE(report.startup_error);
    EXPECT_EQ(*report.startup_error, PortMapError::no_gateway());
    EXPECT_TRUE(report.results.empty());
    EXPECT_EQ(check_exit_status(report), 1);
}

}  // namespace
}  // namespace vemo::portmap
