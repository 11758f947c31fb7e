/*
 * Parses absolute URLs the way browsers do and writes them back as an href text. parse_url cleans
 * the input and reads the scheme. It then reads an authority of user info, host and port when the
 * scheme is special or the rest begins with //. Then come the path, query and fragment, each
 * percent-encoded with its own keep-set. parse_host turns a host text into an IPv6, IPv4, domain
 * or opaque form, which the Url accessors read back. percent_decode, parse_form and form_encode
 * handle form-encoded text.
 */
#include "common/url.hpp"

#include <idn2.h>

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/ipv6_address.hpp>

#include "common/address.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

// The splitting below follows the browsers' URL state machine rather than the RFC 3986
// grammar: they disagree on backslashes, missing or extra slashes after a special scheme, a
// second "@" and characters such as "|" or "^", and the node must read a URL the way the
// browser and the app that wrote it did. Boost.URL supplies the IPv6 grammar and the
// percent-encoder.

namespace vemo {
namespace {

namespace bu = boost::urls;

// Each set lists the bytes that are written as they are; everything else is percent-encoded.
constexpr bool in_c0_set(char c) {
    // True for bytes to encode: controls, DEL and every non-ASCII byte, so UTF-8 text is encoded
    // byte by byte.
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b > 0x7e;
}
constexpr bool in_fragment_set(char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
// Each set extends the one it calls. Query adds space, double quote, #, < and >. Path adds ?,
// backquote and braces. User info adds the authority delimiters.
constexpr bool in_query_set(char c) { return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
constexpr bool in_special_query_set(char c) { return in_query_set(c) || c == '\''; }
constexpr bool in_path_set(char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
constexpr bool in_userinfo_set(char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '^' || c == '|';
}

// The tables list kept bytes, so each one is built from the negation of its encode set.
constexpr bu::grammar::lut_chars keep_c0{[](char c) { return !in_c0_set(c); }};
constexpr bu::grammar::lut_chars keep_fragment{[](char c) { return !in_fragment_set(c); }};
constexpr bu::grammar::lut_chars keep_query{[](char c) { return !in_query_set(c); }};
constexpr bu::grammar::lut_chars keep_special_query{[](char c) { return !in_special_query_set(c); }};
constexpr bu::grammar::lut_chars keep_path{[](char c) { return !in_path_set(c); }};
constexpr bu::grammar::lut_chars keep_userinfo{[](char c) { return !in_userinfo_set(c); }};

// Percent-encodes every byte outside `keep`. The browsers' sets keep "%" itself (an existing
// escape stays as written), which Boost.URL's encoder does not allow, so this one is ours.
std::string encode(std::string_view s, const bu::grammar::lut_chars& keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Writes upper-case hex, so a space becomes %20 and byte 0xc3 becomes %C3.
        if (keep(c)) {
            out += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0f];
        }
    }
    return out;
}

constexpr bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
std::string lower_ascii(std::string_view s) { return to_lower_ascii(s); }

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Characters that split or end a host; opaque hosts refuse these, and domains also refuse the
// extra ones in is_forbidden_domain_char.
bool is_forbidden_host_char(char c) {
    switch (c) {
        case '\0':
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|': return true;
        default: return false;
    }
}
bool is_forbidden_domain_char(char c) {
    auto b = static_cast<unsigned char>(c);
    return is_forbidden_host_char(c) || b < 0x20 || c == '%' || b == 0x7f;
}

// One part of an IPv4 host: decimal, 0x-hex or 0-octal. Values beyond 32 bits saturate, which
// is enough to refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part fails. A lone 0x is hex with no digits and gives 0, and a lone 0 is decimal
    // zero.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        // Capping at 2^33 stops the multiplication from wrapping while staying above every valid
        // value, so the range checks still refuse a huge part.
        if (v > (std::uint64_t{1} << 33)) v = std::uint64_t{1} << 33;
    }
    return v;
}

// Decides whether the host must be read as IPv4. That is so when the last label, ignoring one
// trailing empty label, is all digits or a 0x number. For example, example.1 qualifies and
// 1.example does not.
bool ends_in_a_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        // A single empty piece means an empty host, which is no number.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           parse_ipv4_number(last).has_value();
}

std::optional<std::array<std::uint8_t, 4>> parse_url_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    // One trailing dot is allowed, so 1.2.3.4. has four parts.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Compressed lower-case hex with the first longest run of two or more zero pieces as "::" and
// no dotted IPv4 tail, as browsers write it.
std::string serialise_ipv6(const std::array<std::uint8_t, 16>& b) {
    std::uint16_t pieces[8];
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // best_len starts at 1, so only a run of two or more zero pieces is compressed; the strict >
    // keeps the first of two equal runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && pieces[i] == 0) continue;
        ignore0 = false;
        // At the run start one colon is written, or two at index 0, and zero pieces are skipped
        // until the run ends. The piece before the run already wrote its colon, so 1:0:...:0
        // becomes 1:: and 1:0:0:2:... becomes 1::2:....
        if (best == i) {
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string h;
        std::uint16_t v = pieces[i];
        do {
            h.insert(h.begin(), digits[v & 0xf]);
            v >>= 4;
        } while (v);
        out += h;
        if (i != 7) out += ':';
    }
    return out;
}

Result<std::string, UrlError> domain_to_ascii(const std::string& domain) {
    // Pure ASCII with no xn-- label is only lower-cased. Anything else goes through libidn2 in
    // non-transitional mode, which also checks existing punycode labels.
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    bool punycode = false;
    for (auto label : split(domain, '.'))
        if (label.size() >= 4 && iequals_ascii(label.substr(0, 4), "xn--")) punycode = true;
    std::string out;
    if (ascii && !punycode) {
        out = lower_ascii(domain);
    } else {
        char* converted = nullptr;
        int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(domain.c_str()),
                                reinterpret_cast<std::uint8_t**>(&converted), IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK || converted == nullptr) {
            idn2_free(converted);
            return UrlError::Idna;
        }
        out = converted;
        idn2_free(converted);
        out = lower_ascii(out);
    }
    // An empty result, as from an empty host, is refused.
    if (out.empty()) return UrlError::Idna;
    return out;
}

struct ParsedHost {
    HostKind kind;
    std::string text;
};

Result<ParsedHost, UrlError> parse_host(std::string_view input, bool special, const UrlOptions& options) {
    if (!input.empty() && input.front() == '[') {
        // A bracketed host must be a whole IPv6 literal. It is stored re-serialised inside
        // brackets, so [0:0::1] becomes [::1].
        if (input.size() < 2 || input.back() != ']') return UrlError::Ipv6;
        auto inner = input.substr(1, input.size() - 2);
        auto v6 = bu::parse_ipv6_address(bu::string_view(inner.data(), inner.size()));
        if (!v6) return UrlError::Ipv6;
        return ParsedHost{HostKind::Ipv6, "[" + serialise_ipv6(v6->to_bytes()) + "]"};
    }
    // A non-special host stays opaque. Only forbidden characters are refused, and bytes outside
    // printable ASCII are percent-encoded.
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_char(c)) return UrlError::Host;
        return ParsedHost{HostKind::Opaque, encode(input, keep_c0)};
    }
    // A special host is percent-decoded first, so %41.com and A.com both give the domain a.com.
    std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain)) return UrlError::Idna;
    // A NUL (raw or as %00) is a forbidden domain character; refuse it before libidn2, which
    // reads a C string and would quietly parse only the name up to it.
    if (domain.find('\0') != std::string::npos) return UrlError::Host;
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return ascii.error();
    // Checked on the converted text, since that is what gets stored.
    for (char c : *ascii)
        if (is_forbidden_domain_char(c)) return UrlError::Host;
    // A host ending in a number must be a valid IPv4 address and is stored as format_ipv4 writes
    // it: 0x7f.1 is 127.0.0.1. Otherwise it is refused, unless the option lets it stand as a
    // domain.
    if (ends_in_a_number(*ascii)) {
        if (auto v4 = parse_url_ipv4(*ascii)) return ParsedHost{HostKind::Ipv4, format_ipv4(*v4)};
        if (!options.numeric_last_label_is_domain) return UrlError::Ipv4;
    }
    return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

// Dot segments may also be written with %2e in either case.
bool is_single_dot(std::string_view s) { return s == "." || iequals_ascii(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals_ascii(s, ".%2e") || iequals_ascii(s, "%2e.") || iequals_ascii(s, "%2e%2e");
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

// Strips the brackets from an IPv6 host and leaves the other kinds as stored.
std::string_view Url::host_name() const {
    std::string_view h = host;
    if (host_kind == HostKind::Ipv6 && h.size() >= 2) h = h.substr(1, h.size() - 2);
    return h;
}

// An explicit port wins. Otherwise the scheme's default is used, or nullopt for a scheme without
// one.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::origin() const {
    // Only a special URL with a host has a tuple origin; every other URL gives null. parse_url
    // stores no default port, so a port appears here only when it differs from the default.
    if (!special() || !has_host()) return "null";
    std::string o = scheme + "://" + host;
    if (port) o += ":" + std::to_string(*port);
    return o;
}

std::optional<std::array<std::uint8_t, 4>> Url::ipv4() const {
    if (host_kind != HostKind::Ipv4) return std::nullopt;
    // The host is kept only as text, so the address is parsed again from it on each call.
    return parse_url_ipv4(host);
}

std::optional<std::array<std::uint8_t, 16>> Url::ipv6() const {
    if (host_kind != HostKind::Ipv6) return std::nullopt;
    auto inner = host_name();
    auto v6 = bu::parse_ipv6_address(bu::string_view(inner.data(), inner.size()));
    if (!v6) return std::nullopt;
    return v6->to_bytes();
}

Result<Url, UrlError> parse_url(std::string_view raw, const UrlOptions& options) {
    if (!is_valid_utf8(raw)) return UrlError::Utf8;
    std::size_t b = 0, e = raw.size();
    while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
    std::string in;
    in.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in += raw[i];

    Url url;
    // A scheme is a letter followed by letters, digits, +, - or ., ending at the first colon;
    // input without one is refused.
    if (in.empty() || !is_alpha(in[0])) return UrlError::Scheme;
    std::size_t i = 1;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i >= in.size() || in[i] != ':') return UrlError::Scheme;
    url.scheme = lower_ascii(std::string_view(in).substr(0, i));
    // file URLs are refused before any other rule applies.
    if (url.scheme == "file") return UrlError::Unsupported;
    const bool special = is_special_scheme(url.scheme);
    const std::string_view rest = std::string_view(in).substr(i + 1);
    auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };

    std::size_t p = 0;
    bool authority = false;
    if (special) {
        while (p < rest.size() && is_slash(rest[p])) ++p;
        authority = true;
    } else if (rest.substr(0, 2) == "//") {
        p = 2;
        authority = true;
    }

    std::vector<std::string> segments;
    bool opaque_path = false;
    bool no_path = false;
    if (authority) {
        std::size_t end = p;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view auth = rest.substr(p, end - p);
        std::string_view hostport = auth;
        // The last @ splits off the user info, so in a@b@h the user name is a%40b and the host is
        // h.
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = auth.substr(0, at);
            hostport = auth.substr(at + 1);
            if (hostport.empty()) return UrlError::Host;
            auto colon = userinfo.find(':');
            url.username = encode(userinfo.substr(0, colon), keep_userinfo);
            if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), keep_userinfo);
        }
        bool in_brackets = false;
        std::size_t colon = std::string_view::npos;
        // A colon inside brackets belongs to an IPv6 literal, so the port colon is the first one
        // outside them.
        for (std::size_t k = 0; k < hostport.size(); ++k) {
            char c = hostport[k];
            if (c == '[') in_brackets = true;
            if (c == ']') in_brackets = false;
            if (c == ':' && !in_brackets) {
                colon = k;
                break;
            }
        }
        std::string_view host_text = hostport.substr(0, colon);
        // A special URL needs a host. A non-special one may have an empty host only when no port
        // colon follows it.
        if (host_text.empty() && (special || colon != std::string_view::npos)) return UrlError::Host;
        auto host = parse_host(host_text, special, options);
        if (!host) return host.error();
        url.host_kind = host->kind;
        url.host = std::move(host->text);
        if (colon != std::string_view::npos) {
            std::string_view port_text = hostport.substr(colon + 1);
            std::uint32_t port = 0;
            for (char c : port_text) {
                if (!is_digit(c)) return UrlError::Port;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return UrlError::Port;
            }
            if (!port_text.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
        }
        // The path starts after its first slash; a special URL always has a path, even when
        // none was written, while a non-special one may have none.
        if (end < rest.size() && is_slash(rest[end])) {
            p = end + 1;
        } else if (special) {
            p = end;
        } else {
            no_path = true;
            p = end;
        }
    } else if (!rest.empty() && rest[0] == '/') {
        p = 1;
    } else {
        opaque_path = true;
    }

    // Resume point for the query and fragment.
    std::size_t q = 0;
    // An opaque path, where no slash follows the scheme's colon as in mailto:x, is kept whole up
    // to ? or #. Only controls and non-ASCII bytes are encoded.
    if (opaque_path) {
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != '?' && rest[end] != '#') ++end;
        url.path = encode(rest.substr(0, end), keep_c0);
        q = end;
    } else if (no_path) {
        q = p;
    } else {
        std::string buffer;
        // Ends one segment. A double dot removes the last kept segment and a single dot adds
        // nothing. At the end of the path either one leaves an empty segment, so the path ends in
        // a slash. For example, /a/b/../c/. gives a, c and an empty segment, written /a/c/.
        auto flush = [&](bool slash) {
            if (is_double_dot(buffer)) {
                if (!segments.empty()) segments.pop_back();
                if (!slash) segments.emplace_back();
            } else if (is_single_dot(buffer)) {
                if (!slash) segments.emplace_back();
            } else {
                segments.push_back(buffer);
            }
            buffer.clear();
        };
        std::size_t k = p;
        for (; k < rest.size() && rest[k] != '?' && rest[k] != '#'; ++k) {
            if (is_slash(rest[k]))
                flush(true);
            else
                buffer += rest[k];
        }
        flush(false);
        for (auto& s : segments) {
            url.path += '/';
            url.path += encode(s, keep_path);
        }
        q = k;
    }
    if (q < rest.size() && rest[q] == '?') {
        std::size_t end = rest.find('#', q);
        if (end == std::string_view::npos) end = rest.size();
        // Special schemes also encode the single quote in the query.
        url.query = encode(rest.substr(q + 1, end - q - 1), special ? keep_special_query : keep_query);
        q = end;
    }
    // Everything after the first # is the fragment, including any later # characters.
    if (q < rest.size() && rest[q] == '#') url.fragment = encode(rest.substr(q + 1), keep_fragment);

    url.href = url.scheme + ":";
    if (url.has_host()) {
        url.href += "//";
        // The password is written only when it is non-empty, so u:@h is written back as u@h.
        if (url.has_credentials()) {
            url.href += url.username;
            if (!url.password.empty()) url.href += ":" + url.password;
            url.href += "@";
        }
        url.href += url.host;
        if (url.port) url.href += ":" + std::to_string(*url.port);
    } else if (!opaque_path && segments.size() > 1 && segments[0].empty()) {
        url.href += "/.";
    }
    url.href += url.path;
    if (url.query) url.href += "?" + *url.query;
    if (url.fragment) url.href += "#" + *url.fragment;
    return url;
}

// Decodes %XX with hex digits of either case; a % not followed by two hex digits is copied as it
// is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits on & and skips empty pieces; a piece without = has an empty value. + becomes a space
// before percent-decoding, so a literal plus must be sent as %2B.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto piece : split(text, '&')) {
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        for (char& c : name)
            if (c == '+') c = ' ';
        for (char& c : value)
            if (c == '+') c = ' ';
        pairs.emplace_back(percent_decode(name), percent_decode(value));
    }
    return pairs;
}

// Keeps letters, digits and * - . _. A space becomes + and every other byte is percent-encoded, so
// a b&c gives a+b%26c.
std::string form_encode(std::string_view text) {
    static constexpr bu::grammar::lut_chars keep{
        [](char c) { return is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_'; }};
    bu::encoding_opts opts;
    opts.space_as_plus = true;
    return bu::encode(bu::string_view(text.data(), text.size()), keep, opts);
}

}  // namespace vemo
