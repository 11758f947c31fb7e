#pragma once
// Relay sets (a node key with one to four canonical relay URLs) and the node URI that writes
// one as text: "vemo://" key "?relay=" form-encoded URL ("&relay=" ...), at most 2048 bytes.
// Also the host-name rules that adverts and the public TURN offer share.
#include <string>
#include <vector>

#include "link/event.hpp"

namespace vemo::link {

inline constexpr std::size_t max_relays = 4;
inline constexpr std::size_t max_relay_text = 256;
inline constexpr std::size_t max_node_uri = 2048;
inline constexpr std::size_t max_dns_name = 128;

struct RelaySet {
    std::string key;                  // 64 lower-case hex, a valid x-only key
    std::vector<std::string> relays;  // 1 to 4 canonical URLs, distinct, ascending byte order

    bool operator==(const RelaySet&) const = default;
};

// Validates and canonicalises: "wss" on a dotted public DNS name, or, with allow_loopback,
// "ws" on [::1], 127.0.0.1 or localhost; no user information, query or fragment.
// Encoding / Crypto for the key, TooLarge for 0 or more than 4 relays, Invalid for a bad or
// repeated relay.
LinkResult<RelaySet> check_relay_set(std::string_view key, const std::vector<std::string>& relays, bool allow_loopback);

LinkResult<std::string> node_uri(const RelaySet& set);
LinkResult<RelaySet> parse_node_uri(std::string_view text, bool allow_loopback);

// At most 128 bytes, at least one dot, labels of 1-63 of [0-9a-z-] not beginning or ending "-".
bool is_dns_name(std::string_view text);
// True (bad) when a label is empty, longer than 63, holds a character other than letters,
// digits and "-", or begins with "xn--".
bool check_host_labels(const std::vector<std::string_view>& labels);
// True for an all-digit label (the empty one included) and for test, local, invalid, internal
// and localhost (case-sensitive).
bool is_reserved_tld(std::string_view label);
// True for the special-use names test, local, invalid, internal and localhost.
bool is_reserved_name(std::string_view label);

}  // namespace vemo::link
