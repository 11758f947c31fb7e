/*
 * Pins the port-mapping types' fixed tables against literal values: display names and numeric enum
 * tags, error texts, the mapping from errno to I/O kind and on to error, external address classes,
 * VPN interface names, the conversion of lifetimes to wire seconds, and the default clock of
 * MapperConfig. Each test walks a table of cases and reports the failing input alongside the
 * mismatch.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "portmap/address_class.hpp"
#include "portmap/default_route.hpp"
#include "portmap/lease.hpp"
#include "portmap/mapper.hpp"
#include "portmap/method.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {
namespace {

TEST(PortMapTypes, DisplayNamesAndTags) {
    EXPECT_EQ(method_display_name(PortMapMethod::Pcp), "PCP");
    EXPECT_EQ(method_display_name(PortMapMethod::NatPmp), "NAT-PMP");
    EXPECT_EQ(method_display_name(PortMapMethod::Upnp), "UPnP IGD");
    EXPECT_EQ(protocol_display_name(PortMapProtocol::Udp), "UDP");
    EXPECT_EQ(protocol_display_name(PortMapProtocol::Tcp), "TCP");
    // The numeric values of the enums are fixed as well as their names, so reordering the
    // enumerators breaks these checks.
    EXPECT_EQ(static_cast<int>(PortMapMethod::Upnp), 2);
    EXPECT_EQ(static_cast<int>(PortMapProtocol::Tcp), 1);
    EXPECT_EQ(static_cast<int>(AddressClass::Unusable), 3);
    EXPECT_EQ(static_cast<int>(PortMapErrorKind::InvalidRequest), 13);
}

TEST(PortMapTypes, ErrorTexts) {
    const std::pair<PortMapError, const char*> cases[] = {
        {PortMapError::local_io(IoErrorKind::PermissionDenied), "local I/O failed (permission denied)"},
        {PortMapError::no_gateway(), "no IPv4 default gateway"},
        {PortMapError::no_answer(), "no answer"},
        {PortMapError::invalid_reply("truncated"), "invalid reply (truncated)"},
        {PortMapError::refused(PortMapMethod::NatPmp, 3, "network failure"),
         "NAT-PMP refused: network failure (code 3)"},
        {PortMapError::refused(PortMapMethod::Upnp, 718, "conflict in mapping entry"),
         "UPnP IGD refused: conflict in mapping entry (code 718)"},
        {PortMapError::other_version(), "gateway speaks another protocol version"},
        {PortMapError::permanent_only(), "gateway grants only permanent leases"},
        {PortMapError::not_local_gateway(), "address is not the local gateway"},
        {PortMapError::no_wan_service(), "no UPnP gateway with a WAN connection service"},
        {PortMapError::not_this_relays(), "mapping is not this relay's"},
        {PortMapError::other_method(), "mapping was made with another protocol"},
        {PortMapError::none_granted({}), "no protocol granted a mapping"},
        {PortMapError::none_granted({{PortMapMethod::Pcp, PortMapError::no_answer()},
                                     {PortMapMethod::NatPmp, PortMapError::no_answer()},
                                     {PortMapMethod::Upnp, PortMapError::no_answer()}}),
         "no protocol granted a mapping; PCP: no answer; NAT-PMP: no answer; UPnP IGD: no answer"},
        {PortMapError::record_unusable("version"), "mapping record unusable (version)"},
        {PortMapError::invalid_request("internal port"), "invalid request (internal port)"},
    };
    // Each error's text() must match its string exactly. For none_granted, each method's own error
    // follows the summary in the order given.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(PortMapTypes, IoKindTexts) {
    std::set<std::string_view> seen;
    // The loop walks every value from 0 through Uncategorized, so Uncategorized has to stay the
    // last kind. Every text must be non-empty and distinct.
    for (int k = 0; k <= static_cast<int>(IoErrorKind::Uncategorized); ++k) {
        auto text = io_error_text(static_cast<IoErrorKind>(k));
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(seen.insert(text).second) << text;
    }
    // There are 44 distinct texts, so Uncategorized has the value 43.
    EXPECT_EQ(seen.size(), 44u);
    EXPECT_EQ(io_error_text(IoErrorKind::NotFound), "entity not found");
    EXPECT_EQ(io_error_text(IoErrorKind::FilesystemLoop), "filesystem loop or indirection limit (e.g. symlink loop)");
    EXPECT_EQ(io_error_text(IoErrorKind::InputOutput), "input/output error");
    EXPECT_EQ(io_error_text(IoErrorKind::Uncategorized), "uncategorized error");
}

TEST(PortMapTypes, ErrnoKindsAndTheirErrors) {
    struct Case {
        int number;
        IoErrorKind kind;
        const char* error_text;
    };
    const Case cases[] = {
        {ETIMEDOUT, IoErrorKind::TimedOut, "no answer"},
        {EAGAIN, IoErrorKind::WouldBlock, "no answer"},
        {ECONNREFUSED, IoErrorKind::ConnectionRefused, "local I/O failed (connection refused)"},
        {ENETUNREACH, IoErrorKind::NetworkUnreachable, "local I/O failed (network unreachable)"},
        {EACCES, IoErrorKind::PermissionDenied, "local I/O failed (permission denied)"},
        {EMFILE, IoErrorKind::TooManyOpenFiles, "local I/O failed (too many open files)"},
        {ENOPROTOOPT, IoErrorKind::Uncategorized, "local I/O failed (uncategorized error)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_error_kind_from_errno(c.number), c.kind) << c.number;
        EXPECT_EQ(port_map_error_from_io(c.kind).text(), c.error_text) << c.number;
    }
}

TEST(PortMapTypes, AddressClasses) {
    const std::pair<Ipv4Octets, AddressClass> cases[] = {
        {{100, 63, 255, 255}, AddressClass::Public},    {{100, 128, 0, 0}, AddressClass::Public},
        {{100, 64, 0, 0}, AddressClass::Shared},        {{100, 127, 255, 255}, AddressClass::Shared},
        {{172, 15, 0, 1}, AddressClass::Public},        {{172, 32, 0, 1}, AddressClass::Public},
        {{172, 31, 255, 255}, AddressClass::Private},   {{10, 1, 2, 3}, AddressClass::Private},
        {{192, 168, 0, 1}, AddressClass::Private},      {{198, 17, 0, 1}, AddressClass::Public},
        {{198, 20, 0, 1}, AddressClass::Public},        {{198, 19, 0, 1}, AddressClass::Unusable},
        {{192, 0, 1, 1}, AddressClass::Public},         {{192, 0, 0, 9}, AddressClass::Unusable},
        {{192, 0, 2, 1}, AddressClass::Unusable},       {{198, 51, 100, 1}, AddressClass::Unusable},
        {{203, 0, 113, 1}, AddressClass::Unusable},     {{0, 1, 2, 3}, AddressClass::Unusable},
        {{127, 0, 0, 1}, AddressClass::Unusable},       {{169, 254, 1, 1}, AddressClass::Unusable},
        {{224, 0, 0, 1}, AddressClass::Unusable},       {{240, 0, 0, 1}, AddressClass::Unusable},
        {{255, 255, 255, 255}, AddressClass::Unusable}, {{8, 8, 8, 8}, AddressClass::Public},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(classify_external_address(address), expected) << format_ipv4(address);
}

TEST(PortMapTypes, VpnInterfaces) {
    // Matching ignores case, as "UTUN3" and "Tailscale0" show. A lone "w" does not count as a VPN,
    // and neither does a missing name.
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"UTUN3", true}, {"wg0", true},  {"Tailscale0", true}, {"nordlynx", true},
        {"tun0", true},  {"tap1", true}, {"zt7", true},        {"ipsec0", true},
        {"en0", false},  {"w", false},   {"eth0", false},      {std::nullopt, false},
    };
    for (const auto& [name, vpn] : cases) EXPECT_EQ(is_vpn_interface(name), vpn) << name.value_or("(none)");
}

TEST(PortMapTypes, WireLifetime) {
    using namespace std::chrono;
    // Lifetimes are rounded down to whole seconds: 999 ms gives 0 and 1999 ms gives 1. Two hundred
    // years, about 6.3e9 s, saturates at the largest 32-bit value.
    EXPECT_EQ(wire_lifetime(milliseconds(999)), 0u);
    EXPECT_EQ(wire_lifetime(milliseconds(1999)), 1u);
    EXPECT_EQ(wire_lifetime(seconds(7200)), 7200u);
    EXPECT_EQ(wire_lifetime(hours(24 * 365 * 200)), 4294967295u);
}

// Without a clock of its own the mapper reads the real monotonic clock.
TEST(PortMapTypes, MapperConfigDefaultsToTheRealClock) {
    // The reading is bracketed between two steady_clock reads, to show that the default clock
    // reads that same monotonic clock.
    const MonoTime before = std::chrono::steady_clock::now();
    MapperConfig config;
    ASSERT_EQ(config.clock, &real_clock());
    const MonoTime read = config.clock->monotonic();
    EXPECT_LE(before, read);
    EXPECT_LE(read, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace vemo::portmap
