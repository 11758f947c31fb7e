#pragma once
// What the port-mapping thread tells supervised mode: the events it sends on its queue, with the
// public endpoints and status they carry, and the reasons a mapping failed or was lost. Supervised
// mode turns each into a "portmap" line and moves the relay to the ports of "mapped" and "changed".
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/address.hpp"
#include "portmap/method.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

// Why mapping failed or was lost. The codes are fixed.
enum class MappingReason : std::uint8_t {
    NoGateway = 0,
    Vpn = 1,
    WrongInterface = 2,
    NoAnswer = 3,
    Refused = 4,
    Failed = 5,
    CarrierGradeNat = 6,
    DoubleNat = 7,
    UnusableAddress = 8,
    TooFewPorts = 9,
    Record = 10,
    Expired = 11,
    Cancelled = 12,
};

// "no-gateway", "vpn", ... "cancelled".
std::string_view mapping_reason_word(MappingReason reason);
// A refusal: Refused, PermanentOnly, NotThisRelays, or NoneGranted holding one.
bool is_refusal(const PortMapError& error);
// The reason a mapper error stands for.
MappingReason mapping_reason_for(const PortMapError& error);

// Where the relay can be reached from the internet.
struct PublicEndpoints {
    Ipv4Octets external_ip{};
    std::uint16_t udp_port = 0;
    std::uint16_t tcp_port = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> relay_ports;  // (local, public)
    friend bool operator==(const PublicEndpoints&, const PublicEndpoints&) = default;
};

struct PortMapStatus {
    std::uint64_t allocation_ports = 0;  // relay ports mapped
    std::uint64_t requested = 0;         // relay ports wanted
    PortMapMethod method = PortMapMethod::Pcp;
    bool permanent = false;  // any mapping without a lifetime
    friend bool operator==(const PortMapStatus&, const PortMapStatus&) = default;
};

namespace mapping_event {
struct Cleaned {
    std::uint64_t removed = 0;
    std::uint64_t remaining = 0;
};
struct Mapped {
    PublicEndpoints endpoints;
    PortMapStatus status;
};
struct Changed {
    PublicEndpoints endpoints;
    PortMapStatus status;
    std::string reason;  // "address", "port" or "ports"
};
struct Failed {
    MappingReason reason;
};
struct Lost {
    MappingReason reason;
};
struct Restored {
    std::uint64_t count = 0;
};
struct Released {
    std::uint64_t removed = 0;
    std::uint64_t remaining = 0;
};
}  // namespace mapping_event

using MappingEvent =
    std::variant<mapping_event::Cleaned, mapping_event::Mapped, mapping_event::Changed, mapping_event::Failed,
                 mapping_event::Lost, mapping_event::Restored, mapping_event::Released>;

}  // namespace vemo::portmap
