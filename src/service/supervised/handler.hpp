#pragma once
// The owner API as a supervised node serves it: the shared state over the supervised access
// store, its readiness switch, and the control channel whose handler runs on the blocking pool
// (a grant or a renewed credential saves the state file before it is answered).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "service/control/signalling.hpp"
#include "service/owner_api/service_state.hpp"

namespace vemo {

// Under the store's mutex: replaces the TURN URL list when one is given, then sets the ready
// flag. Takes the mutex with waiting, so callers on the runtime run it on the blocking pool.
// A poisoned mutex changes nothing.
void set_relay_status(ServiceState& state, std::optional<std::vector<std::string>> urls, bool ready);

// Starts the control channel with the SupervisedHandler over the state, the handler running on
// the blocking pool, and hands it the node's relay set.
control::Signalling start_supervised_control(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking,
                                             std::shared_ptr<ServiceState> state,
                                             std::shared_ptr<const link::NodeIdentity> identity,
                                             control::ControlClientConfig config, link::RelaySet relays);

}  // namespace vemo
