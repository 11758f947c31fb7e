/*
 * Supplies the texts of I/O error kinds, the mapping from errno numbers to those kinds, the
 * PortMapError constructors, its display text and equality, and the rule that turns an I/O failure
 * into a PortMapError. io_kind_texts is indexed directly by the enum's value. A compile-time check
 * ties its order and length to IoErrorKind, so a new kind without a line there stops the build.
 * errno_kinds is searched in order, and a number it lacks becomes Uncategorized. Each named
 * constructor sets its kind and that kind's fields, leaving the rest at their defaults.
 */
#include "portmap/port_map_error.hpp"

#include <cerrno>

namespace vemo::portmap {

namespace {

struct IoKindText {
    IoErrorKind kind;
    std::string_view text;
};

// One line per kind, in the enum's order (checked below).
constexpr IoKindText io_kind_texts[] = {
    {IoErrorKind::NotFound, "entity not found"},
    {IoErrorKind::PermissionDenied, "permission denied"},
    {IoErrorKind::ConnectionRefused, "connection refused"},
    {IoErrorKind::ConnectionReset, "connection reset"},
    {IoErrorKind::HostUnreachable, "host unreachable"},
    {IoErrorKind::NetworkUnreachable, "network unreachable"},
    {IoErrorKind::ConnectionAborted, "connection aborted"},
    {IoErrorKind::NotConnected, "not connected"},
    {IoErrorKind::AddrInUse, "address in use"},
    {IoErrorKind::AddrNotAvailable, "address not available"},
    {IoErrorKind::NetworkDown, "network down"},
    {IoErrorKind::BrokenPipe, "broken pipe"},
    {IoErrorKind::AlreadyExists, "entity already exists"},
    {IoErrorKind::WouldBlock, "operation would block"},
    {IoErrorKind::NotADirectory, "not a directory"},
    {IoErrorKind::IsADirectory, "is a directory"},
    {IoErrorKind::DirectoryNotEmpty, "directory not empty"},
    {IoErrorKind::ReadOnlyFilesystem, "read-only filesystem or storage medium"},
    {IoErrorKind::FilesystemLoop, "filesystem loop or indirection limit (e.g. symlink loop)"},
    {IoErrorKind::StaleNetworkFileHandle, "stale network file handle"},
    {IoErrorKind::InvalidInput, "invalid input parameter"},
    {IoErrorKind::InvalidData, "invalid data"},
    {IoErrorKind::TimedOut, "timed out"},
    {IoErrorKind::WriteZero, "write zero"},
    {IoErrorKind::StorageFull, "no storage space"},
    {IoErrorKind::NotSeekable, "seek on unseekable file"},
    {IoErrorKind::QuotaExceeded, "quota exceeded"},
    {IoErrorKind::FileTooLarge, "file too large"},
    {IoErrorKind::ResourceBusy, "resource busy"},
    {IoErrorKind::ExecutableFileBusy, "executable file busy"},
    {IoErrorKind::Deadlock, "deadlock"},
    {IoErrorKind::CrossesDevices, "cross-device link or rename"},
    {IoErrorKind::TooManyLinks, "too many links"},
    {IoErrorKind::InvalidFilename, "invalid filename"},
    {IoErrorKind::ArgumentListTooLong, "argument list too long"},
    {IoErrorKind::Interrupted, "operation interrupted"},
    {IoErrorKind::Unsupported, "unsupported"},
    {IoErrorKind::UnexpectedEof, "unexpected end of file"},
    {IoErrorKind::OutOfMemory, "out of memory"},
    {IoErrorKind::InProgress, "in progress"},
    {IoErrorKind::TooManyOpenFiles, "too many open files"},
    {IoErrorKind::InputOutput, "input/output error"},
    {IoErrorKind::Other, "other error"},
    {IoErrorKind::Uncategorized, "uncategorized error"},
};

// True only if entry i has kind i for every i and the table ends exactly at Uncategorized, the
// last enumerator. For example, dropping the line at position 5 moves ConnectionAborted (value 6)
// to index 5, and the check fails.
constexpr bool io_table_in_order() {
    for (std::size_t i = 0; i < std::size(io_kind_texts); ++i)
        if (static_cast<std::size_t>(io_kind_texts[i].kind) != i) return false;
    return std::size(io_kind_texts) == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1;
}
static_assert(io_table_in_order());

struct ErrnoKind {
    int number;
    IoErrorKind kind;
};

// The usual reading of POSIX error numbers; both "would block" spellings share one number here.
constexpr ErrnoKind errno_kinds[] = {
    {E2BIG, IoErrorKind::ArgumentListTooLong},
    {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    {EBUSY, IoErrorKind::ResourceBusy},
    {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {ECONNREFUSED, IoErrorKind::ConnectionRefused},
    {ECONNRESET, IoErrorKind::ConnectionReset},
    {EDEADLK, IoErrorKind::Deadlock},
    {EDQUOT, IoErrorKind::QuotaExceeded},
    {EEXIST, IoErrorKind::AlreadyExists},
    {EFBIG, IoErrorKind::FileTooLarge},
    {EHOSTUNREACH, IoErrorKind::HostUnreachable},
    {EINTR, IoErrorKind::Interrupted},
    {EINVAL, IoErrorKind::InvalidInput},
    {EISDIR, IoErrorKind::IsADirectory},
    {ELOOP, IoErrorKind::FilesystemLoop},
    {ENOENT, IoErrorKind::NotFound},
    {ENOMEM, IoErrorKind::OutOfMemory},
    {ENOSPC, IoErrorKind::StorageFull},
    {ENOSYS, IoErrorKind::Unsupported},
    {EMLINK, IoErrorKind::TooManyLinks},
    {ENAMETOOLONG, IoErrorKind::InvalidFilename},
    {ENETDOWN, IoErrorKind::NetworkDown},
    {ENETUNREACH, IoErrorKind::NetworkUnreachable},
    {ENOTCONN, IoErrorKind::NotConnected},
    {ENOTDIR, IoErrorKind::NotADirectory},
    {ENOTEMPTY, IoErrorKind::DirectoryNotEmpty},
    {EPIPE, IoErrorKind::BrokenPipe},
    {EROFS, IoErrorKind::ReadOnlyFilesystem},
    {ESPIPE, IoErrorKind::NotSeekable},
    {ESTALE, IoErrorKind::StaleNetworkFileHandle},
    {ETIMEDOUT, IoErrorKind::TimedOut},
    {ETXTBSY, IoErrorKind::ExecutableFileBusy},
    {EXDEV, IoErrorKind::CrossesDevices},
    {EINPROGRESS, IoErrorKind::InProgress},
    {EMFILE, IoErrorKind::TooManyOpenFiles},
    {EIO, IoErrorKind::InputOutput},
    {EACCES, IoErrorKind::PermissionDenied},
    {EPERM, IoErrorKind::PermissionDenied},
    {EAGAIN, IoErrorKind::WouldBlock},
};

}  // namespace

// The kind's value is the index. A value beyond the table, reachable only through a cast, gives
// the Uncategorized text.
std::string_view io_error_text(IoErrorKind kind) {
    auto i = static_cast<std::size_t>(kind);
    return i < std::size(io_kind_texts) ? io_kind_texts[i].text : "uncategorized error";
}

IoErrorKind io_error_kind_from_errno(int error_number) {
    // Tested before the table. Where EWOULDBLOCK and EAGAIN are different numbers, both still map
    // to WouldBlock; where they are equal, this test and the table's EAGAIN line agree.
    if (error_number == EWOULDBLOCK) return IoErrorKind::WouldBlock;
    // The first matching line wins. EACCES and EPERM both land on PermissionDenied, so a kind
    // cannot be turned back into one errno.
    for (const auto& e : errno_kinds)
        if (e.number == error_number) return e.kind;
    return IoErrorKind::Uncategorized;
}

namespace {
// A default PortMapError with only its kind set: io stays Other, method Pcp, code 0, and detail
// and failures stay empty.
PortMapError with_kind(PortMapErrorKind kind) {
    PortMapError e;
    e.kind = kind;
    return e;
}
PortMapError with_detail(PortMapErrorKind kind, std::string_view detail) {
    PortMapError e = with_kind(kind);
    // Copies the view into an owned string, so the caller's text need not outlive the error.
    e.detail = std::string(detail);
    return e;
}
}  // namespace

PortMapError PortMapError::local_io(IoErrorKind io) {
    PortMapError e = with_kind(PortMapErrorKind::LocalIo);
    e.io = io;
    return e;
}
PortMapError PortMapError::no_gateway() { return with_kind(PortMapErrorKind::NoGateway); }
PortMapError PortMapError::no_answer() { return with_kind(PortMapErrorKind::NoAnswer); }
PortMapError PortMapError::invalid_reply(std::string_view detail) {
    return with_detail(PortMapErrorKind::InvalidReply, detail);
}
// Refused keeps the method and the result code beside the text, and text() shows all three.
PortMapError PortMapError::refused(PortMapMethod method, std::uint16_t code, std::string_view text) {
    PortMapError e = with_detail(PortMapErrorKind::Refused, text);
    e.method = method;
    e.code = code;
    return e;
}
PortMapError PortMapError::other_version() { return with_kind(PortMapErrorKind::OtherVersion); }
PortMapError PortMapError::permanent_only() { return with_kind(PortMapErrorKind::PermanentOnly); }
PortMapError PortMapError::not_local_gateway() { return with_kind(PortMapErrorKind::NotLocalGateway); }
PortMapError PortMapError::no_wan_service() { return with_kind(PortMapErrorKind::NoWanService); }
PortMapError PortMapError::not_this_relays() { return with_kind(PortMapErrorKind::NotThisRelays); }
PortMapError PortMapError::other_method() { return with_kind(PortMapErrorKind::OtherMethod); }
// The failures keep the order given, and text() lists them in that order.
PortMapError PortMapError::none_granted(std::vector<MethodFailure> failures) {
    PortMapError e = with_kind(PortMapErrorKind::NoneGranted);
    e.failures = std::move(failures);
    return e;
}
PortMapError PortMapError::record_unusable(std::string_view detail) {
    return with_detail(PortMapErrorKind::RecordUnusable, detail);
}
PortMapError PortMapError::invalid_request(std::string_view detail) {
    return with_detail(PortMapErrorKind::InvalidRequest, detail);
}

// Each text comes from the kind plus only the fields that kind uses. For NoneGranted, each
// failure's method name and its own text() are appended after "; ", so the result reads "no
// protocol granted a mapping; <method>: <its text>" and so on.
std::string PortMapError::text() const {
    switch (kind) {
        case PortMapErrorKind::LocalIo: return "local I/O failed (" + std::string(io_error_text(io)) + ")";
        case PortMapErrorKind::NoGateway: return "no IPv4 default gateway";
        case PortMapErrorKind::NoAnswer: return "no answer";
        case PortMapErrorKind::InvalidReply: return "invalid reply (" + detail + ")";
        case PortMapErrorKind::Refused:
            return std::string(method_display_name(method)) + " refused: " + detail + " (code " + std::to_string(code) +
                   ")";
        case PortMapErrorKind::OtherVersion: return "gateway speaks another protocol version";
        case PortMapErrorKind::PermanentOnly: return "gateway grants only permanent leases";
        case PortMapErrorKind::NotLocalGateway: return "address is not the local gateway";
        case PortMapErrorKind::NoWanService: return "no UPnP gateway with a WAN connection service";
        case PortMapErrorKind::NotThisRelays: return "mapping is not this relay's";
        case PortMapErrorKind::OtherMethod: return "mapping was made with another protocol";
        case PortMapErrorKind::NoneGranted: {
            std::string out = "no protocol granted a mapping";
            for (const auto& f : failures) {
                out += "; ";
                out += method_display_name(f.method);
                out += ": ";
                out += f.error.text();
            }
            return out;
        }
        case PortMapErrorKind::RecordUnusable: return "mapping record unusable (" + detail + ")";
        case PortMapErrorKind::InvalidRequest: return "invalid request (" + detail + ")";
    }
    // Reached only for a kind value outside the enum, which gets the NoAnswer text.
    return "no answer";
}

// Every field is compared, including those the kind does not use. Two errors of the same kind are
// therefore equal only when their unused fields also match, as they do when both come from the
// named constructors.
bool operator==(const PortMapError& a, const PortMapError& b) {
    return a.kind == b.kind && a.io == b.io && a.detail == b.detail && a.method == b.method && a.code == b.code &&
           a.failures == b.failures;
}

// Uses the value alone, whatever the code's category.
IoErrorKind io_error_kind(const std::error_code& error) { return io_error_kind_from_errno(error.value()); }

PortMapError port_map_error_from_io(IoErrorKind kind) {
    if (kind == IoErrorKind::TimedOut || kind == IoErrorKind::WouldBlock) return PortMapError::no_answer();
    return PortMapError::local_io(kind);
}

PortMapError port_map_error_from_io(const std::error_code& error) {
    return port_map_error_from_io(io_error_kind(error));
}

}  // namespace vemo::portmap
