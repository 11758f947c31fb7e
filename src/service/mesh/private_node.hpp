#pragma once
// The private node: brings the whole node up inside the process, step by step (its network, its
// keys, the bridged TURN server on the "vemo-forwarding" thread, the mesh, the saved node URI,
// the control channel, the handle published in the service state for the owner API), undoes a
// start that failed half-way, and takes the node down again.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "relay/relay_threads.hpp"
#include "service/control/signalling.hpp"
#include "service/mesh/node_plan.hpp"
#include "service/mesh/node_settings.hpp"
#include "service/owner_api/service_state.hpp"

namespace vemo::mesh {

// The node's control channel, answering with `handler` (the service state) on the blocking pool:
// a request that changes grants or pairings saves the state file, and no runtime worker may
// wait for that disk write.
control::Signalling start_control_channel(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                                          std::shared_ptr<const link::NodeIdentity> identity,
                                          std::shared_ptr<link::ControlHandler> handler,
                                          control::ControlClientConfig config);

// Reads /proc/net/if_inet6 (at most 65536 bytes).
std::optional<std::string> read_interface_list();

// The node is up (its control channel's handle), not ready yet (nothing: try again on the next
// tick; nothing was started) or failed with a message.
using NodeStart = Result<std::optional<control::Signalling>, std::string>;

boost::asio::awaitable<NodeStart> start_node(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                                             PrivateNodeSettings settings, bool local_test,
                                             std::shared_ptr<ServiceState> state, NodeHost host);

// Requests the relay thread's stop and joins it without holding a runtime worker: called on a
// thread of io, the join goes to the blocking pool (the thread sees its flag within one step);
// called anywhere else, it joins at once.
void stop_relay_thread_off_worker(relay::RelayThread thread, boost::asio::io_context& io,
                                  boost::asio::thread_pool& blocking);

// Takes the node out of the slot and sets the waiting status. Takes the store's lock: call it
// on the blocking pool.
void mark_node_waiting(ServiceState& state);

// True when the slot is empty or the node's relay or mesh has ended.
bool node_needs_start(ServiceState& state);

// The standard service's 5-second tick for the private node: a node whose relay or mesh has
// ended is marked waiting and its control channel dropped; then, with no node in the slot, the
// node is started again and its control channel kept in `signalling`.
boost::asio::awaitable<void> tend_node(boost::asio::io_context& io, boost::asio::thread_pool& blocking,
                                       const PrivateNodeSettings& settings, bool local_test,
                                       std::shared_ptr<ServiceState> state, const NodeHost& host,
                                       std::optional<control::Signalling>& signalling);

}  // namespace vemo::mesh
