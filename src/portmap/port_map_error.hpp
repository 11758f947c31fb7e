#pragma once
// The port mapper's one error type: every failure of the mapper, its method steps, the mapping
// record and the check is a PortMapError with a fixed lower-case text. A failed local I/O call
// carries its kind, one of the platform's usual kinds with their fixed words; the socket and file
// helpers below report std::error_code, which port_map_error_from_io turns into one.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "portmap/method.hpp"

namespace vemo::portmap {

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

// The kind of an I/O error code. The network library and the file helpers report errno values
// (system or generic category), the only codes the mapper meets.
IoErrorKind io_error_kind(const std::error_code& error);

// Time-outs and would-block mean the gateway said nothing: NoAnswer; any other kind is LocalIo.
PortMapError port_map_error_from_io(IoErrorKind kind);
PortMapError port_map_error_from_io(const std::error_code& error);

}  // namespace vemo::portmap
