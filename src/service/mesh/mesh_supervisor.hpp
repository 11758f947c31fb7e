#pragma once
// The mesh supervisor: accepts peer connections and runs their handshakes, keeps one link task
// per peer of the peer table, hands each accepted link to its peer's task, prunes expired
// adverts and replans once a second and whenever the owner API rewrote the table. Its end sets
// the relay stop flag, which ends the node's bridged relay thread too.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "service/bell.hpp"
#include "service/mesh/handshake_permits.hpp"
#include "service/mesh/mesh_state.hpp"
#include "service/mesh/peer_socket.hpp"
#include "service/service_core.hpp"

namespace vemo::mesh {

inline constexpr std::size_t accepted_queue_capacity = 8;

// The wake-up channel from the owner API to the supervisor, used on the mesh's strand.
struct MeshWake {
    explicit MeshWake(asio::any_io_executor strand) : bell(std::move(strand)) {}
    Bell bell;
    bool changed = false;
    bool closed = false;  // the sending side is gone
};

// Accepts peer connections and hands each to on_accept, until the listener is closed, the task is
// aborted or on_accept returns false (its receiver is gone). A failed accept is skipped; after a
// shortage of descriptors or memory the loop first pauses, so it does not spin until they free up.
asio::awaitable<void> accept_peer_connections(std::shared_ptr<tcp::acceptor> listener,
                                              std::function<bool(tcp::socket)> on_accept, Sleep pause = steady_sleep());

asio::awaitable<void> run_mesh(tcp::acceptor listener, std::shared_ptr<const MeshState> mesh,
                               std::shared_ptr<MeshWake> wake, std::shared_ptr<relay::RelayStopFlag> stop);

}  // namespace vemo::mesh
