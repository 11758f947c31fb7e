/*
 * Finds the IPv4 default route from one of two sources and judges whether its gateway is usable.
 * find_default_route reads the Linux kernel table when it can be opened and parses it with
 * parse_proc_net_route. Otherwise it runs the route program through run_route_program and parses
 * its key-value output. Both parsers end with the same loopback and usability test, so either
 * source gives none for a gateway no router can have.
 */
#include "portmap/default_route.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/child_process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "net/unique_fd.hpp"

namespace vemo::portmap {

namespace {

// Far more than any route tool prints; more than this is not a route report.
constexpr std::size_t max_route_output = 64 * 1024;
// Caps how much of the kernel table is read; a larger table gives no route rather than a partial
// parse.
constexpr std::size_t max_route_table = 1024 * 1024;

std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_usable_gateway(Ipv4Octets gateway) {
    if (gateway == Ipv4Octets{0, 0, 0, 0} || gateway == Ipv4Octets{255, 255, 255, 255}) return false;
    return (gateway[0] & 0xF0) != 224;
}

std::optional<std::string> run_route_program(const std::string& program, const std::vector<std::string>& args,
                                             std::chrono::milliseconds deadline) {
    // The route program needs nothing of ours: it gets no VEMO_ variable. How it exits is not
    // looked at; what it printed before it did is the report.
    auto run = run_program(program, args, host_program_environment(), max_route_output, deadline);
    // A run that never started or was cut off gives no output to parse, but a nonzero exit status
    // does not stop the parse.
    if (!run.started || run.too_long || run.timed_out) return std::nullopt;
    return std::move(run.out);
}

std::optional<DefaultRoute> parse_route_get_output(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::optional<Ipv4Octets> gateway;
    std::optional<std::string> interface;
    for (std::string_view line : split(text, '\n')) {
        // Strips the carriage return from lines that end in CRLF.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, colon));
        std::string_view value = trim(line.substr(colon + 1));
        if (key == "gateway") {
            gateway = value.size() < 16 ? parse_ipv4(value) : std::nullopt;
        } else if (key == "interface") {
            interface = std::string(value);
        }
    }
    if (!gateway || is_loopback_ipv4(*gateway) || !is_usable_gateway(*gateway)) return std::nullopt;
    return DefaultRoute{*gateway, interface};
}

std::optional<DefaultRoute> default_route_from_program(const std::string& program) {
    auto output = run_route_program(program, {"-n", "get", "default"});
    if (!output) return std::nullopt;
    return parse_route_get_output(*output);
}

std::optional<DefaultRoute> parse_proc_net_route(std::string_view text) {
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT. The
    // addresses are the kernel's 32-bit words in this machine's byte order, printed in hex.
    constexpr unsigned long route_up = 0x1;
    constexpr unsigned long route_gateway = 0x2;
    std::optional<DefaultRoute> best;
    unsigned long best_metric = 0;
    // The first line is the column header.
    bool header = true;
    for (std::string_view line : split(text, '\n')) {
        if (header) {
            header = false;
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream in{std::string(line)};
        for (std::string f; in >> f;) fields.push_back(f);
        // Mask is the eighth field, so shorter rows are skipped.
        if (fields.size() < 8) continue;
        auto hex = [](const std::string& s) -> std::optional<unsigned long> {
            // The value is limited to eight digits, each checked to be hex, so it fits in 32 bits
            // and std::stoul cannot throw.
            if (s.empty() || s.size() > 8) return std::nullopt;
            for (char c : s)
                if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
            return std::stoul(s, nullptr, 16);
        };
        auto destination = hex(fields[1]);
        auto gateway_word = hex(fields[2]);
        auto flags = hex(fields[3]);
        auto mask = hex(fields[7]);
        auto metric = parse_decimal(fields[6]);
        if (!destination || !gateway_word || !flags || !mask || !metric) continue;
        if (*destination != 0 || *mask != 0) continue;
        if ((*flags & route_up) == 0 || (*flags & route_gateway) == 0) continue;
        // The strict comparison keeps the first of several rows with an equal metric.
        if (best && *metric >= best_metric) continue;
        std::uint32_t word = static_cast<std::uint32_t>(*gateway_word);
        Ipv4Octets gateway;
        // Copying the word's bytes as they lie in memory undoes the host-order print. On a
        // little-endian machine "0101A8C0" parses to 0x0101A8C0, whose bytes C0 A8 01 01 give
        // 192.168.1.1.
        std::memcpy(gateway.data(), &word, 4);
        best = DefaultRoute{gateway, fields[0]};
        best_metric = static_cast<unsigned long>(*metric);
    }
    if (!best || is_loopback_ipv4(best->gateway) || !is_usable_gateway(best->gateway)) return std::nullopt;
    return best;
}

std::optional<DefaultRoute> find_default_route() {
    // Linux: the kernel's table is the answer, and the route program there speaks another
    // language. Elsewhere: the BSD-style route program.
    int fd = ::open(proc_net_route, O_RDONLY | O_CLOEXEC);
    // Without a readable kernel table, the route program is asked instead.
    if (fd < 0) return default_route_from_program();
    net::UniqueFd file(fd);
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read is retried; any other read error gives no route.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (text.size() + static_cast<std::size_t>(n) > max_route_table) return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return parse_proc_net_route(text);
}

bool is_vpn_interface(const std::optional<std::string>& name) {
    if (!name) return false;
    std::string lower = *name;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Prefixes are matched against the lowercased name, so "WG0" counts as wg.
    for (std::string_view prefix : {"utun", "tun", "tap", "wg", "zt", "ipsec", "tailscale", "nordlynx"})
        if (std::string_view(lower).starts_with(prefix)) return true;
    return false;
}

}  // namespace vemo::portmap
