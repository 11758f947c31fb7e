#pragma once
// The relay program of the standard profile: where it runs, how it is started, and the
// readiness probe. The pure parts (address choice, command line) are apart from the process
// and socket work so they are tested with tables.
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/address.hpp"
#include "common/child_process.hpp"
#include "service/environment.hpp"
#include "service/turn_settings.hpp"

namespace vemo {

inline constexpr const char* relay_tls_cert = "/data/tls/fullchain.pem";
inline constexpr const char* relay_tls_key = "/data/tls/privkey.pem";

// The first address of `ip -j -4 address show scope global` output that the relay may use:
// a public one, or simply the first one when a public VEMO_PUBLIC_IP is set.
std::optional<Ipv4Octets> pick_host_address(std::string_view ip_json, bool public_ip_given);

// The relay's address and its options, or nullopt when no relay can run.
struct RelayPlan {
    Ipv4Octets relay_ip{};
    bool local_test = false;
    std::optional<std::string> public_ip;  // passed as --public-ip
    std::vector<std::string> args;         // the command line after the program name
};

// Decides whether a relay runs and builds its command line. host_lookup runs the "ip"
// program and is called only when VEMO_RELAY_IP is unset.
std::optional<RelayPlan> plan_relay(const TurnSettings& turn, const Environment& env,
                                    const std::function<std::optional<std::string>()>& host_lookup);

// The host-address lookup: runs "ip" by absolute path, without the node's secrets in its
// environment, with its output capped at 65536 bytes and a time limit. Blocking.
std::optional<std::string> run_ip_address_lookup();

// The relay program: VEMO_RELAY_BINARY, else "vemo-turn" beside the running executable, else
// the bare name for a search of PATH.
std::string relay_program(const Environment& env);

// The 20-byte STUN Binding request of the probe, and the check of its answer.
std::array<std::uint8_t, 20> binding_request(const std::array<std::uint8_t, 12>& transaction);
bool is_binding_answer(std::span<const std::uint8_t> datagram, const std::array<std::uint8_t, 12>& transaction);

struct ProbeTiming {
    std::chrono::milliseconds pause{100};
    std::chrono::milliseconds answer{700};
    int attempts = 5;
};

// Starts the relay child and probes it (arguments by value: this is a coroutine). Returns the running child when it answered; a child
// that exits or never answers is killed and reaped, and nullopt comes back.
boost::asio::awaitable<std::optional<ChildProcess>> start_relay_child(RelayPlan plan, std::uint16_t turn_port,
                                                                      std::string program, ProbeTiming timing = {});

}  // namespace vemo
