#include "service/owner_api/pairing_step.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "access/routes.hpp"
#include "service/owner_api/store_section.hpp"

namespace vemo {
namespace {

// The relay set to pair with: the stored node URI once there is one, else the body's "relays"
// or the node's default list.
Result<link::RelaySet, ApiError> choose_relay_set(const AccessStore& store, const NodeHandle& node,
                                                  std::string_view caller, const json& body) {
    if (!store.config.is_owner(caller)) return api_error(403, msg::not_an_owner);
    if (!store.config.ready || node.relay_stopped() || node.mesh_ended()) return api_error(503, msg::node_connecting);
    if (store.config.transport_endpoint) {
        auto stored = link::parse_node_uri(*store.config.transport_endpoint, node.local_test);
        if (!stored) return api_error(503, msg::relay_settings_unavailable);
        return std::move(*stored);
    }
    std::vector<std::string> relays;
    const json* given = body.is_object() ? find_field(body, "relays") : nullptr;
    if (given) {
        if (!given->is_array()) return api_error(400, msg::invalid_relay_settings);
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

asio::awaitable<ApiStatus> prepare_pairing_relays(ServiceState& state, std::shared_ptr<NodeHandle> node,
                                                  std::string caller, json body, const HttpService& service) {
    if (!node->identity) co_return api_error(503, msg::node_connecting);
    auto chosen = co_await short_store_section(state, *service.blocking,
                                               [&](AccessStore* store) -> Result<link::RelaySet, ApiError> {
                                                   if (!store) return unavailable();
                                                   return choose_relay_set(*store, *node, caller, body);
                                               });
    if (!chosen) co_return chosen.error();
    if (chosen->key != node->identity->public_key_hex()) co_return api_error(503, msg::identity_changed);
    auto control = node->control();
    if (!control || !control->set_relays || !control->live_relays) co_return api_error(503, msg::node_connecting);
    control->set_relays(*chosen);

    // The relay set handed over above stays in force even when this wait fails.
    auto deadline = std::chrono::steady_clock::now() + service.pairing.limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (control->live_relays() == 0) {
        if (std::chrono::steady_clock::now() >= deadline) co_return api_error(503, msg::relays_unreachable);
        timer.expires_after(service.pairing.poll);
        co_await timer.async_wait(asio::use_awaitable);
    }

    auto record = [&state, &caller, set = std::move(*chosen)]() -> ApiStatus {
        auto store = state.store.lock();
        if (!store) return unavailable();
        auto uri = link::node_uri(set);
        if (!uri) return api_error(400, msg::invalid_relay_settings);
        return set_transport_endpoint(**store, caller, *uri);
    };
    co_return co_await saving_section(*service.blocking, std::move(record));
}

}  // namespace vemo
