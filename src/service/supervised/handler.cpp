/*
 * Writes relay readiness and TURN URLs into the shared owner-API store, and builds the supervised
 * control channel around a SupervisedHandler with the node's relay set.
 */
#include "service/supervised/handler.hpp"

namespace vemo {

void set_relay_status(ServiceState& state, std::optional<std::vector<std::string>> urls, bool ready) {
    auto store = state.store.lock();
    if (!store) return;
    // Without a list, the stored URLs stay as they are. The ready flag below is written either
    // way.
    if (urls) (*store)->config.turn_urls = std::move(*urls);
    (*store)->config.ready = ready;
}

control::Signalling start_supervised_control(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking,
                                             std::shared_ptr<ServiceState> state,
                                             std::shared_ptr<const link::NodeIdentity> identity,
                                             control::ControlClientConfig config, link::RelaySet relays) {
    // The handler gets a copy of identity here, before identity is moved into start below, so both
    // share the same object.
    auto handler = std::make_shared<SupervisedHandler>(std::move(state), identity);
    auto channel =
        control::Signalling::start(std::move(executor), std::move(identity), std::move(handler), std::move(config), {},
                                   boost::asio::any_io_executor(blocking.get_executor()));
    channel.set_relays(std::move(relays));
    return channel;
}

}  // namespace vemo
