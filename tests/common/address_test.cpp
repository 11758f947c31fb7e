/*
 * Checks address helpers against fixed tables: which IPv4 addresses count as public, how dotted
 * quads and bracketed socket addresses parse and print, and how a socket address survives
 * conversion to system and asio forms and back. It also checks loopback, unspecified and
 * IPv4-mapped IPv6 detection, and the prefix key that groups IPv6 clients by network. Each table
 * row keeps its input next to the expected answer, and failures print that input.
 */
#include <gtest/gtest.h>

#include "common/address.hpp"
#include "common/address_asio.hpp"
#include "common/clock.hpp"

namespace vemo {
namespace {

TEST(Address, PublicIpv4Table) {
    struct Case {
        Ipv4Octets a;
        bool public_;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, false},         {{0, 255, 255, 255}, false},   {{1, 1, 1, 1}, true},
        {{9, 255, 255, 255}, true},    {{10, 0, 0, 1}, false},        {{11, 0, 0, 0}, true},
        {{100, 63, 255, 255}, true},   {{100, 64, 0, 0}, false},      {{100, 127, 255, 255}, false},
        {{100, 128, 0, 0}, true},      {{127, 0, 0, 1}, false},       {{169, 254, 169, 254}, false},
        {{169, 255, 0, 0}, true},      {{172, 15, 255, 255}, true},   {{172, 16, 0, 0}, false},
        {{172, 31, 255, 255}, false},  {{172, 32, 0, 0}, true},       {{192, 0, 0, 8}, false},
        {{192, 0, 1, 0}, true},        {{192, 0, 2, 1}, false},       {{192, 88, 99, 1}, true},
        {{192, 168, 1, 1}, false},     {{198, 17, 255, 255}, true},   {{198, 18, 0, 0}, false},
        {{198, 19, 255, 255}, false},  {{198, 20, 0, 0}, true},       {{198, 51, 100, 7}, false},
        {{203, 0, 113, 9}, false},     {{203, 0, 114, 0}, true},      {{223, 255, 255, 255}, true},
        {{224, 0, 0, 1}, false},       {{239, 255, 255, 250}, false}, {{240, 0, 0, 1}, false},
        {{255, 255, 255, 255}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_public_ipv4(c.a), c.public_)
            << int(c.a[0]) << "." << int(c.a[1]) << "." << int(c.a[2]) << "." << int(c.a[3]);
}

// The bound is a fixed Unix time in seconds; the test only shows that the clock reads wall time
// and not zero or a monotonic count.
TEST(Clock, NowUnixIsAfter2020) { EXPECT_GT(now_unix(), 1577836800u); }

}  // namespace
}  // namespace vemo

namespace vemo {
namespace {

TEST(Address, ParseIpv4IsStrictDottedQuad) {
    EXPECT_EQ(parse_ipv4("192.0.2.1"), (Ipv4Octets{192, 0, 2, 1}));
    EXPECT_EQ(parse_ipv4("255.255.255.255"), (Ipv4Octets{255, 255, 255, 255}));
    // Each entry breaks one rule: a wrong number of parts, a part above 255, a leading zero,
    // surrounding space, hex or sign, an empty part, a name, a prefix length, or IPv6.
    for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "0x1.2.3.4",
                            "1.2.3.-4", "1..2.3", "localhost", "1.2.3.4/8", "::1"})
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
    // A length-8 view holding a trailing NUL shows that the parser reads the whole view and does
    // not stop at the first zero byte.
    EXPECT_FALSE(parse_ipv4(std::string_view("1.2.3.4\0", 8)));
    EXPECT_EQ(format_ipv4({10, 0, 0, 255}), "10.0.0.255");
}

TEST(SocketAddress, ParseTable) {
    struct Case {
        const char* text;
        const char* plain;   // parse: the address written back, or nullptr when refused
        const char* scoped;  // parse_scoped: the same
    };
    // Plain parse refuses any zone, but parse_scoped takes a decimal one. A zone of 0 is dropped
    // when written back, 4294967296 is one past the 32-bit range and is refused, and names or
    // empty zones are refused too. Output is normalised, so upper-case hex comes back lower case.
    const Case cases[] = {
        {"192.0.2.1:80", "192.0.2.1:80", "192.0.2.1:80"},
        {"[2001:DB8::1]:443", "[2001:db8::1]:443", "[2001:db8::1]:443"},
        {"[fe80::1%3]:3745", nullptr, "[fe80::1%3]:3745"},
        {"[fe80::1%0]:3745", nullptr, "[fe80::1]:3745"},
        {"[fe80::1%4294967296]:1", nullptr, nullptr},
        {"[fe80::1%eth0]:1", nullptr, nullptr},
        {"[fe80::1%]:1", nullptr, nullptr},
        {"[192.0.2.1]:80", nullptr, nullptr},
        {"::1:80", nullptr, nullptr},
        {"192.0.2.1:65536", nullptr, nullptr},
        {"192.0.2.1", nullptr, nullptr},
        {"01.2.3.4:80", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto plain = SocketAddress::parse(c.text);
        auto scoped = SocketAddress::parse_scoped(c.text);
        EXPECT_EQ(plain ? plain->to_string() : "-", c.plain ? c.plain : "-") << c.text;
        EXPECT_EQ(scoped ? scoped->to_string() : "-", c.scoped ? c.scoped : "-") << c.text;
    }
}

TEST(SocketAddress, SockaddrAndAsioRoundTrips) {
    // The link-local row carries zone 2, so equality after each round trip shows that the scope is
    // kept as well as the address and port.
    for (const char* text : {"198.51.100.7:3478", "[2001:db8::7]:5349", "[fe80::9%2]:3745"}) {
        auto a = *SocketAddress::parse_scoped(text);
        sockaddr_storage ss;
        socklen_t len = to_sockaddr(a, ss);
        // The length must match the family: the IPv4 or IPv6 structure size, not the whole
        // storage.
        EXPECT_EQ(len, a.ip.is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) << text;
        EXPECT_EQ(from_sockaddr(ss), a) << text;
        EXPECT_EQ(from_asio_endpoint(to_udp_endpoint(a)), a) << text;
        EXPECT_EQ(from_asio_endpoint(to_tcp_endpoint(a)), a) << text;
    }
}

TEST(IpAddress, LoopbackAndUnspecified) {
    EXPECT_TRUE(IpAddress::parse("127.5.0.1")->is_loopback());
    EXPECT_TRUE(IpAddress::parse("::1")->is_loopback());
    EXPECT_FALSE(IpAddress::parse("::2")->is_loopback());
    EXPECT_FALSE(IpAddress::parse("128.0.0.1")->is_loopback());
    EXPECT_TRUE(IpAddress::parse("0.0.0.0")->is_unspecified());
    EXPECT_TRUE(IpAddress::parse("::")->is_unspecified());
    // The mapped form yields the embedded IPv4 octets.
    EXPECT_EQ(IpAddress::parse("::ffff:192.0.2.9")->mapped_v4(), (Ipv4Octets{192, 0, 2, 9}));
}

TEST(IpAddress, PrefixKey) {
    struct Case {
        const char* address;
        unsigned bits;
        const char* key;
    };
    // Bits past the prefix are cleared, even inside a group. With 56 bits the group 1ff keeps only
    // its top 8 bits and becomes 100; with 61 bits it keeps 13 bits and becomes 1f8. IPv4
    // addresses, and IPv6 addresses that map one, come back as the plain IPv4 address whatever the
    // bit count.
    const Case cases[] = {
        {"2001:db8:aa:17:1:2:3:4", 64, "2001:db8:aa:17::"},
        {"2001:db8:aa:17:1:2:3:4", 56, "2001:db8:aa::"},
        {"2001:db8:aa:1ff:1:2:3:4", 56, "2001:db8:aa:100::"},
        {"2001:db8:aa:1ff:1:2:3:4", 61, "2001:db8:aa:1f8::"},
        {"2001:db8:aa:1ff:1:2:3:4", 128, "2001:db8:aa:1ff:1:2:3:4"},
        {"2001:db8:aa:1ff:1:2:3:4", 0, "::"},
        {"198.51.100.7", 56, "198.51.100.7"},
        // A dual-stack listener's IPv4 client: its address, not the block every such client shares.
        {"::ffff:198.51.100.7", 64, "198.51.100.7"},
        {"::ffff:198.51.100.7", 128, "198.51.100.7"},
    };
    for (const auto& c : cases) {
        const IpAddress key = prefix_key(*IpAddress::parse(c.address), c.bits);
        EXPECT_EQ(key, *IpAddress::parse(c.key)) << c.address << "/" << c.bits << " gave " << key.to_string();
    }
}

}  // namespace
}  // namespace vemo
