#pragma once
// Supervised mode's relay: the TURN server configuration from the options, and the relay
// thread's statistics as the supervisor's lines give them.
#include "relay/config.hpp"
#include "relay/relay_threads.hpp"
#include "service/supervised/emitter.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

relay::TurnServerConfig relay_config(const SupervisedOptions& options);

// The statistics as the supervisor's "status" line gives them (a last allocation of 0 is none).
StatusSnapshot status_snapshot(const relay::RelayStats& stats);
// What a relay thread that replaces this one carries on from.
relay::CarriedRelayTotals carried_totals(const relay::RelayStats& stats);

}  // namespace vemo
