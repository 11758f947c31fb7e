#pragma once
// The mapping record: a small text file listing every router mapping this node holds, so that
// the next start can release what a crashed run left open. The text codec is pure; the file
// functions read it with a size bound and replace it whole, never in place.
//
//   vemo-portmap 1
//   pcp<TAB>udp<TAB>192.168.1.1<TAB>192.168.1.20:50000<TAB>50000<TAB>1767225600<TAB>nonce=<24 hex digits>
//   upnp<TAB>tcp<TAB>...<TAB>permanent<TAB>service=WANIPConnection:1<TAB>control=http://...<TAB>description=...
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "portmap/igd_wire.hpp"
#include "portmap/lease.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

inline constexpr std::string_view record_format_line = "vemo-portmap 1";
inline constexpr std::size_t max_record_entries = 256;
inline constexpr std::size_t max_record_bytes = 65536;
inline constexpr std::size_t max_record_value_bytes = 512;

// One mapping as recorded.
struct MappingRecord {
    PortMapMethod method = PortMapMethod::Pcp;
    PortMapProtocol protocol = PortMapProtocol::Udp;
    Ipv4Octets gateway{};
    SocketAddress internal;  // IPv4
    std::uint16_t external_port = 0;
    std::optional<std::uint64_t> expiry;  // UNIX seconds after which it has lapsed; none = permanent
    std::optional<PcpNonce> nonce;
    std::optional<WanService> service;
    std::optional<std::string> control;
    std::optional<std::string> description;

    friend bool operator==(const MappingRecord&, const MappingRecord&) = default;
};

// The file's path and its entries as last read or written.
struct MappingRecordFile {
    std::string path;
    std::vector<MappingRecord> entries;
};

// The record's text: the format line and one line per entry. RecordUnusable "too many
// entries", "unsafe field" (a control URL or description that is empty, too long or not
// printable ASCII) or "file too large".
Result<std::string, PortMapError> format_mapping_record(const std::vector<MappingRecord>& entries);

// Reads a whole record text (the file's bytes); every defect refuses the whole text with one
// RecordUnusable detail.
Result<std::vector<MappingRecord>, PortMapError> parse_mapping_record(std::string_view bytes);

// Reads the file; a missing file is an empty record.
Result<MappingRecordFile, PortMapError> read_mapping_record(const std::string& path);

// Replaces the file with the entries in one atomic step (a new private temporary file in the
// same folder, flushed, renamed over the old one), creating a missing folder first. The record's
// entries always equal the file's: they become the new list once the rename is done, even when
// flushing the folder after it fails (the failure is still returned); a failure before the rename
// leaves the file and the list as they were.
Result<void, PortMapError> write_mapping_record(MappingRecordFile& record, std::vector<MappingRecord> entries);

// The entry for a granted lease; the expiry is `now` (UNIX seconds) plus its lifetime.
MappingRecord record_entry_for_lease(const Lease& lease, std::uint64_t now);

// The entries without any that maps the same gateway, protocol and internal endpoint as
// `entry`, followed by `entry`: a lease's new entry replaces its old one in a single write.
std::vector<MappingRecord> entries_with(const std::vector<MappingRecord>& entries, const MappingRecord& entry);

// Exactly 24 hex digits (either case) as a nonce.
std::optional<PcpNonce> parse_nonce_hex(std::string_view text);

}  // namespace vemo::portmap
