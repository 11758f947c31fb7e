/*
 * Reads the relay settings from the environment and checks each against its range, throwing
 * setup_error with the message for that setting on the first bad value. read_turn_settings reads
 * the ports and the rate through read_number, splits the relay port range by hand, and hands the
 * three limits to parse_turn_limits. Its tls_files_exist argument is meant to come from
 * relay_tls_files_exist. client_turn_urls then builds the client URLs from the finished settings.
 */
#include "service/turn_settings.hpp"

#include <sys/stat.h>

#include "common/errors.hpp"

namespace vemo {
namespace {

// A numeric setting: the raw value (non-UTF-8 included, which is refused like any other bad
// form), its default text when unset, and its range.
std::uint64_t read_number(const Environment& env, const char* name, const char* fallback, std::uint64_t low,
                          std::uint64_t high, const char* message) {
    auto raw = env.raw(name);
    // An unset variable falls back to the default text, which passes through the same parse and
    // range check as a set value.
    auto value = parse_decimal(raw ? *raw : fallback);
    if (!value || *value < low || *value > high) throw setup_error(message);
    return *value;
}

std::uint32_t limit(const std::optional<std::string>& text, std::uint32_t fallback, std::uint32_t high,
                    const char* message) {
    // An unset limit returns its fallback without any check; only a given text is parsed.
    if (!text) return fallback;
    auto v = parse_decimal(*text);
    // Zero is refused: a limit ranges from 1 to high.
    if (!v || *v < 1 || *v > high) throw setup_error(message);
    return static_cast<std::uint32_t>(*v);
}

}  // namespace

TurnLimits parse_turn_limits(const std::optional<std::string>& allocations, const std::optional<std::string>& per_user,
                             const std::optional<std::string>& tcp_connections) {
    TurnLimits l;
    l.max_allocations = limit(allocations, 32, 32, "VEMO_MAX_ALLOCATIONS must be a decimal integer from 1 to 32");
    // The per-user default and its ceiling are both min(max_allocations, 8), so max_allocations
    // must be set first. With VEMO_MAX_ALLOCATIONS=5, unset gives 5 and "6" is refused.
    l.max_allocations_per_user =
        limit(per_user, std::min<std::uint32_t>(l.max_allocations, 8), std::min<std::uint32_t>(l.max_allocations, 8),
              "VEMO_MAX_ALLOCATIONS_PER_USER must be a decimal integer from 1 to 8 and not exceed "
              "VEMO_MAX_ALLOCATIONS");
    l.max_tcp_connections =
        limit(tcp_connections, 32, 32, "VEMO_MAX_TCP_CONNECTIONS must be a decimal integer from 1 to 32");
    return l;
}

TurnSettings read_turn_settings(const Environment& env, bool tls_files_exist) {
    TurnSettings t;
    t.turn_port = static_cast<std::uint16_t>(
        read_number(env, "VEMO_TURN_PORT", "3478", 1, 65535, "VEMO_TURN_PORT must be an integer from 1 to 65535"));
    const char* tls_message = "VEMO_TLS_PORT must be an integer from 1 to 65535 and differ from VEMO_TURN_PORT";
    t.tls_port = static_cast<std::uint16_t>(read_number(env, "VEMO_TLS_PORT", "5349", 1, 65535, tls_message));
    // Checked only once both ports are parsed; each on its own may take any value from 1 to 65535.
    if (t.tls_port == t.turn_port) throw setup_error(tls_message);

    const char* ports_message =
        "VEMO_RELAY_PORTS must be FIRST:LAST from 1 to 65535, in order and outside the TURN/TLS listener ports";
    std::string ports = env.raw("VEMO_RELAY_PORTS").value_or("49160:49191");
    // The split is at the first colon. A range of one port, such as "50000:50000", passes because
    // only first > last is refused.
    auto colon = ports.find(':');
    if (colon == std::string::npos) throw setup_error(ports_message);
    auto first = parse_decimal(std::string_view(ports).substr(0, colon));
    auto last = parse_decimal(std::string_view(ports).substr(colon + 1));
    if (!first || !last || *first < 1 || *first > 65535 || *last < 1 || *last > 65535 || *first > *last)
        throw setup_error(ports_message);
    auto inside = [&](std::uint16_t p) { return p >= *first && p <= *last; };
    // The listener ports must lie outside the range: "3000:4000" is refused because the default
    // TURN port 3478 falls inside it.
    if (inside(t.turn_port) || inside(t.tls_port)) throw setup_error(ports_message);
    // The range check above keeps both values within uint16_t.
    t.relay_port_first = static_cast<std::uint16_t>(*first);
    t.relay_port_last = static_cast<std::uint16_t>(*last);

    t.bytes_per_second = read_number(env, "VEMO_BYTES_PER_SECOND", "1000000", 1, 67108864,
                                     "VEMO_BYTES_PER_SECOND must be an integer from 1 to 67108864");
    t.limits = parse_turn_limits(env.raw("VEMO_MAX_ALLOCATIONS"), env.raw("VEMO_MAX_ALLOCATIONS_PER_USER"),
                                 env.raw("VEMO_MAX_TCP_CONNECTIONS"));
    t.tls_enabled = tls_files_exist;
    // Only the exact text "true" advertises TLS without the files; unset, "TRUE" or "1" do not.
    t.tls_advertised = t.tls_enabled || env.raw("VEMO_TLS_GATE") == std::optional<std::string>("true");
    return t;
}

bool relay_tls_files_exist(const std::string& folder) {
    auto regular = [](const std::string& path) {
        struct stat st {};
        // stat follows links; a missing path or a directory counts as absent.
        return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    return regular(folder + "/fullchain.pem") && regular(folder + "/privkey.pem");
}

std::vector<std::string> client_turn_urls(const TurnSettings& turn, const std::string& host) {
    std::vector<std::string> urls{
        "turn:" + host + ":" + std::to_string(turn.turn_port) + "?transport=udp",
        "turn:" + host + ":" + std::to_string(turn.turn_port) + "?transport=tcp",
    };
    // The UDP and TCP TURN URLs are always given; the turns URL, on the TLS port, only when TLS is
    // advertised.
    if (turn.tls_advertised) urls.push_back("turns:" + host + ":" + std::to_string(turn.tls_port) + "?transport=tcp");
    return urls;
}

}  // namespace vemo
