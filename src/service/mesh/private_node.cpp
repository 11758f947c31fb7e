#include "service/mesh/private_node.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>

#include "common/address_asio.hpp"
#include "common/clock.hpp"
#include "link/advert.hpp"
#include "link/relay_set.hpp"
#include "relay/relay_threads.hpp"
#include "relay/server.hpp"
#include "service/mesh/mesh_supervisor.hpp"
#include "service/mesh/node_plan.hpp"
#include "service/runtime.hpp"
#include "service/service_core.hpp"
#include "service/task_handle.hpp"

namespace vemo::mesh {
namespace {

namespace asio = boost::asio;

// The bridged relay thread's view of the peer table.
class PeerAliases final : public relay::PeerTableView {
public:
    explicit PeerAliases(std::shared_ptr<PeerTable> table) : table_(std::move(table)) {}
    std::optional<std::vector<relay::PeerAliasEntry>> read_aliases() const override {
        auto reader = table_->read();
        if (!reader) return std::nullopt;
        std::vector<relay::PeerAliasEntry> out;
        for (const auto& [key, advert] : **reader) out.push_back({advert.alias, advert.expiration});
        return out;
    }

private:
    std::shared_ptr<PeerTable> table_;
};

// The node's running parts: dropping them (with the handle's last reference) aborts the mesh
// task, sets the relay's stop flag and joins its thread. The last reference may go on a runtime
// worker (an API request, the tick), which must not wait for the relay thread: the join then
// runs on the blocking pool.
class RunningParts final : public NodeRunning {
public:
    RunningParts(asio::io_context& io, asio::thread_pool& blocking, std::shared_ptr<relay::RelayStopFlag> relay_stop,
                 relay::RelayThread relay_thread, asio::any_io_executor strand, std::shared_ptr<MeshWake> wake,
                 TaskHandle mesh_task)
        : io_(io),
          blocking_(blocking),
          relay_stop_(std::move(relay_stop)),
          relay_thread_(std::move(relay_thread)),
          strand_(std::move(strand)),
          wake_(std::move(wake)),
          mesh_task_(std::move(mesh_task)) {}
    ~RunningParts() override {
        asio::post(strand_, [task = std::move(mesh_task_), wake = wake_] {
            wake->closed = true;
            task.abort();
        });
        relay_stop_->store(true, std::memory_order_release);
        stop_relay_thread_off_worker(std::move(relay_thread_), io_, blocking_);
    }

private:
    asio::io_context& io_;
    asio::thread_pool& blocking_;
    std::shared_ptr<relay::RelayStopFlag> relay_stop_;
    relay::RelayThread relay_thread_;
    asio::any_io_executor strand_;
    std::shared_ptr<MeshWake> wake_;
    TaskHandle mesh_task_;
};

NodeStart not_ready() { return std::optional<control::Signalling>{}; }
NodeStart failed(std::string_view text) { return std::string(text); }

// The bridged relay: its TURN server on the "vemo-forwarding" thread, reading the peer table
// and publishing the relay ports of live allocations, both made here for the mesh to share.
struct BridgedRelay {
    std::shared_ptr<PeerTable> peer_table = std::make_shared<PeerTable>();
    std::shared_ptr<relay::ActiveRelayPorts> ports = std::make_shared<relay::ActiveRelayPorts>();
    std::shared_ptr<relay::RelayStopFlag> stop = std::make_shared<relay::RelayStopFlag>(false);
    relay::RelayThread thread;
};

Result<BridgedRelay, std::string_view> start_bridged_relay(const PrivateNodeSettings& settings, Ipv4Octets listen,
                                                           const NodeKeys& keys) {
    auto server = relay::TurnServer::create(
        bridged_turn_config(settings.turn_secret, listen, settings.turn_port, keys.own_alias));
    if (!server) return node_msg::relay_failed;
    BridgedRelay relay;
    auto thread = relay::spawn_relay_thread(relay::BridgedRelayWorker{
        std::move(*server), relay.stop, std::make_shared<PeerAliases>(relay.peer_table), relay.ports});
    if (!thread) return node_msg::relay_failed;
    relay.thread = std::move(*thread);
    return relay;
}

// The mesh: its shared state and the supervisor on the peer listener, on the mesh's strand.
struct StartedMesh {
    std::shared_ptr<MeshWake> wake;
    TaskHandle task;
    std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> connected_peers = std::make_shared<std::atomic<std::uint64_t>>(0);
};

StartedMesh start_mesh(const asio::any_io_executor& strand, tcp::acceptor listener, const PrivateNodeSettings& settings,
                       const NodeKeys& keys, const BridgedRelay& relay) {
    StartedMesh mesh;
    auto state = std::make_shared<MeshState>();
    if (settings.resolver) {
        state->resolver = to_udp_endpoint(settings.resolver->address);
        state->zone = settings.resolver->zone;
    }
    state->identity = keys.identity;
    state->peer_table = relay.peer_table;
    state->active_relay_ports = relay.ports;
    state->connected_peers = mesh.connected_peers;
    state->own_alias = keys.own_alias;
    mesh.wake = std::make_shared<MeshWake>(strand);
    mesh.task = TaskHandle::spawn(strand, run_mesh(std::move(listener), state, mesh.wake, relay.stop),
                                  [finished = mesh.finished] { finished->store(true); });
    return mesh;
}

// The handle the owner API reads, built from the node's parts, holding what runs.
std::shared_ptr<NodeHandle> node_handle(asio::io_context& io, asio::thread_pool& blocking,
                                        const PrivateNodeSettings& settings, bool local_test,
                                        const NodeNetwork& network, const NodeKeys& keys,
                                        const asio::any_io_executor& strand, BridgedRelay relay, StartedMesh mesh) {
    auto wake_mesh = [strand, wake = mesh.wake](const std::vector<link::PeerAdvert>&) {
        asio::post(strand, [wake] {
            wake->changed = true;
            wake->bell.ring();
        });
    };
    auto running = std::make_unique<RunningParts>(io, blocking, relay.stop, std::move(relay.thread), strand, mesh.wake,
                                                  std::move(mesh.task));
    return std::make_shared<NodeHandle>(
        NodeParts{.control_relays = settings.control_relays,
                  .peer_name = settings.peer_name,
                  .identity = keys.identity,
                  .peer_address = network.peer_address,
                  .local_test = local_test,
                  .peer_table = relay.peer_table,
                  .connected_peers = mesh.connected_peers,
                  .peer_wake = std::move(wake_mesh),
                  .relay_stop = relay.stop,
                  .mesh_finished = [finished = mesh.finished] { return finished->load(); }},
        std::move(running));
}

// The saved node URI, read under the store's lock on the blocking pool (a save may hold it):
// this node's relay set, or nothing when none is saved.
asio::awaitable<Result<std::optional<link::RelaySet>, std::string_view>> saved_relays(asio::thread_pool& blocking,
                                                                                      ServiceState& state,
                                                                                      const NodeKeys& keys,
                                                                                      bool local_test) {
    auto saved = co_await run_blocking(blocking, [&state]() -> Result<std::optional<std::string>, std::string_view> {
        auto store = state.store.lock();
        if (!store) return {in_place_error, node_msg::unavailable};
        return (*store)->config.transport_endpoint;
    });
    if (!saved) co_return saved.error();
    co_return saved_relay_set(*saved, keys.identity->public_key_hex(), local_test);
}

// Puts the node in the slot (dropping any node there), then sets the TURN URLs the owner API
// hands out and the ready flag.
asio::awaitable<Result<void, std::string_view>> publish_node(asio::thread_pool& blocking, ServiceState& state,
                                                             std::shared_ptr<NodeHandle> node,
                                                             const PrivateNodeSettings& settings,
                                                             const NodeNetwork& network,
                                                             const std::optional<std::string>& tls_gate) {
    {
        auto slot = state.node_slot.write();
        if (!slot) co_return node_msg::unavailable;
        **slot = std::move(node);
    }
    const std::string turn_host = settings.client_host ? *settings.client_host : format_ipv4(network.listen);
    const bool ready = co_await run_blocking(blocking, [&] {
        auto store = state.store.lock();
        if (!store) return false;
        (*store)->config.turn_urls =
            private_turn_urls(turn_host, settings.turn_port, tls_gate, (*store)->config.endpoint);
        (*store)->config.ready = true;
        return true;
    });
    if (!ready) co_return node_msg::unavailable;
    co_return Result<void, std::string_view>();
}

// What follows once the node runs: the saved node URI, the control channel (with the service
// state as its handler), the node published; then the channel follows the saved relays.
asio::awaitable<Result<control::Signalling, std::string_view>> bring_up(
    asio::io_context& io, asio::thread_pool& blocking, const PrivateNodeSettings& settings, bool local_test,
    std::shared_ptr<ServiceState> state, const NodeHost& host, const NodeNetwork& network, const NodeKeys& keys,
    std::shared_ptr<NodeHandle> node) {
    auto relays = co_await saved_relays(blocking, *state, keys, local_test);
    if (!relays) co_return relays.error();
    auto signalling = start_control_channel(io, blocking, keys.identity, state, settings.control);
    node->set_control(ControlLink{
        [sender = signalling.relay_sender()](const link::RelaySet& set) { sender.set_relays(set); },
        [counter = signalling.live_relays_counter()] { return static_cast<std::uint64_t>(counter->load()); }});
    auto published = co_await publish_node(blocking, *state, node, settings, network, host.tls_gate);
    if (!published) co_return published.error();
    if (*relays) signalling.set_relays(std::move(**relays));
    co_return std::move(signalling);
}

// The one undo of a start that failed once the node ran: the node leaves the slot if it got
// there (or the tick would see a running node and never start another), and its last reference
// goes on the blocking pool, which joins the relay thread, so the TURN port is free again for
// the next start.
asio::awaitable<NodeStart> undo_start(asio::thread_pool& blocking, ServiceState& state,
                                      std::shared_ptr<NodeHandle> node, std::string_view text) {
    {
        auto slot = state.node_slot.write();
        if (slot && **slot == node) **slot = nullptr;
    }
    co_await run_blocking(blocking, [&node] { node.reset(); });
    co_return failed(text);
}

}  // namespace

void stop_relay_thread_off_worker(relay::RelayThread thread, asio::io_context& io, asio::thread_pool& blocking) {
    thread.request_stop();
    // Returning drops the handle, which joins: at once for a thread that has already ended.
    if (thread.finished() || !io.get_executor().running_in_this_thread()) return;
    asio::post(blocking, [thread = std::move(thread)]() mutable { thread.join(); });
}

control::Signalling start_control_channel(asio::io_context& io, asio::thread_pool& blocking,
                                          std::shared_ptr<const link::NodeIdentity> identity,
                                          std::shared_ptr<link::ControlHandler> handler,
                                          control::ControlClientConfig config) {
    return control::Signalling::start(io.get_executor(), std::move(identity), std::move(handler), std::move(config), {},
                                      asio::any_io_executor(blocking.get_executor()));
}

std::optional<std::string> read_interface_list() {
    std::ifstream in("/proc/net/if_inet6", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(max_interface_list + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > max_interface_list) return std::nullopt;
    return text;
}

asio::awaitable<NodeStart> start_node(asio::io_context& io, asio::thread_pool& blocking, PrivateNodeSettings settings,
                                      bool local_test, std::shared_ptr<ServiceState> state, NodeHost host) {
    // The node's network, from the settings or read from the host.
    auto network = co_await run_blocking(blocking, [&settings, &host] { return find_node_network(settings, host); });
    if (!network) co_return not_ready();

    // Its identity, checked by its advert, and its own alias.
    auto keys = derive_node_keys(settings.turn_secret, network->peer_address, settings.peer_name, now_unix());
    if (!keys) co_return failed(keys.error());

    // The peer listener first, so that a taken peer address starts nothing; then the bridged
    // relay and the mesh, on the mesh's strand. From here on the node runs.
    auto strand = asio::make_strand(io);
    auto listener = open_listener(strand, network->peer_address);
    if (!listener) co_return failed(node_msg::relay_failed);
    auto relay = start_bridged_relay(settings, network->listen, *keys);
    if (!relay) co_return failed(relay.error());
    auto mesh = start_mesh(strand, std::move(*listener), settings, *keys, *relay);
    auto node =
        node_handle(io, blocking, settings, local_test, *network, *keys, strand, std::move(*relay), std::move(mesh));

    // The saved node URI, the control channel and the published node; a failure is undone here.
    auto up = co_await bring_up(io, blocking, settings, local_test, state, host, *network, *keys, node);
    if (!up) co_return co_await undo_start(blocking, *state, std::move(node), up.error());
    co_return std::optional<control::Signalling>(std::move(*up));
}

void mark_node_waiting(ServiceState& state) {
    std::shared_ptr<NodeHandle> node;
    if (auto slot = state.node_slot.write()) node = std::exchange(**slot, nullptr);
    node.reset();  // outside the slot's lock: the relay thread is joined here when this was the last reference
    if (auto store = state.store.lock()) {
        (*store)->config.status = waiting_for_network;
        (*store)->config.ready = false;
    }
}

bool node_needs_start(ServiceState& state) {
    auto node = state.node();
    if (!node) return true;
    return !*node || (*node)->relay_stopped() || (*node)->mesh_ended();
}

asio::awaitable<void> tend_node(asio::io_context& io, asio::thread_pool& blocking, const PrivateNodeSettings& settings,
                                bool local_test, std::shared_ptr<ServiceState> state, const NodeHost& host,
                                std::optional<control::Signalling>& signalling) {
    // Only a flag is kept of the handle, so that the last reference goes in mark_node_waiting, on
    // the blocking pool, where the relay thread's join belongs.
    const bool ended = [&state] {
        auto node = state->node();
        return node && *node && ((*node)->relay_stopped() || (*node)->mesh_ended());
    }();
    if (ended) {
        signalling.reset();
        co_await run_blocking(blocking, [&state] { mark_node_waiting(*state); });
    }
    const bool running = [&state] {
        auto node = state->node();
        return node && *node;
    }();
    if (running) co_return;
    signalling.reset();
    auto started = co_await start_node(io, blocking, settings, local_test, state, host);
    if (started && *started) signalling = std::move(**started);
}

}  // namespace vemo::mesh
