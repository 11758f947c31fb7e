/*
 * Collects supervised-mode cases, each an option list and an environment paired with the refusal
 * sentence the reader must give, or nullopt when it must accept. Two complete lists serve as
 * bases: one with fixed public ports and a relay port pair, and one using --map-ports. The copying
 * helpers with, without and plus change these bases, mostly in one place per case, so each refusal
 * traces back to that change. supervised_cases rebuilds the whole table on each call, PrintTo
 * shows a case by its name, and the refusal texts come from supervised_msg.
 */
#pragma once
// Option lists and environments of supervised mode with what each must give: the sentence of
// its refusal, or acceptance. Shared by the pure test of the reader and the table run against
// the real program.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/supervised/options.hpp"

namespace vemo::test {

// Sixty-four lowercase hex characters. upper_case_key uppercases this same value, and short_key
// drops its first character to leave 63. Both are refused with pairing_key, so letter case and
// length are what those rows test.
inline const std::string generator_key = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// Thirty-two characters; short_secret is this value less its last character, 31 characters, and is
// refused with turn_secret.
inline const std::string good_secret = "0123456789abcdef0123456789abcdef";

// refusal is a string_view, so it refers to text it does not own; every row in supervised_cases
// fills it from a supervised_msg name, or leaves it empty for acceptance.
struct SupervisedCase {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;             // "NAME=VALUE"
    std::optional<std::string_view> refusal;  // nullopt: accepted
};

// Tests are named after their case.
inline void PrintTo(const SupervisedCase& c, std::ostream* os) { *os << c.name; }

// A complete option list without --map-ports.
inline std::vector<std::string> given_ports() {
    // The listen port and both public ports are 3478, and the single relay pair 50000:50000 lies
    // outside them. The port_map_on_* rows move one of these onto another, and only the public TCP
    // port landing on 50000 is accepted.
    return {"--exit-on-stdin-close",
            "--pairing-key",
            generator_key,
            "--state-file",
            "/tmp/vemo-state.json",
            "--control-relay",
            "wss://relay.example.com",
            "--bind",
            "192.168.1.10",
            "--listen-port",
            "3478",
            "--public-ip",
            "93.184.216.34",
            "--public-udp-port",
            "3478",
            "--public-tcp-port",
            "3478",
            "--relay-port-map",
            "50000:50000"};
}

// A complete option list with --map-ports.
inline std::vector<std::string> mapped_ports() {
    // No public address, public ports or relay pairs here; adding --public-ip or --relay-port-map
    // to this list is refused with map_ports_public.
    return {"--exit-on-stdin-close",
            "--map-ports",
            "--pairing-key",
            generator_key,
            "--state-file",
            "/tmp/vemo-state.json",
            "--control-relay",
            "wss://relay.example.com",
            "--bind",
            "192.168.1.10",
            "--listen-port",
            "3478"};
}

// The list with an option's value replaced (or the option and value added at the end).
inline std::vector<std::string> with(std::vector<std::string> args, const std::string& option,
                                     const std::string& value) {
    // Testing i + 1 < size keeps an empty list from wrapping around and skips an option in last
    // place, which has no value to replace, so that option is appended again. Only the first
    // occurrence changes: with(g, "--state-file", "--bind") puts "--bind" in the state file's
    // value slot.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) {
            args[i + 1] = value;
            return args;
        }
    args.push_back(option);
    args.push_back(value);
    return args;
}

// The list without an option (and its value, unless it is a flag).
inline std::vector<std::string> without(std::vector<std::string> args, const std::string& option, bool flag = false) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == option) {
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(i + (flag ? 1 : 2)));
            break;
        }
    return args;
}

// Appends without looking for duplicates, which is how rows such as bind_twice and
// same_relay_twice repeat an option.
inline std::vector<std::string> plus(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The secret alone. local_env adds VEMO_LOCAL_TEST=true, which rows need before --gateway-port,
// --ssdp or a private --public-ip is accepted; the value 1 is refused.
inline std::vector<std::string> base_env() { return {"VEMO_TURN_SECRET=" + good_secret}; }
inline std::vector<std::string> local_env() { return {"VEMO_TURN_SECRET=" + good_secret, "VEMO_LOCAL_TEST=true"}; }

// Every row gets its own copy of the base lists, since the helpers take them by value.
inline std::vector<SupervisedCase> supervised_cases() {
    namespace m = supervised_msg;
    const auto g = given_ports();
    const auto mp = mapped_ports();
    const auto env = base_env();
    const auto local = local_env();
    // Replaces the one pair with 65 pairs, 50000:50000 through 50064:50064. None repeats a local
    // or public port and none touches 3478, so the count alone sets this list apart from the
    // accepted one.
    std::vector<std::string> sixty_five = without(g, "--relay-port-map");
    for (int i = 0; i < 65; ++i)
        sixty_five =
            plus(sixty_five, {"--relay-port-map", std::to_string(50000 + i) + ":" + std::to_string(50000 + i)});
    // Five distinct wss relays, r0 to r4, so only their count is tested; same_relay_twice covers a
    // repeated relay separately.
    std::vector<std::string> five_relays = without(g, "--control-relay");
    for (int i = 0; i < 5; ++i)
        five_relays = plus(five_relays, {"--control-relay", "wss://r" + std::to_string(i) + ".example.com"});

    // Some rows mark a boundary by their outcome. VEMO_ROOM_SEAL=required is accepted where auto
    // is refused, and a value is taken even when it reads as an option. With local tests, +5351 is
    // accepted as a gateway port while ++5351 and 0 are refused, and a broadcast --public-ip
    // passes where a multicast one does not.
    return {
        // Environment, before any option.
        {"accepted", g, env, std::nullopt},
        {"other_vemo_variable", {}, {"VEMO_TURN_SECRET=" + good_secret, "VEMO_HTTP_PORT=1"}, m::unknown_setting},
        {"bare_vemo_name", g, {"VEMO_TURN_SECRET=" + good_secret, "VEMO_="}, m::unknown_setting},
        {"no_secret", g, {}, m::turn_secret},
        {"short_secret", g, {"VEMO_TURN_SECRET=0123456789abcdef0123456789abcde"}, m::turn_secret},
        {"room_seal_auto", g, {"VEMO_TURN_SECRET=" + good_secret, "VEMO_ROOM_SEAL=auto"}, m::room_seal},
        {"room_seal_required", g, {"VEMO_TURN_SECRET=" + good_secret, "VEMO_ROOM_SEAL=required"}, std::nullopt},
        {"local_test_one", g, {"VEMO_TURN_SECRET=" + good_secret, "VEMO_LOCAL_TEST=1"}, m::local_test},
        // The scan.
        {"no_options", {}, env, m::exit_on_stdin_close},
        {"unknown_option", plus(g, {"--help"}), env, m::options},
        {"option_with_equals", plus(without(g, "--bind"), {"--bind=192.168.1.10"}), env, m::options},
        {"bind_twice", plus(g, {"--bind", "192.168.1.10"}), env, m::options},
        {"map_ports_twice", plus(mp, {"--map-ports"}), env, m::options},
        {"exit_flag_twice", plus(g, {"--exit-on-stdin-close"}), env, m::options},
        {"value_missing_at_end", plus(g, {"--max-allocations"}), env, m::options},
        {"value_that_looks_like_option", with(g, "--state-file", "--bind"), env, std::nullopt},
        // Common checks.
        {"no_exit_flag", without(g, "--exit-on-stdin-close", true), env, m::exit_on_stdin_close},
        {"upper_case_key", with(g, "--pairing-key", "79BE667EF9DCBBAC55A06295CE870B07029BFCDB2DCE28D959F2815B16F81798"),
         env, m::pairing_key},
        {"short_key", with(g, "--pairing-key", generator_key.substr(1)), env, m::pairing_key},
        {"empty_state_file", with(g, "--state-file", ""), env, m::state_file},
        {"long_state_file", with(g, "--state-file", "/" + std::string(4096, 'a')), env, m::state_file},
        {"no_control_relay", without(g, "--control-relay"), env, m::control_relay},
        {"five_control_relays", five_relays, env, m::control_relay},
        {"same_relay_twice", plus(g, {"--control-relay", "wss://relay.example.com"}), env, m::control_relay},
        {"plain_ws_relay", with(g, "--control-relay", "ws://relay.example.com"), env, m::control_relay},
        {"loopback_bind", with(g, "--bind", "127.0.0.1"), env, m::bind},
        {"unspecified_bind", with(g, "--bind", "0.0.0.0"), env, m::bind},
        {"multicast_bind", with(g, "--bind", "224.0.0.1"), env, m::bind},
        {"link_local_bind", with(g, "--bind", "169.254.3.4"), env, m::bind},
        {"broadcast_bind", with(g, "--bind", "255.255.255.255"), env, m::bind},
        {"no_bind", without(g, "--bind"), env, m::bind},
        // With --map-ports.
        {"mapped_accepted", mp, env, std::nullopt},
        {"mapped_with_public_ip", plus(mp, {"--public-ip", "93.184.216.34"}), env, m::map_ports_public},
        {"mapped_with_port_map", plus(mp, {"--relay-port-map", "50000:50000"}), env, m::map_ports_public},
        {"mapped_signed_listen_port", with(mp, "--listen-port", "+3478"), env, m::listen_port},
        {"mapped_loopback_gateway", plus(mp, {"--gateway", "127.0.0.1"}), env, m::gateway},
        {"mapped_long_gateway", plus(mp, {"--gateway", "192.168.100.100 "}), env, m::gateway},
        {"mapped_gateway", plus(mp, {"--gateway", "192.168.1.1"}), env, std::nullopt},
        {"fixture_port_needs_local_test", plus(mp, {"--gateway-port", "5351"}), env, m::fixtures},
        {"fixture_ssdp_needs_local_test", plus(mp, {"--ssdp", "127.0.0.1:1900"}), env, m::fixtures},
        {"signed_gateway_port", plus(mp, {"--gateway-port", "+5351"}), local, std::nullopt},
        {"zero_gateway_port", plus(mp, {"--gateway-port", "0"}), local, m::gateway_port},
        {"twice_signed_gateway_port", plus(mp, {"--gateway-port", "++5351"}), local, m::gateway_port},
        {"ssdp_without_port", plus(mp, {"--ssdp", "127.0.0.1"}), local, m::ssdp},
        {"ssdp", plus(mp, {"--ssdp", "127.0.0.1:1900"}), local, std::nullopt},
        // Without --map-ports.
        {"gateway_without_map_ports", plus(g, {"--gateway", "192.168.1.1"}), env, m::map_only},
        {"private_public_ip", with(g, "--public-ip", "10.0.0.5"), env, m::public_ip},
        {"private_public_ip_local_test", with(g, "--public-ip", "10.0.0.5"), local, std::nullopt},
        {"broadcast_public_ip_local_test", with(g, "--public-ip", "255.255.255.255"), local, std::nullopt},
        {"multicast_public_ip_local_test", with(g, "--public-ip", "224.0.0.1"), local, m::public_ip},
        {"no_public_ip", without(g, "--public-ip"), env, m::public_ip},
        {"signed_listen_port", with(g, "--listen-port", "+3478"), env, m::listen_port},
        {"listen_port_1023", with(g, "--listen-port", "1023"), env, m::listen_port},
        {"listen_port_65536", with(g, "--listen-port", "65536"), env, m::listen_port},
        {"public_udp_port_80", with(g, "--public-udp-port", "80"), env, m::public_udp_port},
        {"public_tcp_port_text", with(g, "--public-tcp-port", "x"), env, m::public_tcp_port},
        {"no_port_map", without(g, "--relay-port-map"), env, m::relay_port_map},
        {"port_map_without_colon", with(g, "--relay-port-map", "50000"), env, m::relay_port_map},
        {"port_map_low_port", with(g, "--relay-port-map", "50000:1000"), env, m::relay_port_map},
        {"port_map_on_listener", with(g, "--relay-port-map", "3478:50000"), env, m::relay_port_map},
        {"port_map_on_public_udp", with(with(g, "--relay-port-map", "50000:50000"), "--public-udp-port", "50000"), env,
         m::relay_port_map},
        {"port_map_on_public_tcp", with(g, "--public-tcp-port", "50000"), env, std::nullopt},
        {"port_map_local_twice", plus(g, {"--relay-port-map", "50000:50001"}), env, m::relay_port_map},
        {"port_map_public_twice", plus(g, {"--relay-port-map", "50001:50000"}), env, m::relay_port_map},
        {"sixty_five_pairs", sixty_five, env, m::relay_port_map},
        {"same_address_translated", with(with(g, "--bind", "93.184.216.34"), "--relay-port-map", "50000:50001"), env,
         m::same_address},
        {"same_address_other_listener", with(with(g, "--bind", "93.184.216.34"), "--public-tcp-port", "3479"), env,
         m::same_address},
        {"same_address", with(g, "--bind", "93.184.216.34"), env, std::nullopt},
        // Limits.
        {"zero_allocations", plus(g, {"--max-allocations", "0"}), env, m::max_allocations},
        {"too_many_allocations", plus(g, {"--max-allocations", "33"}), env, m::max_allocations},
        {"per_user_above_allocations", plus(g, {"--max-allocations", "4", "--max-per-user", "5"}), env,
         m::max_per_user},
        {"per_user_nine", plus(g, {"--max-per-user", "9"}), env, m::max_per_user},
        {"tcp_connections_33", plus(g, {"--max-tcp-connections", "33"}), env, m::max_tcp_connections},
        {"zero_rate", plus(g, {"--bytes-per-second", "0"}), env, m::bytes_per_second},
        {"rate_above_limit", plus(g, {"--bytes-per-second", "67108865"}), env, m::bytes_per_second},
        {"empty_rate", plus(g, {"--bytes-per-second", ""}), env, m::bytes_per_second},
        {"huge_rate", plus(g, {"--bytes-per-second", "99999999999999999999999"}), env, m::bytes_per_second},
        {"aggregate_above_limit", plus(g, {"--aggregate-bytes-per-second", "67108865"}), env,
         m::aggregate_bytes_per_second},
    };
}

}  // namespace vemo::test
