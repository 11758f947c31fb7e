#pragma once
// One-shot publication of a signed event to a list of relays: a connection per relay, the
// EVENT message, NIP-42 authentication when the relay asks for it, and the relay's verdict.
// Every relay's attempt is bounded; none waits for another.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/event.hpp"
#include "link/identity.hpp"
#include "service/control/client_config.hpp"
#include "service/control/relay_stream.hpp"

namespace vemo::offer {

// The bounds of one publication. Tests shorten them; the node uses the defaults.
struct PublishTimings {
    std::chrono::milliseconds whole{20000};    // one relay's attempt, from its start
    std::chrono::milliseconds connect{10000};  // connect_relay
    std::chrono::milliseconds send{control::default_send_limit};
    std::chrono::milliseconds answer{10000};  // from the EVENT message to the verdict
};

struct PublishRequest {
    std::vector<std::string> relays;
    control::ControlClientConfig config;
    std::shared_ptr<const link::NodeIdentity> identity;  // for the relays' authentication
    link::Event event;
    PublishTimings timings;
};

// How many relays of the list took the event.
struct PublishOutcome {
    std::size_t relays = 0;
    std::size_t accepted = 0;
    bool everywhere() const { return accepted == relays; }
};

// One relay: success when it answered OK true for the event; any failure is the relay
// client's error ("Control relay is unavailable"). The connection is dropped in every case.
boost::asio::awaitable<boost::system::error_code> publish_to_relay(std::string url, control::ControlClientConfig config,
                                                                   std::shared_ptr<const link::NodeIdentity> identity,
                                                                   link::Event event, PublishTimings timings = {});

// Every relay at once, each on a strand of its own; completes when every attempt has ended, or
// when `bound` (if given) has passed, or when the caller is aborted: then the attempts still
// running are cut off (their connections dropped) and count as failed.
boost::asio::awaitable<PublishOutcome> publish_to_relays(PublishRequest request,
                                                         std::optional<std::chrono::milliseconds> bound = std::nullopt);

}  // namespace vemo::offer
