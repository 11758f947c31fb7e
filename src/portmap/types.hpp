#pragma once
// The port mapper's shared vocabulary: methods, protocols, the one error type with its texts,
// requests, granted leases, the mapper's configuration and its clock. No I/O here.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/address.hpp"
#include "portmap/igd_types.hpp"

namespace vemo::portmap {

// The ways of asking a gateway for a mapping, in the order they are tried by default.
enum class PortMapMethod : std::uint8_t { Pcp = 0, NatPmp = 1, Upnp = 2 };
enum class PortMapProtocol : std::uint8_t { Udp = 0, Tcp = 1 };

// "PCP", "NAT-PMP", "UPnP IGD".
std::string_view method_display_name(PortMapMethod method);
// "UDP", "TCP".
std::string_view protocol_display_name(PortMapProtocol protocol);

// How usable an external address that a gateway reports is for reaching this computer.
enum class AddressClass : std::uint8_t { Public = 0, Shared = 1, Private = 2, Unusable = 3 };

// Shared for 100.64/10 (carrier-grade NAT); Private for 10/8, 172.16/12, 192.168/16; Unusable
// for 0/8, 127/8, 169.254/16, 192.0.0/24, the documentation and benchmark ranges, 224/4 and
// 240/4; Public otherwise.
AddressClass classify_external_address(Ipv4Octets address);

// A route through a VPN tunnel reaches the VPN's network, not the home router.
bool is_vpn_interface(const std::optional<std::string>& name);

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

// The current monotonic instant, read from the system.
Instant system_clock();

// A shared source of monotonic instants. Every instant the mapper keeps comes from it, so tests
// can move time by hand; copies share one callable. Default-constructed, it reads system_clock.
class Clock {
public:
    Clock();
    explicit Clock(std::function<Instant()> now);
    Instant operator()() const { return (*now_)(); }

private:
    std::shared_ptr<const std::function<Instant()>> now_;
};

struct Ipv4Endpoint {
    Ipv4Octets address{};
    std::uint16_t port = 0;
    friend bool operator==(const Ipv4Endpoint&, const Ipv4Endpoint&) = default;
};

// The kinds of a failed local I/O call, each with its fixed lower-case words (io_error_text).
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    QuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    InProgress,
    TooManyOpenFiles,
    InputOutput,
    Other,
    Uncategorized,
};

std::string_view io_error_text(IoErrorKind kind);
// The kind of an errno value; numbers without a kind of their own are Uncategorized.
IoErrorKind io_error_kind_from_errno(int error_number);

// The tag numbers are fixed: they are part of what callers record.
enum class PortMapErrorKind : std::uint8_t {
    LocalIo = 0,
    NoGateway = 1,
    NoAnswer = 2,
    InvalidReply = 3,
    Refused = 4,
    OtherVersion = 5,
    PermanentOnly = 6,
    NotLocalGateway = 7,
    NoWanService = 8,
    NotThisRelays = 9,
    OtherMethod = 10,
    NoneGranted = 11,
    RecordUnusable = 12,
    InvalidRequest = 13,
};

struct MethodFailure;

// Every failure of the mapper. Only the fields of its kind carry meaning:
//   LocalIo: io;  InvalidReply, RecordUnusable, InvalidRequest: detail (a fixed phrase);
//   Refused: method, code and detail (the result code's text);  NoneGranted: failures.
struct PortMapError {
    PortMapErrorKind kind = PortMapErrorKind::NoAnswer;
    IoErrorKind io = IoErrorKind::Other;
    std::string detail;
    PortMapMethod method = PortMapMethod::Pcp;
    std::uint16_t code = 0;
    std::vector<MethodFailure> failures;

    static PortMapError local_io(IoErrorKind io);
    static PortMapError no_gateway();
    static PortMapError no_answer();
    static PortMapError invalid_reply(std::string_view detail);
    static PortMapError refused(PortMapMethod method, std::uint16_t code, std::string_view text);
    static PortMapError other_version();
    static PortMapError permanent_only();
    static PortMapError not_local_gateway();
    static PortMapError no_wan_service();
    static PortMapError not_this_relays();
    static PortMapError other_method();
    static PortMapError none_granted(std::vector<MethodFailure> failures);
    static PortMapError record_unusable(std::string_view detail);
    static PortMapError invalid_request(std::string_view detail);

    // The display text: a lower-case phrase without a final full stop.
    std::string text() const;

    friend bool operator==(const PortMapError&, const PortMapError&);
};

// One method that failed, with its error, in the order tried.
struct MethodFailure {
    PortMapMethod method = PortMapMethod::Pcp;
    PortMapError error;
    friend bool operator==(const MethodFailure&, const MethodFailure&) = default;
};

struct MapRequest {
    Duration lifetime{};              // at least 1 s
    std::uint16_t internal_port = 0;  // not 0
    std::uint16_t external_port = 0;  // the port suggested to the gateway
    PortMapProtocol protocol = PortMapProtocol::Udp;
};

using PcpNonce = std::array<std::uint8_t, 12>;

// What each method needs to renew or release its own lease.
struct PcpLease {
    PcpNonce nonce{};
};
struct NatPmpLease {};
using LeaseDetail = std::variant<PcpLease, NatPmpLease, UpnpLease>;

// A granted mapping.
struct Lease {
    LeaseDetail detail;
    Duration requested_lifetime{};
    Instant granted_at{};                   // from the mapper's Clock
    std::optional<std::uint32_t> lifetime;  // granted, whole seconds; none = a permanent UPnP IGD lease
    Ipv4Octets gateway{};
    Ipv4Endpoint internal;  // this computer's address towards the gateway, the request's port
    Ipv4Endpoint external;  // as the gateway reported it
    PortMapProtocol protocol = PortMapProtocol::Udp;
    PortMapMethod method = PortMapMethod::Pcp;
};

// Owned by the caller and moved into the Mapper.
struct MapperConfig {
    std::vector<PortMapMethod> methods{PortMapMethod::Pcp, PortMapMethod::NatPmp, PortMapMethod::Upnp};
    std::string description = "vemo relay";              // the UPnP IGD mapping description
    Duration request_timeout = std::chrono::seconds(2);  // one exchange with the gateway
    Clock clock;
    std::uint16_t gateway_port = 5351;  // PCP and NAT-PMP
    Ipv4Endpoint ssdp{{239, 255, 255, 250}, 1900};
    std::optional<Ipv4Octets> gateway;  // none: found from the default route
    bool allow_permanent = true;        // accept a permanent UPnP IGD lease when timed ones are refused
};

// The lifetime as sent on the wire: whole seconds, capped at 2^32 - 1.
std::uint32_t wire_lifetime(Duration lifetime);

}  // namespace vemo::portmap
