#pragma once
// The port-mapping check command's pieces: its command line, the run that opens and at once
// removes one test port per protocol, and the report a person reads. The reading of the
// command line and the report's text are pure; run_check blocks on the gateway.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "portmap/lease.hpp"
#include "portmap/mapper.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

inline constexpr std::string_view check_usage_text =
    "Usage: vemo-node portmap check [--port PORT] [--protocol udp|tcp|both] [--gateway IPV4]\n"
    "\n"
    "Asks the default gateway to open PORT (random high port by default) with\n"
    "PCP, then NAT-PMP, then UPnP IGD, prints what worked and removes the mapping.\n"
    "No relay is started and nothing listens on the port. --gateway names the\n"
    "gateway when the route table cannot be read.\n";

struct CheckOptions {
    std::optional<std::uint16_t> port;  // none: a random high port
    std::vector<PortMapProtocol> protocols{PortMapProtocol::Udp, PortMapProtocol::Tcp};
    std::optional<Ipv4Octets> gateway;  // none: the default route's
    friend bool operator==(const CheckOptions&, const CheckOptions&) = default;
};
// --help, -h, "help" or no arguments: print the usage and succeed.
struct CheckHelp {
    friend bool operator==(const CheckHelp&, const CheckHelp&) = default;
};
// A usage error with its fixed text ("unknown option", ...).
struct CheckUsageError {
    std::string text;
    friend bool operator==(const CheckUsageError&, const CheckUsageError&) = default;
};
using CheckCommand = std::variant<CheckOptions, CheckHelp, CheckUsageError>;

// Reads the arguments after "portmap"; each option may be repeated and the last one counts.
CheckCommand parse_check_arguments(const std::vector<std::string>& args);

// The argument after args[index] as text: "missing value" at the end of the list, "arguments
// must be text" when it is not UTF-8. Advances index past it.
Result<std::string_view, std::string_view> next_option_value(const std::vector<std::string>& args, std::size_t& index);

// "udp" or "tcp", ASCII letters in any case.
std::optional<PortMapProtocol> parse_protocol_word(std::string_view word);

// A port in 49152-65535 from two random bytes; 49152 when the source fails.
std::uint16_t random_test_port(const RandomSource& random = os_random);

// One protocol tried by the check.
struct ProtocolResult {
    PortMapProtocol protocol = PortMapProtocol::Udp;
    std::optional<Lease> lease;         // granted
    std::optional<PortMapError> error;  // not granted
    bool release_tried = false;
    std::optional<PortMapError> release_error;  // the release failed
};

struct CheckReport {
    std::optional<PortMapError> startup_error;  // the mapper could not be made; nothing else is set
    Ipv4Octets gateway{};
    std::optional<std::string> route_interface;
    Ipv4Octets local_address{};
    std::uint16_t port = 0;
    std::vector<MethodFailure> method_errors;
    std::optional<PortMapMethod> sticky_method;
    std::optional<Ipv4Octets> external_address;  // of the last granted lease
    std::vector<ProtocolResult> results;
    bool vpn = false;
};

// Makes a mapper for the options, asks for the port with each protocol in turn and releases
// every granted mapping at once.
CheckReport run_check(const CheckOptions& options, std::uint16_t port,
                      const Mapper::RouteLookup& lookup = find_default_route);

// The report's lines, each ended by a line feed.
std::string format_check_report(const CheckReport& report);
void print_check_report(const CheckReport& report);

// 0 when something was granted and every release tried succeeded, else 1.
int check_exit_status(const CheckReport& report);

}  // namespace vemo::portmap
