#pragma once
// One relay of the control relay set: connect, subscribe, answer authentication, pass request
// events on, publish replies, watch the connection's health, and reconnect after a delay.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "link/identity.hpp"
#include "service/control/client_config.hpp"
#include "service/control/relay_stream.hpp"

namespace vemo::control {

class RequestSender;
class ReplyBroadcast;

// The control channel's durations. Tests shorten them; the node uses the defaults.
struct ControlTimings {
    ConnectLimits connect;                               // 10 s whole, 2 s per TCP attempt
    std::chrono::milliseconds send{default_send_limit};  // 3 s per message
    std::chrono::milliseconds backoff_initial{1000};     // first reconnect delay
    std::chrono::milliseconds backoff_max{30000};        // longest reconnect delay
    std::chrono::milliseconds eose{10000};               // REQ (or AUTH) to EOSE
    std::chrono::milliseconds keepalive{20000};          // keep-alive tick period
    std::uint64_t silence_seconds = 61;                  // nothing read for this long: drop
};

struct RelayConnectionInputs {
    std::string url;
    ControlClientConfig config;
    std::shared_ptr<const link::NodeIdentity> identity;
    std::shared_ptr<RequestSender> requests;
    std::shared_ptr<ReplyBroadcast> replies;
    std::shared_ptr<std::atomic<std::size_t>> live_relays;
    ControlTimings timings;
    // The session's times (the subscription's "since", its rate and silence windows, the EOSE
    // deadline) and the keep-alive tick are read on it; it must outlive the task.
    Clock* clock = &real_clock();
};

// Runs until aborted (it never ends by itself). Spawn it on a strand of its own.
boost::asio::awaitable<void> run_relay_connection(RelayConnectionInputs inputs);

}  // namespace vemo::control
