#pragma once
// The relay program vemo-turn: a TurnServer run as a process of its own, started by the
// standard service with
//
//   vemo-turn serve --listen ADDRESS:PORT --relay-ip ADDRESS --relay-ports FIRST:LAST
//                   --max-allocations N --max-per-user N --max-connections N
//                   --bytes-per-second N [--tls-listen ADDRESS:PORT --tls-cert FILE --tls-key FILE]
//                   [--public-ip ADDRESS] [--allow-loopback-peers]
//
// and VEMO_TURN_SECRET in its environment. Realm "vemo-turn".
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "relay/config.hpp"

namespace vemo::relay {

struct TurnTlsOptions {
    SocketAddress listen;
    std::string cert_path;
    std::string key_path;
};

struct TurnProgramOptions {
    SocketAddress listen;
    IpAddress relay_ip;
    RelayPortRange relay_ports;
    std::uint64_t max_allocations = 0;
    std::uint64_t max_per_user = 0;
    std::uint64_t max_connections = 0;
    std::uint64_t bytes_per_second = 0;
    std::optional<TurnTlsOptions> tls;
    std::optional<IpAddress> public_ip;
    bool allow_loopback_peers = false;
};

// The arguments after the program name. The error is one line for standard error, without the
// program's name.
Result<TurnProgramOptions, std::string> parse_turn_arguments(const std::vector<std::string>& args);

// The server configuration the options describe, with the given secret.
TurnServerConfig turn_config_from_options(const TurnProgramOptions& options, std::string secret);

inline constexpr int turn_exit_usage = 2;
inline constexpr int turn_exit_failure = 1;

// The whole program: 0 after SIGTERM or SIGINT (or the parent's death), 2 for a bad argument,
// 1 when it cannot start or its readiness wait fails. Writes one line to standard error when
// it does not end with 0.
int run_turn_program(int argc, char** argv);

}  // namespace vemo::relay
