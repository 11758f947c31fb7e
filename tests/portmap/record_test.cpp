// The mapping record: its text in both directions, every refusal of the reader and the writer,
// entries made from leases, and the file functions (missing file and folder, planted links,
// failed writes that leave the old file).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "portmap/record.hpp"
#include "support/descriptors.hpp"
#include "support/paths.hpp"

namespace vemo::portmap {
namespace {

namespace fs = std::filesystem;

// Twelve bytes, written in the record as 24 hex digits; the bytes 0x0a, 0x0b and 0xfe put letter
// digits in the text, so the case rules of the reader and the writer get tested.
constexpr PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xfe};

// The base entry: the NAT-PMP and UPnP builders copy it and change only method fields, so all
// three share gateway, protocol family, internal endpoint and external port.
MappingRecord pcp_entry() {
    MappingRecord e;
    e.method = PortMapMethod::Pcp;
    e.protocol = PortMapProtocol::Udp;
    e.gateway = {192, 168, 1, 1};
    e.internal = SocketAddress::v4({192, 168, 1, 20}, 50000);
    e.external_port = 50001;
    e.expiry = 1767225600;
    e.nonce = nonce;
    return e;
}

// NAT-PMP keeps no nonce; with it reset, the formatter writes only the six fixed fields, as the
// expected natpmp line in the format test shows.
MappingRecord natpmp_entry() {
    MappingRecord e = pcp_entry();
    e.method = PortMapMethod::NatPmp;
    e.protocol = PortMapProtocol::Tcp;
    e.nonce.reset();
    return e;
}

// Without an expiry the entry is written as "permanent"; WanPppConnection1 must come out as
// "WANPPPConnection:1", and control and description fill the UPnP fields.
MappingRecord upnp_entry() {
    MappingRecord e = pcp_entry();
    e.method = PortMapMethod::Upnp;
    e.nonce.reset();
    e.expiry.reset();
    e.service = WanService::WanPppConnection1;
    e.control = "http://192.168.1.1:5000/ctl/IPConn";
    e.description = "vemo relay";
    return e;
}

// The format line: an empty list formats to exactly this, and the reader refuses any other first
// line as "unknown version".
const std::string head = "vemo-portmap 1\n";
// Tab-separated: method, protocol, gateway, internal endpoint, external port and expiry, then
// key=value fields; the nonce is the PCP one.
const std::string pcp_line =
    "pcp\tudp\t192.168.1.1\t192.168.1.20:50000\t50001\t1767225600\tnonce=0102030405060708090a0bfe";
// The optional fields come in the order service, control, description, each as key=value after a
// tab.
const std::string upnp_line =
    "upnp\tudp\t192.168.1.1\t192.168.1.20:50000\t50001\tpermanent\tservice=WANPPPConnection:1\t"
    "control=http://192.168.1.1:5000/ctl/IPConn\tdescription=vemo relay";

// The writer keeps the given entry order and ends every line, the last one included, with a line
// feed.
TEST(MappingRecordText, FormatsEachMethodInFieldOrder) {
    auto text = format_mapping_record({pcp_entry(), natpmp_entry(), upnp_entry()});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, head + pcp_line + "\n" + "natpmp\ttcp\t192.168.1.1\t192.168.1.20:50000\t50001\t1767225600\n" +
                         upnp_line + "\n");
    // An empty list is still a valid record: the format line alone.
    auto empty = format_mapping_record({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, head);
}

TEST(MappingRecordText, RoundTrips) {
    // One entry at every edge the writer allows: the largest 64-bit expiry, a nonce and a service
    // on UPnP, and a 512-byte description, which is the longest value the reader takes (513 is
    // refused).
    MappingRecord all_fields = upnp_entry();
    all_fields.expiry = 18446744073709551615u;
    all_fields.nonce = nonce;
    all_fields.service = WanService::WanIpConnection2;
    all_fields.description = std::string(512, '~');
    // A control holding '=' and a space must come back whole, so the reader does not cut a value
    // at a later '=' or at a space.
    all_fields.control = "http://10.0.0.1:1/a=b c";
    std::vector<MappingRecord> entries{pcp_entry(), natpmp_entry(), upnp_entry(), all_fields};
    auto text = format_mapping_record(entries);
    ASSERT_TRUE(text);
    auto back = parse_mapping_record(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, entries);
}

// Text the reader must take; name labels a failure and entries is the count it must find.
struct Accepted {
    const char* name;
    std::string text;
    std::size_t entries;
};

// The reader is lenient on line endings, blank lines, a missing final line feed, the case of
// protocol and nonce, and fields that do not belong to the entry's method, but strict elsewhere,
// as the refusal table shows.
TEST(MappingRecordText, AcceptedForms) {
    const Accepted cases[] = {
        {"format line alone", "vemo-portmap 1", 0},
        {"CR LF everywhere", "vemo-portmap 1\r\n" + pcp_line + "\r\n" + upnp_line + "\r\n", 2},
        {"blank lines between entries", head + "\n" + pcp_line + "\n\n\r\n" + upnp_line + "\n\n", 2},
        {"no final line feed", head + pcp_line, 1},
        {"protocol word in capitals", head + "natpmp\tTcP\t1.2.3.4\t10.0.0.2:9\t9\t0\n", 1},
        {"external port with a plus", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t+9\t0\n", 1},
        {"nonce in capitals", head + "pcp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\tnonce=0102030405060708090A0BFE\n", 1},
        {"UPnP fields on a NAT-PMP entry and a nonce on UPnP",
         head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\tservice=WANIPConnection:1\tcontrol=x\tdescription=y\n" +
             upnp_line + "\tnonce=0102030405060708090a0bfe\n",
         2},
    };
    for (const auto& c : cases) {
        auto read = parse_mapping_record(c.text);
        ASSERT_TRUE(read) << c.name << ": " << read.error().text();
        EXPECT_EQ(read->size(), c.entries) << c.name;
    }
    // Capitals must give the same values as lower case, not just pass the reader.
    auto caps = parse_mapping_record(head + "pcp\tUDP\t1.2.3.4\t10.0.0.2:9\t9\t5\tnonce=0102030405060708090A0BFE\n");
    ASSERT_TRUE(caps);
    EXPECT_EQ((*caps)[0].protocol, PortMapProtocol::Udp);
    EXPECT_EQ((*caps)[0].nonce, nonce);
}

// Text the reader must refuse; detail is the text that the record_unusable error must carry, so
// each case proves which check fired.
struct Refused {
    const char* name;
    std::string text;
    const char* detail;
};

// A valid NAT-PMP line with extra fields appended; each field passed in must bring its own leading
// tab.
std::string natpmp_with(const std::string& fields) {
    return head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5" + fields + "\n";
}

TEST(MappingRecordText, RefusalTable) {
    // 257 entries, one more than the 256 the writer still accepts.
    std::string many = head;
    for (int i = 0; i < 257; ++i) many += "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\n";
    // Each line is valid but for the one fault its name gives, so an earlier check cannot be the
    // one that refuses it.
    const Refused cases[] = {
        {"empty file", "", "unknown version"},
        {"other version", "vemo-portmap 2\n", "unknown version"},
        {"format line with a space", "vemo-portmap 1 \n", "unknown version"},
        {"not UTF-8", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\tdescription=\xff\n", "unreadable"},
        {"too large", head + std::string(65537 - head.size(), '\n'), "file too large"},
        {"257 entries", many, "too many entries"},
        {"five fields", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\n", "short entry"},
        {"method in capitals", head + "PCP\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\tnonce=0102030405060708090a0bfe\n",
         "bad method"},
        {"unknown method", head + "nat-pmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\n", "bad method"},
        {"bad protocol", head + "natpmp\tsctp\t1.2.3.4\t10.0.0.2:9\t9\t5\n", "bad protocol"},
        {"gateway with a leading zero", head + "natpmp\tudp\t1.2.3.04\t10.0.0.2:9\t9\t5\n", "bad gateway"},
        {"gateway a name", head + "natpmp\tudp\trouter\t10.0.0.2:9\t9\t5\n", "bad gateway"},
        {"internal without port", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2\t9\t5\n", "bad internal endpoint"},
        {"internal port too big", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:65536\t9\t5\n", "bad internal endpoint"},
        {"internal port with plus", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:+9\t9\t5\n", "bad internal endpoint"},
        {"external port too big", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t65536\t5\n", "bad external port"},
        {"external port negative", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t-9\t5\n", "bad external port"},
        {"internal port 0", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:0\t9\t5\n", "bad port"},
        {"external port 0", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t0\t5\n", "bad port"},
        {"expiry a word", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\tforever\n", "bad expiry"},
        {"expiry over 64 bits", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t18446744073709551616\n", "bad expiry"},
        {"field without =", natpmp_with("\tdescription"), "bad field"},
        {"empty control", natpmp_with("\tcontrol="), "bad field"},
        {"value of 513 bytes", natpmp_with("\tdescription=" + std::string(513, 'a')), "bad field"},
        {"value with a control byte", natpmp_with("\tdescription=a\x01"), "bad field"},
        {"unknown service", natpmp_with("\tservice=WANIPConnection:3"), "bad service"},
        {"nonce of 23 digits", head + "pcp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\tnonce=0102030405060708090a0bf\n",
         "bad nonce"},
        {"nonce not hex", head + "pcp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\tnonce=0102030405060708090a0bfg\n", "bad nonce"},
        {"unknown key", natpmp_with("\tcomment=x"), "unknown field"},
        {"key in capitals", natpmp_with("\tService=WANIPConnection:1"), "unknown field"},
        {"service twice", natpmp_with("\tservice=WANIPConnection:1\tservice=WANIPConnection:1"), "repeated field"},
        {"permanent NAT-PMP", head + "natpmp\tudp\t1.2.3.4\t10.0.0.2:9\t9\tpermanent\n",
         "only UPnP leases can be permanent"},
        {"permanent PCP", head + "pcp\tudp\t1.2.3.4\t10.0.0.2:9\t9\tpermanent\tnonce=0102030405060708090a0bfe\n",
         "only UPnP leases can be permanent"},
        {"PCP without nonce", head + "pcp\tudp\t1.2.3.4\t10.0.0.2:9\t9\t5\n", "incomplete entry"},
        {"UPnP without description",
         head + "upnp\tudp\t1.2.3.4\t10.0.0.2:9\t9\tpermanent\tservice=WANIPConnection:1\tcontrol=http://x\n",
         "incomplete entry"},
        {"a bad entry after good ones", head + pcp_line + "\n" + upnp_line + "\nnatpmp\tudp\n", "short entry"},
    };
    // A single bad entry, even after good ones, refuses the whole file: the reader returns no
    // partial list.
    for (const auto& c : cases) {
        auto read = parse_mapping_record(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), PortMapError::record_unusable(c.detail)) << c.name << ": " << read.error().text();
    }
}

// The writer refuses what the reader would refuse, before any file is touched: the count limit is
// exact at 256 against 257.
TEST(MappingRecordText, WriterRefusals) {
    EXPECT_EQ(format_mapping_record(std::vector<MappingRecord>(257, natpmp_entry())).error(),
              PortMapError::record_unusable("too many entries"));
    EXPECT_TRUE(format_mapping_record(std::vector<MappingRecord>(256, natpmp_entry())));
    // Empty, 513 bytes, a tab, a line feed, and bytes above 0x7f: each would break the line format
    // or is outside what the writer allows.
    for (const std::string& bad :
         {std::string(), std::string(513, 'a'), std::string("a\tb"), std::string("a\nb"), std::string("\xc3\xa9")}) {
        MappingRecord e = upnp_entry();
        e.description = bad;
        EXPECT_EQ(format_mapping_record({e}).error(), PortMapError::record_unusable("unsafe field"));
        e = upnp_entry();
        e.control = bad;
        EXPECT_EQ(format_mapping_record({e}).error(), PortMapError::record_unusable("unsafe field"));
    }
    // 200 entries are under the 256 limit, but each holds at least 512 description bytes, so the
    // text passes 200 × 512 = 102400 bytes, over the 65536-byte limit, and the size check fires
    // instead.
    MappingRecord big = upnp_entry();
    big.description = std::string(512, 'd');
    EXPECT_EQ(format_mapping_record(std::vector<MappingRecord>(200, big)).error(),
              PortMapError::record_unusable("file too large"));
}

// Exactly 24 hex digits in either case; 23 or 25 digits, a non-hex digit or an empty string give
// nothing.
TEST(MappingRecordText, NonceHex) {
    EXPECT_EQ(parse_nonce_hex("0102030405060708090a0bfe"), nonce);
    EXPECT_EQ(parse_nonce_hex("0102030405060708090A0BFE"), nonce);
    EXPECT_FALSE(parse_nonce_hex("0102030405060708090a0bf"));
    EXPECT_FALSE(parse_nonce_hex("0102030405060708090a0bfe0"));
    EXPECT_FALSE(parse_nonce_hex("0102030405060708090a0bfx"));
    EXPECT_FALSE(parse_nonce_hex(""));
}

// Only the port of the external endpoint reaches the record entry (external_port), so the external
// address here has no effect on the result.
Lease lease_of(LeaseDetail detail, PortMapMethod method, std::optional<std::uint32_t> lifetime) {
    Lease lease;
    lease.detail = std::move(detail);
    lease.method = method;
    lease.lifetime = lifetime;
    lease.gateway = {192, 168, 1, 1};
    lease.internal = SocketAddress::v4({192, 168, 1, 20}, 50000);
    lease.external = SocketAddress::v4({203, 0, 113, 7}, 50001);
    lease.protocol = PortMapProtocol::Tcp;
    return lease;
}

// The expiry is the given time plus the granted lifetime: 1767225600 + 3600 for the PCP lease.
TEST(MappingRecordEntry, FromLeases) {
    const std::uint64_t t = 1767225600;
    auto pcp = record_entry_for_lease(lease_of(PcpLease{nonce}, PortMapMethod::Pcp, 3600), t);
    EXPECT_EQ(pcp.expiry, t + 3600);
    EXPECT_EQ(pcp.nonce, nonce);
    EXPECT_EQ(pcp.internal, (SocketAddress::v4({192, 168, 1, 20}, 50000)));
    EXPECT_EQ(pcp.external_port, 50001);
    EXPECT_EQ(pcp.protocol, PortMapProtocol::Tcp);
    EXPECT_FALSE(pcp.control);

    auto natpmp = record_entry_for_lease(lease_of(NatPmpLease{}, PortMapMethod::NatPmp, 7200), t);
    EXPECT_EQ(natpmp.expiry, t + 7200);
    EXPECT_FALSE(natpmp.nonce || natpmp.service || natpmp.control || natpmp.description);

    UpnpLease upnp{HttpUrl{"/ctl/IPConn", {192, 168, 1, 1}, 5000}, "vemo relay", WanService::WanIpConnection2};
    // With no lifetime the UPnP lease has no expiry, which the writer writes as "permanent".
    auto permanent = record_entry_for_lease(lease_of(upnp, PortMapMethod::Upnp, std::nullopt), t);
    EXPECT_FALSE(permanent.expiry);
    EXPECT_EQ(permanent.control, "http://192.168.1.1:5000/ctl/IPConn");
    EXPECT_EQ(permanent.service, WanService::WanIpConnection2);
    EXPECT_EQ(permanent.description, "vemo relay");
    auto text = format_mapping_record({permanent});
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\tpermanent\tservice=WANIPConnection:2\tcontrol=http://192.168.1.1:5000/ctl/IPConn"
                         "\tdescription=vemo relay\n"),
              std::string::npos);

    // UINT64_MAX - 3 + 10 would wrap around to 6; the expiry stops at UINT64_MAX instead.
    auto late = record_entry_for_lease(lease_of(NatPmpLease{}, PortMapMethod::NatPmp, 10), UINT64_MAX - 3);
    EXPECT_EQ(late.expiry, UINT64_MAX);
}

// entries_with drops every entry that has the new one's gateway, protocol and internal endpoint,
// whatever its method, keeps the others in their order, and appends the new entry last.
TEST(MappingRecordEntry, NewEntryReplacesTheSameMapping) {
    MappingRecord old_udp = pcp_entry();
    MappingRecord other_port = pcp_entry();
    other_port.internal.port = 50002;
    MappingRecord other_gateway = pcp_entry();
    other_gateway.gateway = {10, 0, 0, 1};
    MappingRecord tcp = pcp_entry();
    tcp.protocol = PortMapProtocol::Tcp;
    MappingRecord renewed = upnp_entry();  // same gateway, protocol and internal endpoint as old_udp
    auto out = entries_with({old_udp, other_port, other_gateway, tcp}, renewed);
    EXPECT_EQ(out, (std::vector<MappingRecord>{other_port, other_gateway, tcp, renewed}));
}

// ---- the file ----

mode_t mode_of(const std::string& path) {
    // lstat reports a link itself, not its target; the mask keeps the permission bits together
    // with the set-id and sticky bits.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sorted, so the comparisons do not depend on the order the folder lists its files in.
std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A missing file is an empty record, not an error, and keeps the path so it can be written later.
TEST(MappingRecordFile, MissingFileIsEmptyAndWritesRoundTrip) {
    test::TempDir dir;
    const std::string path = dir.file("pairings.json.mappings");
    auto missing = read_mapping_record(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->path, path);
    EXPECT_TRUE(missing->entries.empty());

    MappingRecordFile record = *missing;
    std::vector<MappingRecord> entries{pcp_entry(), natpmp_entry(), upnp_entry()};
    // A write updates the in-memory list and leaves a file with mode 0600.
    ASSERT_TRUE(write_mapping_record(record, entries));
    EXPECT_EQ(record.entries, entries);
    EXPECT_EQ(mode_of(path), 0600u);
    auto read = read_mapping_record(path);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->entries, entries);

    // Writing an empty list leaves just the format line; names_in then proves the temporary file
    // was renamed or removed.
    ASSERT_TRUE(write_mapping_record(record, {}));
    EXPECT_EQ(test::read_text_file(path), head);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pairings.json.mappings"});  // no temporary left
}

// The size limit is exact: 65536 bytes are read, 65537 are refused.
TEST(MappingRecordFile, ReadRefusals) {
    test::TempDir dir;
    const std::string path = dir.file("r.mappings");
    test::write_text_file(path, "");
    EXPECT_EQ(read_mapping_record(path).error(), PortMapError::record_unusable("unknown version"));
    test::write_text_file(path, head + std::string(65537 - head.size(), '\n'));
    EXPECT_EQ(read_mapping_record(path).error(), PortMapError::record_unusable("file too large"));
    test::write_text_file(path, head + std::string(65536 - head.size(), '\n'));
    EXPECT_TRUE(read_mapping_record(path));
    // A folder at the path is "unreadable", while a path below a regular file fails in the file
    // system as NotADirectory.
    EXPECT_EQ(read_mapping_record(dir.path()).error(), PortMapError::record_unusable("unreadable"));
    EXPECT_EQ(read_mapping_record(path + "/below").error(), PortMapError::local_io(IoErrorKind::NotADirectory));
}

// Both missing folders, state and deeper, are made by the write.
TEST(MappingRecordFile, CreatesAMissingFolder) {
    test::TempDir dir;
    MappingRecordFile record{dir.file("state/deeper/pairings.json.mappings"), {}};
    ASSERT_TRUE(write_mapping_record(record, {pcp_entry()}));
    auto read = read_mapping_record(record.path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->entries, std::vector<MappingRecord>{pcp_entry()});
}

// A refused write changes neither the file on disk nor record.entries.
TEST(MappingRecordFile, FailedWriteLeavesFileAndListAlone) {
    test::TempDir dir;
    MappingRecordFile record{dir.file("r.mappings"), {}};
    ASSERT_TRUE(write_mapping_record(record, {pcp_entry()}));
    const std::string before = test::read_text_file(record.path);

    auto refused = write_mapping_record(record, std::vector<MappingRecord>(257, natpmp_entry()));
    EXPECT_EQ(refused.error(), PortMapError::record_unusable("too many entries"));
    EXPECT_EQ(test::read_text_file(record.path), before);
    EXPECT_EQ(record.entries, std::vector<MappingRecord>{pcp_entry()});

    // The path is a folder now: the rename over it fails, and the temporary file goes.
    MappingRecordFile blocked{dir.file("folder.mappings"), {pcp_entry()}};
    // A folder sits at the path, so replacing it fails with a LocalIo error; the list keeps its
    // old entries and no temporary file stays in the folder.
    fs::create_directory(blocked.path);
    auto failed = write_mapping_record(blocked, {natpmp_entry()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, PortMapErrorKind::LocalIo);
    EXPECT_EQ(blocked.entries, std::vector<MappingRecord>{pcp_entry()});
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder.mappings", "r.mappings"}));
}

// The replacement is renamed into place, then the folder cannot be opened to flush it: the write
// reports the failure, and the list follows the file, which is what the next start reads.
TEST(MappingRecordFile, ListFollowsTheFileWhenOnlyTheFolderFlushFails) {
    test::TempDir dir;
    MappingRecordFile record{dir.file("r.mappings"), {}};
    ASSERT_TRUE(write_mapping_record(record, {pcp_entry()}));

    Result<void, PortMapError> written = PortMapError::no_answer();
    {
        test::OneDescriptorLeft scarce;
        written = write_mapping_record(record, {pcp_entry(), upnp_entry()});
    }
    ASSERT_FALSE(written);
    // The write still fails as a whole, yet the file already holds the new entries, and the list
    // must match the file.
    EXPECT_EQ(written.error(), PortMapError::local_io(IoErrorKind::TooManyOpenFiles));
    auto on_disk = read_mapping_record(record.path);
    ASSERT_TRUE(on_disk);
    EXPECT_EQ(on_disk->entries, (std::vector<MappingRecord>{pcp_entry(), upnp_entry()}));
    EXPECT_EQ(record.entries, on_disk->entries);
}

// A link at path.tmp points to another file and a 0666 file sits at path.new; the writer must use
// neither name.
TEST(MappingRecordFile, PlantedTemporaryNamesAreNotFollowed) {
    test::TempDir dir;
    const std::string path = dir.file("r.mappings");
    const std::string victim = dir.file("victim");
    test::write_text_file(victim, "keep me\n", 0644);
    // Links and a wide file at the names a fixed-name writer would use.
    ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    test::write_text_file(path + ".new", "old", 0666);
    MappingRecordFile record{path, {}};
    ASSERT_TRUE(write_mapping_record(record, {upnp_entry()}));
    // The target of the link is unchanged, so the writer did not write through the link.
    EXPECT_EQ(test::read_text_file(victim), "keep me\n");
    // lstat sees a regular 0600 file at the path, not the planted 0666 one renamed into place.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(read_mapping_record(path)->entries, std::vector<MappingRecord>{upnp_entry()});
}

// Only names of the form path.<43-character token>.tmp belong to this record; a shorter token and
// another record's file with a valid token both stay.
TEST(MappingRecordFile, LeftOverTemporariesGoWithTheNextWrite) {
    test::TempDir dir;
    const std::string path = dir.file("r.mappings");
    const std::string token(43, 'A');
    test::write_text_file(path + "." + token + ".tmp", "killed mid-write");
    test::write_text_file(path + ".short.tmp", "not one of ours");
    test::write_text_file(dir.file("other.mappings." + token + ".tmp"), "another record's");
    MappingRecordFile record{path, {}};
    ASSERT_TRUE(write_mapping_record(record, {pcp_entry()}));
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"other.mappings." + token + ".tmp", "r.mappings", "r.mappings.short.tmp"}));
}

}  // namespace
}  // namespace vemo::portmap
