#pragma once
// URLs as browsers read them (the WHATWG URL rules), for the absolute URLs the node is given:
// relay URLs (ws, wss), its public and pairing-app URLs and allowed origins (https, http) and
// the node URI (vemo:, or any other scheme without special rules, which gets an opaque host).
//
// What parse_url guarantees for a URL it accepts:
// - the input was valid UTF-8; leading and trailing C0 controls and spaces were trimmed and
//   every tab, CR and LF removed, as a browser does;
// - scheme and domain hosts are lower case; a non-ASCII or "xn--" domain went through IDNA
//   (UTS #46, non-transitional) and is in its ASCII form; a percent-encoded domain is decoded;
// - an IPv4 host written in any number form (0x7f.1, 2130706433, 0177.0.0.1) is dotted decimal;
//   an IPv6 host is in brackets, compressed, lower-case hex;
// - a default port (ws/http 80, wss/https 443, ftp 21) is dropped: `port` is then empty;
// - for ws, wss, http and https: backslashes count as slashes, the host is never empty, and the
//   path is never empty ("/" at least); "." and ".." segments (also as %2e) are resolved;
// - username, password, path, query and fragment are percent-encoded with the sets browsers
//   use, so `href` is exactly the text a browser's URL serialiser gives for the same input;
// - `href` parses back to the same Url.
// It refuses: file: URLs, relative references, invalid UTF-8, ports above 65535, hosts with
// forbidden characters, names IDNA refuses (libidn2 and browsers differ on some rare non-ASCII
// names: libidn2 refuses some that browsers take, and takes some right-to-left labels that
// break the bidirectional rule browsers apply), and a host that ends in a number but is no
// valid IPv4 address (unless the caller asks to keep such a name as a domain, see UrlOptions).
//
// Callers apply their own rules (which schemes, no user information, path "/" only...) on the
// parsed fields; the parser itself only follows the standard.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vemo {

enum class HostKind {
    None,    // no host at all ("vemo:opaque-path", "vemo:/path")
    Domain,  // ASCII domain name, lower case (special schemes)
    Ipv4,    // dotted decimal
    Ipv6,    // "[...]" in `host`
    Opaque,  // host of a non-special scheme: percent-encoded text, case kept (may be empty)
};

enum class UrlError {
    Utf8,         // input is not valid UTF-8
    Scheme,       // no scheme, or a malformed one (relative references are not accepted)
    Unsupported,  // file:
    Host,         // missing or malformed host, forbidden host character
    Idna,         // the domain name is refused by IDNA
    Ipv4,         // the host ends in a number but is not a valid IPv4 address
    Ipv6,         // malformed bracketed address
    Port,         // not digits, or above 65535
};

struct UrlOptions {
    // Keep a host such as "relay.example.123", which ends in a number but is not an IPv4
    // address, as a domain name instead of refusing the URL. Off for standard behaviour.
    bool numeric_last_label_is_domain = false;
};

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded; empty when absent
    std::string password;  // percent-encoded; empty when absent
    HostKind host_kind = HostKind::None;
    std::string host;                     // serialised host ("" with HostKind::None)
    std::optional<std::uint16_t> port;    // empty when absent or the scheme's default
    std::string path;                     // serialised path, with its leading "/"
    std::optional<std::string> query;     // without "?"; set even when empty ("x:/?")
    std::optional<std::string> fragment;  // without "#"
    std::string href;                     // the whole serialised URL

    bool special() const;  // ws, wss, http, https, ftp
    bool has_host() const { return host_kind != HostKind::None; }
    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // The host without the brackets of an IPv6 address.
    std::string_view host_name() const;
    // The port, or the scheme's default port.
    std::optional<std::uint16_t> port_or_default() const;
    // "scheme://host" and ":port" when the port is not the default, for special schemes;
    // "null" (an opaque origin) for every other URL.
    std::string origin() const;
    // For IPv4 and IPv6 hosts: the address bytes.
    std::optional<std::array<std::uint8_t, 4>> ipv4() const;
    std::optional<std::array<std::uint8_t, 16>> ipv6() const;
};

Result<Url, UrlError> parse_url(std::string_view input, const UrlOptions& options = {});

// The default port of a special scheme (ws/http 80, wss/https 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded, as browsers read and write it.
// Reading: pairs split at "&" (empty pieces skipped), name and value at the first "=", "+" is
// a space, and %XX is decoded (a "%" not followed by two hex digits stays as it is). The
// decoded bytes are returned as they are; callers that need text check UTF-8.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
// Writing one name or value: letters, digits, "*", "-", ".", "_" unchanged, space as "+",
// every other byte as "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);

// Percent-decoding of %XX sequences; a "%" without two hex digits after it is kept.
std::string percent_decode(std::string_view text);

}  // namespace vemo
