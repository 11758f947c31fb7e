/*
 * Reads, writes and edits the on-disk record of port mappings. It is a text file whose first line
 * is record_format_line, followed by one tab-separated line per mapping: method, protocol,
 * gateway, internal address:port, external port, expiry or "permanent", then optional key=value
 * fields. Parsing is all-or-nothing: one bad line makes the whole record unusable. Writing formats
 * the full list, replaces the file through a randomly named temporary, takes the new list once the
 * rename is done and then sweeps stale temporaries. record_entry_for_lease turns a lease into an
 * entry, and entries_with puts it in place of any earlier entry for the same mapping.
 */
#include "portmap/record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "common/address.hpp"
#include "common/file.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "portmap/http_response.hpp"

namespace vemo::portmap {

namespace {

std::optional<PortMapMethod> method_from_word(std::string_view word) {
    if (word == "pcp") return PortMapMethod::Pcp;
    if (word == "natpmp") return PortMapMethod::NatPmp;
    if (word == "upnp") return PortMapMethod::Upnp;
    return std::nullopt;
}

std::optional<PortMapProtocol> protocol_from_word(std::string_view word) {
    if (iequals_ascii(word, "udp")) return PortMapProtocol::Udp;
    if (iequals_ascii(word, "tcp")) return PortMapProtocol::Tcp;
    return std::nullopt;
}

// 1 to 512 bytes, each from space to "~": no TAB, line end or control byte can enter a line.
bool is_safe_value(std::string_view value) {
    // char may be signed. A byte of 0x80 or above is then negative and fails the first test, and
    // otherwise it fails the second, so only printable ASCII passes.
    if (value.empty() || value.size() > max_record_value_bytes) return false;
    for (char c : value)
        if (c < ' ' || c > '~') return false;
    return true;
}

std::optional<std::uint16_t> parse_u16(std::string_view text, bool plus_allowed) {
    auto value = plus_allowed ? parse_plus_decimal(text) : parse_decimal(text);
    // Larger values are rejected rather than wrapped: 70000 gives nullopt, not 4464.
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<SocketAddress> parse_endpoint(std::string_view text) {
    // Splits at the last colon, so the text before it must be an IPv4 address and the text after
    // it a plain decimal port with no plus sign.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = parse_ipv4(text.substr(0, colon));
    auto port = parse_u16(text.substr(colon + 1), false);
    if (!address || !port) return std::nullopt;
    return SocketAddress::v4(*address, *port);
}

PortMapError unusable(std::string_view detail) { return PortMapError::record_unusable(detail); }

Result<MappingRecord, PortMapError> parse_entry(std::string_view line) {
    // Fields 0 to 5 are positional and required; anything after them is key=value.
    auto fields = split(line, '\t');
    if (fields.size() < 6) return unusable("short entry");
    MappingRecord entry;

    auto method = method_from_word(fields[0]);
    if (!method) return unusable("bad method");
    entry.method = *method;
    auto protocol = protocol_from_word(fields[1]);
    if (!protocol) return unusable("bad protocol");
    entry.protocol = *protocol;
    auto gateway = parse_ipv4(fields[2]);
    if (!gateway) return unusable("bad gateway");
    entry.gateway = *gateway;
    auto internal = parse_endpoint(fields[3]);
    if (!internal) return unusable("bad internal endpoint");
    entry.internal = *internal;
    auto external = parse_u16(fields[4], true);
    if (!external) return unusable("bad external port");
    entry.external_port = *external;
    // Zero is refused as a port on either side, even though the parsers accept it.
    if (entry.internal.port == 0 || entry.external_port == 0) return unusable("bad port");
    if (fields[5] != "permanent") {
        auto expiry = parse_decimal(fields[5]);
        if (!expiry) return unusable("bad expiry");
        entry.expiry = *expiry;
    }

    for (std::size_t i = 6; i < fields.size(); ++i) {
        std::string_view field = fields[i];
        // The first "=" splits the field, so a value may itself contain "=".
        auto eq = field.find('=');
        if (eq == std::string_view::npos) return unusable("bad field");
        std::string_view key = field.substr(0, eq);
        std::string_view value = field.substr(eq + 1);
        if (!is_safe_value(value)) return unusable("bad field");
        if (key == "service") {
            // Each key may appear once. A repeat, an unknown key or a value that fails to parse
            // rejects the entry, and with it the whole record.
            if (entry.service) return unusable("repeated field");
            entry.service = wan_service_from_name(value);
            if (!entry.service) return unusable("bad service");
        } else if (key == "control") {
            if (entry.control) return unusable("repeated field");
            entry.control = std::string(value);
        } else if (key == "description") {
            if (entry.description) return unusable("repeated field");
            entry.description = std::string(value);
        } else if (key == "nonce") {
            if (entry.nonce) return unusable("repeated field");
            entry.nonce = parse_nonce_hex(value);
            if (!entry.nonce) return unusable("bad nonce");
        } else {
            return unusable("unknown field");
        }
    }

    // PCP needs its nonce, and only UPnP entries may lack an expiry. UPnP needs control, service
    // and description.
    switch (entry.method) {
        case PortMapMethod::Pcp:
            if (!entry.nonce) return unusable("incomplete entry");
            if (!entry.expiry) return unusable("only UPnP leases can be permanent");
            break;
        case PortMapMethod::NatPmp:
            if (!entry.expiry) return unusable("only UPnP leases can be permanent");
            break;
        case PortMapMethod::Upnp:
            if (!entry.control || !entry.service || !entry.description) return unusable("incomplete entry");
            break;
    }
    return entry;
}

// Removes the temporary files that writes killed mid-way left next to the record: names made of
// the record's own name, a random token and ".tmp". Only the one owner writes the record, so
// none of them belongs to a write in progress.
void remove_left_over_temporaries(const std::string& path) {
    const std::string parent = parent_directory(path);
    // The prefix is the file-name part of path plus ".". With parent "/" the path "/rec" gives
    // "rec.", with parent "dir" the path "dir/rec" gives "rec.", and with an empty parent the
    // whole path is used.
    const std::string prefix = path.substr(parent.empty() ? 0 : parent.size() + (parent == "/" ? 0 : 1)) + ".";
    std::error_code ec;
    std::filesystem::directory_iterator it(parent.empty() ? "." : parent, ec);
    // An error from listing or advancing ends the sweep silently, and a failed unlink is ignored.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        // The text between the prefix and ".tmp" must pass is_token_text, so other files that
        // share the prefix are left alone.
        const std::string token = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        if (is_token_text(token)) ::unlink(it->path().c_str());
    }
}

}  // namespace

std::optional<PcpNonce> parse_nonce_hex(std::string_view text) {
    // Exactly 24 hex digits for 12 bytes. Upper-case letters are folded first, so either case
    // decodes.
    if (text.size() != 24) return std::nullopt;
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return hex_decode_fixed<12>(lower);
}

Result<std::string, PortMapError> format_mapping_record(const std::vector<MappingRecord>& entries) {
    if (entries.size() > max_record_entries) return unusable("too many entries");
    // The header comes first even for an empty list, so an empty list still writes a file that
    // parses.
    std::string text(record_format_line);
    text += '\n';
    for (const MappingRecord& e : entries) {
        text += method_word(e.method);
        text += e.protocol == PortMapProtocol::Tcp ? "\ttcp\t" : "\tudp\t";
        text += format_ipv4(e.gateway);
        text += '\t';
        text += format_ipv4(e.internal.ip.v4_octets()) + ":" + std::to_string(e.internal.port);
        text += '\t';
        text += std::to_string(e.external_port);
        text += '\t';
        text += e.expiry ? std::to_string(*e.expiry) : std::string("permanent");
        // Only control and description are checked for unsafe bytes. The nonce is written as hex
        // and the service as its name from wan_service_name.
        if (e.nonce) text += "\tnonce=" + hex_encode(ByteView(e.nonce->data(), e.nonce->size()));
        if (e.service) text += "\tservice=" + std::string(wan_service_name(*e.service));
        for (auto [key, value] : {std::pair{"control", &e.control}, std::pair{"description", &e.description}}) {
            if (!*value) continue;
            if (!is_safe_value(**value)) return unusable("unsafe field");
            text += '\t';
            text += key;
            text += '=';
            text += **value;
        }
        text += '\n';
    }
    // Uses the same limit as parse_mapping_record, so a written file is never too large to read
    // back.
    if (text.size() > max_record_bytes) return unusable("file too large");
    return text;
}

Result<std::vector<MappingRecord>, PortMapError> parse_mapping_record(std::string_view bytes) {
    if (bytes.size() > max_record_bytes) return unusable("file too large");
    if (!is_valid_utf8(bytes)) return unusable("unreadable");
    std::vector<MappingRecord> entries;
    bool first = true;
    std::size_t start = 0;
    // The first pass runs even for empty input, so a file with no bytes fails as "unknown version"
    // instead of reading as an empty list. A final newline ends the loop without producing an
    // extra empty line.
    while (start < bytes.size() || first) {
        auto end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (first) {
            if (line != record_format_line) return unusable("unknown version");
            first = false;
            continue;
        }
        if (line.empty()) continue;
        // Checked before each entry, so the record can hold max_record_entries lines, and the next
        // line fails.
        if (entries.size() == max_record_entries) return unusable("too many entries");
        auto entry = parse_entry(line);
        if (!entry) return entry.error();
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<MappingRecordFile, PortMapError> read_mapping_record(const std::string& path) {
    // Non-blocking, so a FIFO planted at the path reads as empty instead of hanging the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file is an empty record, not an error. Any other open failure reports its I/O
        // kind.
        if (errno == ENOENT) return MappingRecordFile{path, {}};
        return PortMapError::local_io(io_error_kind_from_errno(errno));
    }
    // One byte more than the limit. A longer file fills the buffer, and parse_mapping_record then
    // rejects it as too large without the rest being read.
    std::string bytes(max_record_bytes + 1, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            // An interrupted read is retried; any other read failure makes the record unusable.
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) return unusable("unreadable");
    bytes.resize(got);
    auto entries = parse_mapping_record(bytes);
    if (!entries) return entries.error();
    return MappingRecordFile{path, std::move(*entries)};
}

Result<void, PortMapError> write_mapping_record(MappingRecordFile& record, std::vector<MappingRecord> entries) {
    auto text = format_mapping_record(entries);
    if (!text) return text.error();

    // On a fresh machine the folder may not be there yet.
    const std::string parent = parent_directory(record.path);
    // Errors here are ignored; a folder that cannot be made shows up as a failure of the replace
    // below.
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
    }
    // A new private file under a name nobody can guess: a link or file planted at a fixed
    // temporary name can neither redirect the write nor lend it a wider mode.
    auto token = random_token();
    if (!token) return PortMapError::local_io(IoErrorKind::Other);
    const std::string temp = record.path + "." + *token + ".tmp";
    bool renamed = false;
    const std::error_code ec = replace_file_atomically(record.path, *text, temp, &renamed);
    // The list is what the file holds: once the rename is done, a failed flush after it leaves the
    // new content in place for the next start to read, so the list takes it too.
    if (renamed) record.entries = std::move(entries);
    if (ec) return port_map_error_from_io(ec);
    // Runs only after the replace reports no error.
    remove_left_over_temporaries(record.path);
    return {};
}

MappingRecord record_entry_for_lease(const Lease& lease, std::uint64_t now) {
    MappingRecord entry;
    entry.method = lease.method;
    entry.protocol = lease.protocol;
    entry.gateway = lease.gateway;
    entry.internal = lease.internal;
    entry.external_port = lease.external.port;
    if (lease.lifetime) {
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // Saturates instead of wrapping: with now at max - 5 and a lifetime of 10, the expiry is
        // max. A lease with no lifetime keeps no expiry and is written as permanent.
        entry.expiry = now > max - *lease.lifetime ? max : now + *lease.lifetime;
    }
    if (const auto* pcp = std::get_if<PcpLease>(&lease.detail)) entry.nonce = pcp->nonce;
    if (const auto* upnp = std::get_if<UpnpLease>(&lease.detail)) {
        entry.control = format_http_url(upnp->control_url);
        entry.service = upnp->service;
        entry.description = upnp->description;
    }
    return entry;
}

std::vector<MappingRecord> entries_with(const std::vector<MappingRecord>& entries, const MappingRecord& entry) {
    std::vector<MappingRecord> out;
    out.reserve(entries.size() + 1);
    // An entry is identified by gateway, protocol and internal endpoint. Method and external port
    // are not compared, so the new entry replaces every earlier one with that identity and always
    // goes last.
    for (const MappingRecord& e : entries)
        if (e.gateway != entry.gateway || e.protocol != entry.protocol || e.internal != entry.internal)
            out.push_back(e);
    out.push_back(entry);
    return out;
}

}  // namespace vemo::portmap
