#pragma once
// "/v1/pairings" on a running private node: before the offer is made, the node's control
// channel is pointed at the chosen relays and must come up, and the resulting node URI becomes
// the endpoint that offers carry.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "access/api_error.hpp"
#include "common/json.hpp"
#include "service/owner_api/http_router.hpp"
#include "service/owner_api/node_handle.hpp"
#include "service/owner_api/service_state.hpp"

namespace vemo {

namespace msg {
inline constexpr std::string_view invalid_relay_settings = "Invalid relay settings.";
inline constexpr std::string_view relay_needed = "Your node needs a selected Nostr relay before pairing.";
inline constexpr std::string_view identity_changed = "The pairing identity has changed. Check your node settings.";
inline constexpr std::string_view relays_unreachable = "Vemo could not reach your selected relays. Try again shortly.";
}  // namespace msg

// Waits (asynchronously, never holding the store) for a live control subscription.
asio::awaitable<ApiStatus> prepare_pairing_relays(ServiceState& state, std::shared_ptr<NodeHandle> node,
                                                  std::string caller, json body, const HttpService& service);

}  // namespace vemo
