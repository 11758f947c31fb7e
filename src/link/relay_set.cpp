/*
 * Validates relay sets and converts them to and from node URIs, and holds the host-name predicates
 * shared with adverts and TURN offers. check_relay_set verifies the key, canonicalises each relay
 * through canonical_relay, refuses repeats and sorts the result. node_uri writes the sorted relays
 * as repeated relay parameters. parse_node_uri reads them back and runs them through
 * check_relay_set, so a parsed set obeys the same rules as a built one.
 */
#include "link/relay_set.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "common/url.hpp"
#include "link/identity.hpp"

namespace vemo::link {
namespace {

// One relay text of check_relay_set: its canonical form, or Invalid.
LinkResult<std::string> canonical_relay(std::string_view text, bool allow_loopback) {
    // A relay on a name whose last label is all digits is a domain here, where browsers
    // would refuse the URL; only the public offer refuses such names.
    auto url = parse_url(text, UrlOptions{.numeric_last_label_is_domain = true});
    // The parser's href is what the set stores, so the relay's canonical form is whatever
    // parse_url writes.
    if (!url || !url->has_host()) return LinkError::Invalid;
    // Loopback needs allow_loopback, the ws scheme, and one of exactly these three host spellings.
    // Anything else, including wss on localhost, takes the public branch, where localhost then
    // fails the dot check.
    const bool loopback = allow_loopback && url->scheme == "ws" &&
                          (url->host == "[::1]" || url->host == "127.0.0.1" || url->host == "localhost");
    if (!loopback) {
        // The length limit is checked against the input text, not the canonical href.
        if (text.size() > max_relay_text || url->scheme != "wss") return LinkError::Invalid;
        const std::string& host = url->host;
        if (url->host_kind != HostKind::Domain || host.find('.') == std::string::npos || host.back() == '.')
            return LinkError::Invalid;
        // The last label is checked; "relay.local" is refused. The trailing-dot check above keeps
        // this substring non-empty.
        if (is_reserved_name(host.substr(host.rfind('.') + 1))) return LinkError::Invalid;
    } else if (text.size() > max_relay_text) {
        return LinkError::Invalid;
    }
    // These rules hold for loopback relays too.
    if (url->has_credentials() || url->query || url->fragment) return LinkError::Invalid;
    return std::move(url->href);
}

}  // namespace

LinkResult<RelaySet> check_relay_set(std::string_view key, const std::vector<std::string>& relays,
                                     bool allow_loopback) {
    auto raw = decode_hex32(key);
    if (!raw) return raw.error();
    if (!is_valid_xonly_key(*raw)) return LinkError::Crypto;
    if (relays.empty() || relays.size() > max_relays) return LinkError::TooLarge;
    RelaySet set{std::string(key), {}};
    for (const auto& text : relays) {
        auto canonical = canonical_relay(text, allow_loopback);
        if (!canonical) return canonical.error();
        // Repeats are compared in canonical form.
        if (std::find(set.relays.begin(), set.relays.end(), *canonical) != set.relays.end()) return LinkError::Invalid;
        set.relays.push_back(std::move(*canonical));
    }
    // Sorting makes the result independent of input order, so the same relays always give an equal
    // RelaySet and the same node URI.
    std::sort(set.relays.begin(), set.relays.end());
    return set;
}

LinkResult<std::string> node_uri(const RelaySet& set) {
    std::string uri = "vemo://" + set.key;
    for (std::size_t i = 0; i < set.relays.size(); ++i) {
        uri += i == 0 ? "?relay=" : "&relay=";
        uri += form_encode(set.relays[i]);
    }
    // The limit applies after form encoding, which can lengthen each relay.
    if (uri.size() > max_node_uri) return LinkError::TooLarge;
    return uri;
}

LinkResult<RelaySet> parse_node_uri(std::string_view text, bool allow_loopback) {
    if (text.size() > max_node_uri) return LinkError::TooLarge;
    auto url = parse_url(text);
    if (!url) return LinkError::Invalid;
    // A node URI carries nothing but a key host and relay parameters: no user information, port,
    // fragment, or path other than empty or "/".
    if (url->scheme != "vemo" || url->has_credentials() || url->port || url->fragment ||
        !(url->path.empty() || url->path == "/"))
        return LinkError::Invalid;
    std::vector<std::string> relays;
    if (url->query) {
        for (auto& [name, value] : parse_form(*url->query)) {
            // Any other parameter name is Invalid. A URI with no relay parameters leaves the list
            // empty, which check_relay_set refuses as TooLarge.
            if (name != "relay") return LinkError::Invalid;
            relays.push_back(std::move(value));
        }
    }
    if (!url->has_host()) return LinkError::Invalid;
    // The host is the node key and is checked as 64 hex digits there.
    return check_relay_set(url->host, relays, allow_loopback);
}

bool is_dns_name(std::string_view text) {
    // Only lower-case letters are allowed, unlike check_host_labels.
    if (text.size() > max_dns_name || text.find('.') == std::string_view::npos) return false;
    for (auto label : split(text, '.')) {
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    return true;
}

bool check_host_labels(const std::vector<std::string_view>& labels) {
    for (auto label : labels) {
        // The "xn--" comparison is case-sensitive. Upper-case letters elsewhere in a label are
        // allowed.
        if (label.empty() || label.size() > 63 || label.substr(0, 4) == "xn--") return true;
        for (char c : label)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return true;
    }
    return false;
}

bool is_reserved_name(std::string_view label) {
    return label == "test" || label == "local" || label == "invalid" || label == "internal" || label == "localhost";
}

bool is_reserved_tld(std::string_view label) {
    // This catches the numeric last labels that parse_url accepts as domains in canonical_relay.
    if (std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    return is_reserved_name(label);
}

}  // namespace vemo::link
