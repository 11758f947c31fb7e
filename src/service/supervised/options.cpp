/*
 * Checks supervised mode's setup in a fixed order. The environment comes first. The arguments are
 * then scanned into flags, single values and the two repeatable lists. The required options are
 * checked next, then either the router-mapping group or the given public ports, and finally the
 * count and rate limits. Every failed rule throws through refuse with its own sentence, so only
 * the first failure is reported. validate_relay_options later applies router-reported endpoints
 * under the same port-pair rules.
 */
#include "service/supervised/options.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "common/hex.hpp"
#include "link/relay_set.hpp"
#include "service/portmap_thread/mapping_events.hpp"

namespace vemo {
namespace {

namespace m = supervised_msg;

// The relay-set check needs a node key before the node identity exists: the x coordinate of
// the curve's generator, a valid x-only key used for nothing else.
constexpr std::string_view placeholder_key = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

constexpr std::array<std::string_view, 2> flag_words = {"--exit-on-stdin-close", "--map-ports"};
constexpr std::array<std::string_view, 17> valued_words = {"--pairing-key",
                                                           "--state-file",
                                                           "--control-relay",
                                                           "--bind",
                                                           "--listen-port",
                                                           "--public-ip",
                                                           "--public-udp-port",
                                                           "--public-tcp-port",
                                                           "--relay-port-map",
                                                           "--gateway",
                                                           "--gateway-port",
                                                           "--ssdp",
                                                           "--max-allocations",
                                                           "--max-per-user",
                                                           "--max-tcp-connections",
                                                           "--bytes-per-second",
                                                           "--aggregate-bytes-per-second"};

[[noreturn]] void refuse(std::string_view sentence) { throw setup_error(sentence); }

// An empty string is refused, so a missing digit never reads as 0.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, at most `limit`; nullopt otherwise (an overflow included).
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t limit) {
    if (!all_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This tests value * 10 + digit > limit without overflowing. With limit 65535 and "65536":
        // after "6553" the check is 6553 > (65535 - 6) / 10 = 6552, so the text is refused. For
        // "65535" it is 6553 > 6553, which is false, so 65535 is kept. Leading zeros pass, so
        // "0080" reads as 80.
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// A listener or relay port: digits only, 16 bits, at least 1024.
std::optional<std::uint16_t> port_number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = decimal(*text, 65535);
    // "1023" is refused, while "01024" gives 1024.
    if (!value || *value < 1024) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

// A concrete local or router address: not multicast, 0.0.0.0, broadcast or link-local, and
// loopback only in local tests.
bool concrete_ipv4(Ipv4Octets a, bool local_test) {
    // A first octet from 224 to 239 is the IPv4 multicast range.
    if (a[0] >= 224 && a[0] <= 239) return false;
    if (a == Ipv4Octets{0, 0, 0, 0} || a == Ipv4Octets{255, 255, 255, 255}) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 127 && !local_test) return false;
    return true;
}

// Both halves of each "LOCAL:PUBLIC", in order; nullopt for a value that does not split so.
std::optional<std::vector<RelayPortPair>> parse_port_pairs(const std::vector<std::string>& values) {
    std::vector<RelayPortPair> pairs;
    for (const auto& value : values) {
        // The text is split at the first colon, so "2000:3000:4" leaves "3000:4", which fails the
        // digit check. An empty input list gives an empty vector, which valid_port_pairs then
        // refuses.
        auto colon = value.find(':');
        if (colon == std::string::npos) return std::nullopt;
        auto local = port_number(value.substr(0, colon));
        auto pub = port_number(value.substr(colon + 1));
        if (!local || !pub) return std::nullopt;
        pairs.push_back({*local, *pub});
    }
    return pairs;
}

// 1 to 64 pairs, ports at least 1024, apart from the listener ports, none repeated.
bool valid_port_pairs(const std::vector<RelayPortPair>& pairs, std::uint16_t listen_port,
                      std::uint16_t public_udp_port) {
    if (pairs.empty() || pairs.size() > max_relay_port_pairs) return false;
    std::set<std::uint16_t> locals, publics;
    for (const auto& p : pairs) {
        // port_number already enforces this for parsed options, but validate_relay_options passes
        // router-reported pairs that never went through it.
        if (p.local < 1024 || p.public_port < 1024) return false;
        // The local side is compared only with the listener port and the public side only with the
        // public UDP port.
        if (p.local == listen_port || p.public_port == public_udp_port) return false;
        // A failed set insert means the port was already seen on that side.
        if (!locals.insert(p.local).second || !publics.insert(p.public_port).second) return false;
    }
    return true;
}

void check_environment(const SupervisedEnv& env, SupervisedOptions& options) {
    if (env.unknown_setting) refuse(m::unknown_setting);
    // The size test runs only after presence is known, so the dereference below is reached only
    // with a secret of at least 32 bytes.
    if (!env.turn_secret || env.turn_secret->size() < 32) refuse(m::turn_secret);
    if (env.room_seal && *env.room_seal != "required") refuse(m::room_seal);
    if (env.local_test && *env.local_test != "true") refuse(m::local_test);
    options.turn_secret = *env.turn_secret;
    // VEMO_LOCAL_TEST can only be "true" by this point, so its presence alone is stored.
    // VEMO_ROOM_SEAL is only checked and never stored.
    options.local_test = env.local_test.has_value();
}

struct Scanned {
    bool exit_on_stdin_close = false;
    bool map_ports = false;
    // The keys are views of the valued_words literals, so they outlive every Scanned.
    std::map<std::string_view, std::string> values;
    std::vector<std::string> relays;
    std::vector<std::string> port_maps;

    std::optional<std::string> get(std::string_view word) const {
        auto it = values.find(word);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    bool has(std::string_view word) const { return values.contains(word); }
};

Scanned scan(const std::vector<std::string>& arguments) {
    Scanned s;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Each flag may appear once. A second occurrence is refused rather than ignored.
        if (arg == flag_words[0] || arg == flag_words[1]) {
            bool& seen = arg == flag_words[0] ? s.exit_on_stdin_close : s.map_ports;
            if (seen) refuse(m::options);
            seen = true;
            continue;
        }
        auto word = std::find(valued_words.begin(), valued_words.end(), arg);
        // An unknown word, or a valued word in last place with no value after it, is refused.
        if (word == valued_words.end() || i + 1 >= arguments.size()) refuse(m::options);
        // The next argument is taken verbatim, even if it looks like an option: "--bind
        // --map-ports" makes "--map-ports" the bind value.
        const std::string& value = arguments[++i];
        if (*word == "--control-relay")
            s.relays.push_back(value);
        else if (*word == "--relay-port-map")
            s.port_maps.push_back(value);
        else if (!s.values.emplace(*word, value).second)
            refuse(m::options);
    }
    return s;
}

// A count or rate option: its default when absent, else digits within [1, high].
std::uint64_t limit_option(const Scanned& s, std::string_view word, std::uint64_t fallback, std::uint64_t high,
                           std::string_view sentence) {
    auto text = s.get(word);
    // The fallback is returned unchecked, while a given value must lie in [1, high]: "0" is
    // refused, and so is "33" when high is 32.
    if (!text) return fallback;
    auto value = decimal(*text, high);
    if (!value || *value < 1) refuse(sentence);
    return *value;
}

void check_map_ports(const Scanned& s, SupervisedOptions& o) {
    // The public side comes from the router in this mode, so every hand-given public option and
    // port map is refused.
    if (s.has("--public-ip") || s.has("--public-udp-port") || s.has("--public-tcp-port") || !s.port_maps.empty())
        refuse(m::map_ports_public);
    auto listen = port_number(s.get("--listen-port"));
    if (!listen) refuse(m::listen_port);
    o.listen_port = *listen;
    MapPortsOptions group;
    if (auto gateway = s.get("--gateway")) {
        auto address = gateway->size() < 16 ? parse_ipv4(*gateway) : std::nullopt;
        if (!address || !concrete_ipv4(*address, o.local_test)) refuse(m::gateway);
        group.gateway = *address;
    }
    // This runs after the gateway check, so a bad --gateway is reported first even when fixture
    // options are present.
    if (!o.local_test && (s.has("--gateway-port") || s.has("--ssdp"))) refuse(m::fixtures);
    if (auto text = s.get("--gateway-port")) {
        std::string_view digits = *text;
        // A single leading '+' is accepted, and the port range starts at 1 rather than 1024.
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        auto value = decimal(digits, 65535);
        if (!value || *value < 1) refuse(m::gateway_port);
        group.gateway_port = static_cast<std::uint16_t>(*value);
    }
    if (auto text = s.get("--ssdp")) {
        auto colon = text->find(':');
        auto address = colon == std::string::npos ? std::nullopt : parse_ipv4(std::string_view(*text).substr(0, colon));
        // No colon or a bad address leaves the port empty, so both cases end in the same refusal
        // below.
        auto port = address ? decimal(std::string_view(*text).substr(colon + 1), 65535) : std::nullopt;
        if (!port) refuse(m::ssdp);
        group.ssdp.emplace(*address, static_cast<std::uint16_t>(*port));
    }
    o.map_ports = group;
}

void check_given_ports(const Scanned& s, SupervisedOptions& o) {
    // The router-only options are refused here, because they mean nothing without --map-ports.
    if (s.has("--gateway") || s.has("--gateway-port") || s.has("--ssdp")) refuse(m::map_only);
    auto text = s.get("--public-ip");
    auto address = text ? parse_ipv4(*text) : std::nullopt;
    if (!address || !acceptable_public_ip(*address, o.local_test)) refuse(m::public_ip);
    o.public_ip = *address;
    auto listen = port_number(s.get("--listen-port"));
    if (!listen) refuse(m::listen_port);
    o.listen_port = *listen;
    auto udp = port_number(s.get("--public-udp-port"));
    if (!udp) refuse(m::public_udp_port);
    o.public_udp_port = *udp;
    auto tcp = port_number(s.get("--public-tcp-port"));
    if (!tcp) refuse(m::public_tcp_port);
    o.public_tcp_port = *tcp;
    auto pairs = parse_port_pairs(s.port_maps);
    if (!pairs || !valid_port_pairs(*pairs, o.listen_port, o.public_udp_port)) refuse(m::relay_port_map);
    o.relay_port_map = std::move(*pairs);
    // bind was already set by the caller. When bind equals the public address, nothing translates
    // ports between the two sides.
    if (o.bind == o.public_ip) {
        bool identity = std::all_of(o.relay_port_map.begin(), o.relay_port_map.end(),
                                    [](const RelayPortPair& p) { return p.local == p.public_port; });
        // Example: with listen port 3478, both public ports must also be 3478, and a pair of
        // 50000:50000 passes while 50000:50001 is refused.
        if (!identity || o.public_udp_port != o.listen_port || o.public_tcp_port != o.listen_port)
            refuse(m::same_address);
    }
}

}  // namespace

bool acceptable_public_ip(Ipv4Octets a, bool local_test) {
    if (local_test) return a != Ipv4Octets{0, 0, 0, 0} && !(a[0] >= 224 && a[0] <= 239);
    return is_public_ipv4(a);
}

SupervisedOptions read_supervised_options(const std::vector<std::string>& arguments, const SupervisedEnv& env) {
    SupervisedOptions o;
    // The environment is checked before any option is looked at, so its sentences come first.
    check_environment(env, o);
    const Scanned s = scan(arguments);

    // Required options are checked in this order, and the first one missing or malformed is
    // reported.
    if (!s.exit_on_stdin_close) refuse(m::exit_on_stdin_close);
    auto key = s.get("--pairing-key");
    // The key must be exactly 64 lowercase hex characters.
    if (!key || key->size() != 64 || !is_lower_hex(*key)) refuse(m::pairing_key);
    o.pairing_key = *key;
    auto state = s.get("--state-file");
    if (!state || state->empty() || state->size() > 4096) refuse(m::state_file);
    o.state_file = *state;
    if (s.relays.empty()) refuse(m::control_relay);
    // Relay URLs are checked against placeholder_key because no node key exists yet.
    auto relays = link::check_relay_set(placeholder_key, s.relays, o.local_test);
    // The count comparison refuses any input for which check_relay_set keeps fewer entries than
    // were given.
    if (!relays || relays->relays.size() != s.relays.size()) refuse(m::control_relay);
    o.control_relays = relays->relays;
    auto bind_text = s.get("--bind");
    auto bind = bind_text ? parse_ipv4(*bind_text) : std::nullopt;
    // bind is set before the port branch, because check_given_ports compares it with the public
    // address.
    if (!bind || !concrete_ipv4(*bind, o.local_test)) refuse(m::bind);
    o.bind = *bind;

    if (s.map_ports)
        check_map_ports(s, o);
    else
        check_given_ports(s, o);

    o.max_allocations = static_cast<std::uint32_t>(limit_option(s, "--max-allocations", 8, 32, m::max_allocations));
    // The default per-user limit is min(max_allocations, 2), so --max-allocations 1 defaults it to
    // 1.
    o.max_per_user = static_cast<std::uint32_t>(
        limit_option(s, "--max-per-user", std::min<std::uint32_t>(o.max_allocations, 2), 8, m::max_per_user));
    // A given value may be within 1 to 8 and still be refused: --max-allocations 4 with
    // --max-per-user 6 fails here.
    if (o.max_per_user > o.max_allocations) refuse(m::max_per_user);
    o.max_tcp_connections =
        static_cast<std::uint32_t>(limit_option(s, "--max-tcp-connections", 16, 32, m::max_tcp_connections));
    o.bytes_per_second = limit_option(s, "--bytes-per-second", 125000, 67108864, m::bytes_per_second);
    o.aggregate_bytes_per_second =
        limit_option(s, "--aggregate-bytes-per-second", 625000, 67108864, m::aggregate_bytes_per_second);
    return o;
}

std::optional<std::string_view> validate_relay_options(SupervisedOptions& options,
                                                       const portmap::PublicEndpoints& endpoints) {
    // Every rule is checked before any field is written, so a failure leaves the options
    // unchanged.
    if (!acceptable_public_ip(endpoints.external_ip, options.local_test)) return m::public_ip;
    if (endpoints.udp_port < 1024 || endpoints.tcp_port < 1024) return m::relay_port_map;
    std::vector<RelayPortPair> pairs;
    for (auto [local, public_port] : endpoints.relay_ports) pairs.push_back({local, public_port});
    // The router's UDP port stands in for the public UDP port in the pair check. The TCP port is
    // checked only for the 1024 floor above.
    if (!valid_port_pairs(pairs, options.listen_port, endpoints.udp_port)) return m::relay_port_map;
    options.public_ip = endpoints.external_ip;
    options.public_udp_port = endpoints.udp_port;
    options.public_tcp_port = endpoints.tcp_port;
    options.relay_port_map = std::move(pairs);
    return std::nullopt;
}

}  // namespace vemo
