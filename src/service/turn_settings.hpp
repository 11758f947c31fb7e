#pragma once
// The relay settings of the standard profile, read from the environment.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "service/environment.hpp"

namespace vemo {

struct TurnLimits {
    std::uint32_t max_allocations = 32;
    std::uint32_t max_allocations_per_user = 8;
    std::uint32_t max_tcp_connections = 32;
};

struct TurnSettings {
    std::uint64_t bytes_per_second = 1000000;
    std::uint16_t relay_port_first = 49160;
    std::uint16_t relay_port_last = 49191;
    TurnLimits limits;
    std::uint16_t turn_port = 3478;
    std::uint16_t tls_port = 5349;
    bool tls_enabled = false;     // both TLS files exist
    bool tls_advertised = false;  // tls_enabled, or VEMO_TLS_GATE is "true"
};

// The three relay limits (raw values; nullopt when unset). Throws SetupError.
TurnLimits parse_turn_limits(const std::optional<std::string>& allocations, const std::optional<std::string>& per_user,
                             const std::optional<std::string>& tcp_connections);

// Reads VEMO_TURN_PORT, VEMO_TLS_PORT, VEMO_RELAY_PORTS, VEMO_BYTES_PER_SECOND, the limits and
// VEMO_TLS_GATE; tls_files_exist says whether both TLS files are there. Throws SetupError.
TurnSettings read_turn_settings(const Environment& env, bool tls_files_exist);

// Whether both relay TLS files ("fullchain.pem" and "privkey.pem") exist in the folder as
// regular files (links followed).
bool relay_tls_files_exist(const std::string& folder = "/data/tls");

// The TURN URLs clients are given for this relay on `host`.
std::vector<std::string> client_turn_urls(const TurnSettings& turn, const std::string& host);

}  // namespace vemo
