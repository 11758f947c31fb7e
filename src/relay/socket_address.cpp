/*
 * Builds, parses and formats IPv4 and IPv6 addresses and host:port text, and hashes socket
 * addresses for the server's maps.
 */
#include "relay/socket_address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace vemo::relay {

IpAddress IpAddress::v4(Ipv4Octets a) {
    IpAddress ip;
    ip.family = Family::V4;
    std::memcpy(ip.bytes.data(), a.data(), 4);
    return ip;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& a) {
    IpAddress ip;
    ip.family = Family::V6;
    ip.bytes = a;
    return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    if (auto v4 = parse_ipv4(text)) return IpAddress::v4(*v4);
    // IPv4 is tried first. inet_pton needs a NUL-terminated string, so text too long to fit with
    // its terminator is refused before the copy.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    char buffer[INET6_ADDRSTRLEN] = {};
    std::memcpy(buffer, text.data(), text.size());
    std::array<std::uint8_t, 16> out{};
    if (::inet_pton(AF_INET6, buffer, out.data()) != 1) return std::nullopt;
    return IpAddress::v6(out);
}

bool IpAddress::is_unspecified() const {
    for (std::size_t i = 0; i < size(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

std::optional<Ipv4Octets> IpAddress::mapped_v4() const {
    if (!is_v6()) return std::nullopt;
    for (int i = 0; i < 10; ++i)
        if (bytes[i] != 0) return std::nullopt;
    if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
    return Ipv4Octets{bytes[12], bytes[13], bytes[14], bytes[15]};
}

std::string IpAddress::to_string() const {
    if (is_v4()) return format_ipv4(v4_octets());
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

// For "[::1]:3478" the host is "::1" and the port "3478"; a bracket must be followed by ':'.
// Unbracketed text splits at the last colon, and a host that still holds a colon is refused.
std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    auto ip = IpAddress::parse(host);
    if (!ip) return std::nullopt;
    bool bracketed = text.front() == '[';
    if (bracketed != ip->is_v6()) return std::nullopt;
    SocketAddress out;
    out.ip = *ip;
    out.port = *port;
    return out;
}

std::string SocketAddress::to_string() const {
    if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
    // IPv6 is bracketed so that parse can read the text back.
    return "[" + ip.to_string() + "]:" + std::to_string(port);
}

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
    // FNV-1a over the fields that make two addresses different.
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    // Mixing the family keeps an IPv4 and an IPv6 address with equal leading bytes apart;
    // flow_info and scope_id count only for IPv6, lowest byte first.
    mix(static_cast<std::uint8_t>(a.ip.family));
    for (std::size_t i = 0; i < a.ip.size(); ++i) mix(a.ip.bytes[i]);
    mix(static_cast<std::uint8_t>(a.port >> 8));
    mix(static_cast<std::uint8_t>(a.port));
    if (a.ip.is_v6()) {
        for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(a.flow_info >> s));
        for (int s = 0; s < 32; s += 8) mix(static_cast<std::uint8_t>(a.scope_id >> s));
    }
    return static_cast<std::size_t>(h);
}

}  // namespace vemo::relay
