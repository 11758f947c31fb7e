#pragma once
// "/v1/pairings" on a running private node: before the offer is made, the node's control
// channel is pointed at the chosen relays and must come up, and the resulting node URI becomes
// the endpoint that offers carry. The choice and the record run under the store's lock, in the
// request's store sections; the wait between them holds no lock.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "access/api_error.hpp"
#include "access/store.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "link/relay_set.hpp"
#include "service/owner_api/node_handle.hpp"
#include "service/service_core.hpp"

namespace vemo {

namespace msg {
inline constexpr std::string_view invalid_relay_settings = "Invalid relay settings.";
inline constexpr std::string_view relay_needed = "Your node needs a selected Nostr relay before pairing.";
inline constexpr std::string_view identity_changed = "The pairing identity has changed. Check your node settings.";
inline constexpr std::string_view relays_unreachable = "Vemo could not reach your selected relays. Try again shortly.";
}  // namespace msg

// The wait for a live control subscription.
struct PairingWait {
    std::chrono::milliseconds poll{50};
    std::chrono::milliseconds limit{15000};
};

// The relays to pair with and the node's control link that must bring them up.
struct PairingRelays {
    link::RelaySet set;
    std::shared_ptr<const ControlLink> control;
};

// Under the store's lock: the caller must be an owner and the node running; the relay set is the
// stored node URI once there is one, else the body's "relays" or the node's default list, and it
// must name the node's own key; the node's control channel must have started.
Result<PairingRelays, ApiError> choose_pairing_relays(const AccessStore& store, const NodeHandle& node,
                                                      std::string_view caller, const json& body);

// Without the lock: hands the set to the control channel (it stays in force even when the wait
// fails) and waits, polling, for a live subscription; the wait's limit is measured on the clock,
// and the polls sleep with `sleep`.
boost::asio::awaitable<ApiStatus> bring_up_pairing_relays(const PairingRelays& relays, PairingWait wait, Clock& clock,
                                                          Sleep sleep);

// Under the store's lock: the set becomes the stored transport endpoint, saved.
ApiStatus record_pairing_relays(AccessStore& store, std::string_view caller, const link::RelaySet& set);

}  // namespace vemo
