/*
 * Chooses the relays a pairing will use, brings the node's control channel up on them, and stores
 * the resulting node URI. choose_pairing_relays checks the caller and the node, then settles the
 * set through relay_set_to_pair. bring_up_pairing_relays hands that set to the control link and
 * polls until a subscription is live or the limit passes. record_pairing_relays turns the set back
 * into a node URI and saves it as the transport endpoint.
 */
#include "service/owner_api/pairing_step.hpp"

#include "access/routes.hpp"
#include "service/owner_api/service_state.hpp"

namespace vemo {
namespace {

namespace asio = boost::asio;

// The stored node URI once there is one, else the body's "relays" or the node's default list.
Result<link::RelaySet, ApiError> relay_set_to_pair(const AccessStore& store, const NodeHandle& node, const json& body) {
    // A stored endpoint wins over the body and the defaults; if it no longer parses, the call ends
    // in 503 instead of falling back to other relays.
    if (store.config.transport_endpoint) {
        auto stored = link::parse_node_uri(*store.config.transport_endpoint, node.local_test);
        if (!stored) return api_error(503, msg::relay_settings_unavailable);
        return std::move(*stored);
    }
    std::vector<std::string> relays;
    // A body that is not an object, or has no "relays", falls back to the node's default list.
    const json* given = body.is_object() ? find_field(body, "relays") : nullptr;
    if (given) {
        if (!given->is_array()) return api_error(400, msg::invalid_relay_settings);
        // One non-string item fails the whole request with 400.
        for (const auto& item : *given) {
            auto text = as_string(item);
            if (!text) return api_error(400, msg::invalid_relay_settings);
            relays.emplace_back(*text);
        }
    } else {
        relays = node.control_relays;
    }
    auto set = link::check_relay_set(node.identity->public_key_hex(), relays, node.local_test);
    if (!set) return api_error(400, msg::relay_needed);
    return std::move(*set);
}

}  // namespace

Result<PairingRelays, ApiError> choose_pairing_relays(const AccessStore& store, const NodeHandle& node,
                                                      std::string_view caller, const json& body) {
    // Checked first because relay_set_to_pair dereferences the identity.
    if (!node.identity) return api_error(503, msg::node_connecting);
    if (!store.config.is_owner(caller)) return api_error(403, msg::not_an_owner);
    if (!store.config.ready || node.relay_stopped() || node.mesh_ended()) return api_error(503, msg::node_connecting);
    auto set = relay_set_to_pair(store, node, body);
    if (!set) return set.error();
    // A stored URI can name a key other than the node's current identity, which ends in 503.
    if (set->key != node.identity->public_key_hex()) return api_error(503, msg::identity_changed);
    auto control = node.control();
    // bring_up_pairing_relays calls both callbacks, so a link missing either one counts as not
    // started yet.
    if (!control || !control->set_relays || !control->live_relays) return api_error(503, msg::node_connecting);
    return PairingRelays{std::move(*set), std::move(control)};
}

asio::awaitable<ApiStatus> bring_up_pairing_relays(const PairingRelays& relays, PairingWait wait, Clock& clock,
                                                   Sleep sleep) {
    relays.control->set_relays(relays.set);
    // With the default PairingWait, about 300 polls of 50 ms fit before the 15 s deadline, and
    // then the call ends in 503.
    const MonoTime deadline = clock.monotonic() + wait.limit;
    while (relays.control->live_relays() == 0) {
        if (clock.monotonic() >= deadline) co_return api_error(503, msg::relays_unreachable);
        co_await sleep(wait.poll);
    }
    co_return ApiStatus{};
}

ApiStatus record_pairing_relays(AccessStore& store, std::string_view caller, const link::RelaySet& set) {
    // When the set cannot be written as a node URI, the call returns 400 and nothing is stored.
    auto uri = link::node_uri(set);
    if (!uri) return api_error(400, msg::invalid_relay_settings);
    return set_transport_endpoint(store, caller, *uri);
}

}  // namespace vemo
