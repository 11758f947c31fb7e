// libFuzzer target over the URL reader, which sees relay URLs, origins and node URIs from
// owners and from the control channel. Whatever it accepts must serialise to printable ASCII
// that reads back as the very same URL (with the same options), and the form reader and
// writer must agree with each other. The first byte picks the options; the rest is the input.
// Built by scripts/fuzz.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "common/url.hpp"

using namespace vemo;

using vemo::fuzz::check;

namespace {

bool same(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host_kind == b.host_kind &&
           a.host == b.host && a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment &&
           a.href == b.href;
}

void url(std::string_view text, const UrlOptions& options) {
    auto parsed = parse_url(text, options);
    if (!parsed) return;
    for (unsigned char c : parsed->href) check(c >= 0x20 && c <= 0x7E);
    auto again = parse_url(parsed->href, options);
    check(again.has_value());
    check(same(*parsed, *again));
    (void)parsed->origin();
    (void)parsed->port_or_default();
    (void)parsed->ipv4();
    (void)parsed->ipv6();
    check(parsed->host_kind != HostKind::Ipv4 || parsed->ipv4().has_value());
    check(parsed->host_kind != HostKind::Ipv6 || parsed->ipv6().has_value());
}

// A name and value written by form_encode read back unchanged.
void form(std::string_view text) {
    (void)parse_form(text);
    (void)percent_decode(text);
    auto half = text.size() / 2;
    std::string name(text.substr(0, half)), value(text.substr(half));
    auto pairs = parse_form(form_encode(name) + "=" + form_encode(value));
    if (name.empty() && value.empty()) return;  // "=" alone is one pair of empty strings
    check(pairs.size() == 1 && pairs[0].first == name && pairs[0].second == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: url(text, {}); break;
        case 1: url(text, UrlOptions{.numeric_last_label_is_domain = true}); break;
        default: form(text); break;
    }
    return 0;
}
