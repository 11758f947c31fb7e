#pragma once
// The IPv4 default route: the gateway the mapper talks to and the interface it leaves by.
//
// Two sources, chosen by what the machine has (find_default_route):
// - Linux keeps its routing table readable in /proc/net/route; when that file exists it is the
//   one source (a machine that has it has no BSD route tool worth asking);
// - elsewhere the BSD-style route program, "/sbin/route -n get default", whose output has
//   "key: value" lines such as "gateway: 192.168.1.1" and "interface: en0".
// Either way a loopback, unspecified, broadcast or multicast gateway is no gateway.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.hpp"

namespace vemo::portmap {

struct DefaultRoute {
    Ipv4Octets gateway{};
    std::optional<std::string> interface;
    friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// The default route of this machine, or none when there is no usable one.
std::optional<DefaultRoute> find_default_route();

// --- the route program ---

inline constexpr const char* route_program = "/sbin/route";
inline constexpr std::chrono::milliseconds route_program_deadline{2000};

// Runs the program with the arguments on the program runner (standard input and error on the
// null device, no VEMO_ variable in its environment) and returns everything it wrote to
// standard output once it exited, whatever its exit status; none when it cannot be started,
// writes more than 64 KiB, or has not exited by the deadline (it is then killed).
std::optional<std::string> run_route_program(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline = route_program_deadline);

// Reads "key: value" lines: "gateway" (a dotted-quad IPv4 address, else unset) and "interface";
// a later line overrides an earlier one. None unless the text is UTF-8 and names a usable
// gateway.
std::optional<DefaultRoute> parse_route_get_output(std::string_view text);

// Runs the program with "-n get default" and reads its output.
std::optional<DefaultRoute> default_route_from_program(const std::string& program = route_program);

// --- Linux's routing table ---

inline constexpr const char* proc_net_route = "/proc/net/route";

// Reads the table's text: among default rows (destination and mask 0) that are up and have a
// gateway, the one with the lowest metric (the first of equals) and its interface name.
std::optional<DefaultRoute> parse_proc_net_route(std::string_view text);

// False for 0.0.0.0, 255.255.255.255 and 224.0.0.0/4, which no gateway can have.
bool is_usable_gateway(Ipv4Octets gateway);

// Whether the route leaves through a VPN tunnel (by the interface's name), which reaches the VPN's
// network, not the home router.
bool is_vpn_interface(const std::optional<std::string>& name);

}  // namespace vemo::portmap
