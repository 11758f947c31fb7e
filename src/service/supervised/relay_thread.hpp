#pragma once
// Supervised mode's relay: the TURN server configuration from the options, the relay thread's
// statistics as the supervisor's lines give them, the main loop's tick over the relay, and the
// restart that moves the relay to new router ports.
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "relay/config.hpp"
#include "relay/relay_threads.hpp"
#include "service/supervised/emitter.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

namespace supervised_msg {
inline constexpr std::string_view relay_stopped = "the embedded relay stopped";
inline constexpr std::string_view listener = "the relay could not open its listener";
}  // namespace supervised_msg

relay::TurnServerConfig relay_config(const SupervisedOptions& options);

// The statistics as the supervisor's "status" line gives them (a last allocation of 0 is none).
StatusSnapshot status_snapshot(const relay::RelayStats& stats);
// What a relay thread that replaces this one carries on from.
relay::CarriedRelayTotals carried_totals(const relay::RelayStats& stats);

// One tick of the main loop: the lines it writes for the relay as it stands (none while it
// moves to new router ports) and the live control relays. Throws SetupError with the
// relay_stopped sentence when the relay thread has ended without being asked.
std::vector<json> supervised_tick(TickReporter& reporter, const std::optional<relay::RelayThread>& relay,
                                  std::size_t live_relays);

// How a relay thread is started, and how long a restart pauses between attempts.
using RelayStarter = std::function<Result<relay::RelayThread, relay::TurnStartError>(relay::TurnServerConfig,
                                                                                     relay::CarriedRelayTotals)>;
using RestartPause = std::function<void(std::chrono::milliseconds)>;
inline constexpr int relay_restart_attempts = 10;
inline constexpr std::chrono::milliseconds relay_restart_pause{100};

// Starts the relay that replaces a stopped one, carrying its totals: up to ten attempts, with a
// pause between two (the old server's sockets may still be closing). None after the tenth
// failure. The real pause sleeps the calling thread: run it on the blocking pool.
std::optional<relay::RelayThread> restart_relay(const relay::TurnServerConfig& config,
                                                relay::CarriedRelayTotals carried, const RelayStarter& start,
                                                const RestartPause& pause);
std::optional<relay::RelayThread> restart_relay(const relay::TurnServerConfig& config,
                                                relay::CarriedRelayTotals carried);

}  // namespace vemo
