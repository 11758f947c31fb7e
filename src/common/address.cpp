/*
 * Parses, formats and classifies IPv4 and IPv6 addresses, with or without a port, and converts
 * them to and from the sockets API's sockaddr structures. IpAddress keeps its family and raw
 * octets in network order. SocketAddress adds a port, and for IPv6 a flow label and scope id,
 * which the hash and the sockaddr conversions carry along. prefix_key folds addresses into
 * per-network keys: IPv4 and IPv4-mapped IPv6 addresses map to the plain IPv4 address, and other
 * IPv6 addresses are cut to a prefix.
 */
#include "common/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cstring>

#include "common/big_endian.hpp"

namespace vemo {

bool is_public_ipv4(Ipv4Octets a) {
    // The octets are read as one big-endian number, so the first octet sits in the top byte,
    // matching the bases below.
    const std::uint32_t v = read_u32_be(a.data());
    struct Block {
        std::uint32_t base;
        int prefix;
    };
    static constexpr Block refused[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
        {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    for (auto b : refused) {
        // Every prefix in the table is between 4 and 24, so the shift is never by 32; for example,
        // prefix 8 gives the mask 0xff000000.
        std::uint32_t mask = ~std::uint32_t{0} << (32 - b.prefix);
        if ((v & mask) == b.base) return false;
    }
    return true;
}

std::optional<Ipv4Octets> parse_ipv4(std::string_view text) {
    // Fifteen characters is the longest dotted quad, so the text always fits in the buffer with
    // its terminating zero.
    if (text.size() > 15) return std::nullopt;
    char buf[16] = {};
    text.copy(buf, text.size());
    // A zero byte inside the text would end the C string early, so such text is refused rather
    // than parsed only up to the zero.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
    Ipv4Octets out;
    std::memcpy(out.data(), &a.s_addr, 4);
    return out;
}

std::string format_ipv4(Ipv4Octets a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    // At most five digits keep the value below 100000, so the sum cannot overflow; leading zeros
    // are accepted, and "00080" is port 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// ---- IpAddress -------------------------------------------------------------------------------

IpAddress IpAddress::v4(Ipv4Octets a) {
    IpAddress ip;
    ip.family = Family::V4;
    std::memcpy(ip.bytes.data(), a.data(), 4);
    return ip;
}

IpAddress IpAddress::v6(const Ipv6Octets& a) {
    IpAddress ip;
    ip.family = Family::V6;
    ip.bytes = a;
    return ip;
}

namespace {

std::optional<Ipv6Octets> parse_ipv6(std::string_view text) {
    // Text shorter than INET6_ADDRSTRLEN leaves at least one zero byte at the end of the buffer,
    // so inet_pton always gets a terminated string.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    Ipv6Octets out{};
    if (::inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
    return out;
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // IPv4 is tried first, so a dotted quad always parses as V4 and never as an IPv6 form.
    if (auto v4 = parse_ipv4(text)) return IpAddress::v4(*v4);
    if (auto v6 = parse_ipv6(text)) return IpAddress::v6(*v6);
    return std::nullopt;
}

bool IpAddress::is_unspecified() const {
    for (std::size_t i = 0; i < size(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

bool IpAddress::is_loopback() const {
    if (is_v4()) return bytes[0] == 127;
    static constexpr Ipv6Octets one{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == one;
}

std::optional<Ipv4Octets> IpAddress::mapped_v4() const {
    // The mapped form is ten zero bytes, then 0xff 0xff, then the four IPv4 octets.
    if (!is_v6()) return std::nullopt;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return std::nullopt;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
    return Ipv4Octets{bytes[12], bytes[13], bytes[14], bytes[15]};
}

IpAddress prefix_key(const IpAddress& address, unsigned v6_prefix_bits) {
    if (address.is_v4()) return address;
    // A mapped address gives the same key as the plain IPv4 address, so one client counts once
    // whichever socket family it came in on.
    if (auto v4 = address.mapped_v4()) return IpAddress::v4(*v4);
    assert(v6_prefix_bits <= 128);
    IpAddress key = address;
    for (unsigned i = 0; i < key.bytes.size(); ++i) {
        // kept is the number of prefix bits that fall in byte i. With 60 bits, byte 7 keeps 4, and
        // 0xff00 >> 4 cut to 8 bits is 0xf0; byte 8 keeps 0 and is cleared; bytes 0 to 6 keep 8
        // and are left as they are.
        const unsigned kept = v6_prefix_bits > i * 8 ? v6_prefix_bits - i * 8 : 0;
        if (kept < 8) key.bytes[i] &= static_cast<std::uint8_t>(0xff00u >> kept);
    }
    return key;
}

std::string IpAddress::to_string() const {
    if (is_v4()) return format_ipv4(v4_octets());
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

// ---- SocketAddress ---------------------------------------------------------------------------

namespace {

std::optional<SocketAddress> parse_socket_address(std::string_view text, bool scoped) {
    std::string_view host;
    std::string_view port_text;
    std::uint32_t scope_id = 0;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        auto close = text.find(']');
        // A closing bracket must be followed by a colon, as in "[::1]:80"; "[::1]" and "[::1]x"
        // are refused.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        // A scope is split off only for the scoped parse; otherwise any '%' stays in the host and
        // goes to the address parse.
        if (auto pct = host.find('%'); scoped && pct != std::string_view::npos) {
            std::string_view scope = host.substr(pct + 1);
            // Ten digits can still exceed 32 bits, for example 9999999999, which is why the value
            // is checked against UINT32_MAX after the loop.
            if (scope.empty() || scope.size() > 10) return std::nullopt;
            std::uint64_t v = 0;
            for (char c : scope) {
                if (c < '0' || c > '9') return std::nullopt;
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (v > UINT32_MAX) return std::nullopt;
            scope_id = static_cast<std::uint32_t>(v);
            host = host.substr(0, pct);
        }
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // An IPv6 address without brackets has more than one colon, so it is refused here instead
        // of being split at its last colon.
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    auto ip = IpAddress::parse(host);
    if (!ip) return std::nullopt;
    if (bracketed != ip->is_v6()) return std::nullopt;
    SocketAddress out;
    out.ip = *ip;
    out.port = *port;
    out.scope_id = scope_id;
    return out;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) { return parse_socket_address(text, false); }

std::optional<SocketAddress> SocketAddress::parse_scoped(std::string_view text) {
    return parse_socket_address(text, true);
}

std::string SocketAddress::to_string() const {
    if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
    std::string out = "[" + ip.to_string();
    // A zero scope is not printed, so an address parsed without a scope prints back in the same
    // form.
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    return out + "]:" + std::to_string(port);
}

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
    // FNV-1a over the fields that make two addresses different.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    // The family is mixed in first, so an IPv4 address and an IPv6 address that share leading
    // bytes still hash differently.
    mix(static_cast<std::uint8_t>(a.ip.family));
    for (std::size_t i = 0; i < a.ip.size(); ++i) mix(a.ip.bytes[i]);
    mix(static_cast<std::uint8_t>(a.port >> 8));
    mix(static_cast<std::uint8_t>(a.port));
    // The flow label and scope are mixed in only for IPv6, because from_sockaddr sets them only
    // for IPv6.
    if (a.ip.is_v6()) {
        for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(a.flow_info >> s));
        for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(a.scope_id >> s));
    }
    return static_cast<std::size_t>(h);
}

// ---- sockaddr --------------------------------------------------------------------------------

socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
    // Zeroing the whole storage first leaves every field that is not set below at zero, including
    // the padding of sockaddr_in.
    std::memset(&out, 0, sizeof out);
    if (a.ip.is_v4()) {
        auto* s = reinterpret_cast<sockaddr_in*>(&out);
        s->sin_family = AF_INET;
        s->sin_port = htons(a.port);
        std::memcpy(&s->sin_addr, a.ip.bytes.data(), 4);
        // The returned length is that of the concrete structure, which is the length the socket
        // calls expect along with the pointer.
        return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_flowinfo = htonl(a.flow_info);
    // The scope id is copied in host order, while the port and the flow label are converted to
    // network order.
    s->sin6_scope_id = a.scope_id;
    std::memcpy(&s->sin6_addr, a.ip.bytes.data(), 16);
    return sizeof(sockaddr_in6);
}

SocketAddress from_sockaddr(const sockaddr_storage& in) {
    SocketAddress a;
    if (in.ss_family == AF_INET6) {
        const auto* s = reinterpret_cast<const sockaddr_in6*>(&in);
        Ipv6Octets b;
        std::memcpy(b.data(), &s->sin6_addr, 16);
        a.ip = IpAddress::v6(b);
        a.port = ntohs(s->sin6_port);
        a.flow_info = ntohl(s->sin6_flowinfo);
        a.scope_id = s->sin6_scope_id;
        return a;
    }
    // Any family other than AF_INET6 is read here as sockaddr_in.
    const auto* s = reinterpret_cast<const sockaddr_in*>(&in);
    Ipv4Octets b;
    std::memcpy(b.data(), &s->sin_addr, 4);
    a.ip = IpAddress::v4(b);
    a.port = ntohs(s->sin_port);
    return a;
}

}  // namespace vemo
