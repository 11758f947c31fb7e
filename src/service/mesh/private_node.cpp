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

// The node handle with the node's running parts; dropping the last reference stops them. The
// last reference may go on a runtime worker (an API request, the tick), which must not wait for
// the relay thread: the join then runs on the blocking pool.
struct RunningNode final : NodeHandle {
    RunningNode(link::PeerDirectory directory, asio::io_context& io, asio::thread_pool& blocking)
        : NodeHandle(std::move(directory)), io(io), blocking(blocking) {}
    ~RunningNode() override {
        if (mesh_task) {
            asio::post(strand, [task = mesh_task, wake = wake] {
                wake->closed = true;
                task->abort();
            });
        }
        if (relay_stop) relay_stop->store(true, std::memory_order_release);
        stop_relay_thread_off_worker(std::move(relay_thread), io, blocking);
    }
    asio::io_context& io;
    asio::thread_pool& blocking;
    asio::any_io_executor strand;
    std::shared_ptr<MeshWake> wake;
    std::shared_ptr<MeshTask> mesh_task;
    relay::RelayThread relay_thread;
};

NodeStart failed(std::string_view text) { return std::string(text); }

// A start that fails once the node's parts run stops them before it reports: the node's last
// reference goes on the blocking pool, which joins the relay thread, so the thread's TURN port is
// free again for the next start.
asio::awaitable<NodeStart> stop_and_fail(asio::thread_pool& blocking, std::shared_ptr<RunningNode> node,
                                         std::string_view text) {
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
    // The node's network.
    if (settings.resolver && !settings.peer_name) co_return std::optional<control::Signalling>{};
    SocketAddress peer_address;
    if (settings.peer_bind) {
        peer_address = *settings.peer_bind;
    } else {
        if (!settings.peer_interface) co_return std::optional<control::Signalling>{};
        auto list = co_await run_blocking(blocking, host.interfaces);
        auto found = list ? find_peer_address(*list, *settings.peer_interface) : std::nullopt;
        if (!found) co_return std::optional<control::Signalling>{};
        peer_address = *found;
    }
    Ipv4Octets listen{};
    if (settings.relay_ip) {
        listen = *settings.relay_ip;
    } else {
        auto output = co_await run_blocking(blocking, host.host_addresses);
        auto picked = output ? pick_listen_address(*output) : std::nullopt;
        if (!picked) co_return std::optional<control::Signalling>{};
        listen = *picked;
    }

    // Identity and the advert check.
    auto derived = link::derive_identity(as_bytes(settings.turn_secret));
    if (!derived) co_return failed(node_msg::relay_failed);
    auto identity = std::make_shared<const link::NodeIdentity>(std::move(*derived));
    if (!link::build_peer_advert(*identity, peer_address, settings.peer_name, now_unix()))
        co_return failed(node_msg::relay_failed);

    // The peer listener, on the mesh's strand.
    auto strand = asio::make_strand(io);
    auto listener = open_peer_listener(strand, peer_address);
    if (!listener) co_return failed(node_msg::relay_failed);

    // The bridged TURN server on its own thread.
    auto own_alias = link::peer_alias_ipv4(identity->public_key_hex());
    if (!own_alias) co_return failed(node_msg::invalid_identity);
    auto server =
        relay::TurnServer::create(bridged_turn_config(settings.turn_secret, listen, settings.turn_port, *own_alias));
    if (!server) co_return failed(node_msg::relay_failed);
    auto peer_table = std::make_shared<PeerTable>();
    auto ports = std::make_shared<relay::ActiveRelayPorts>();
    auto stop = std::make_shared<relay::RelayStopFlag>(false);
    auto node = std::make_shared<RunningNode>(link::PeerDirectory(identity->public_key_hex()), io, blocking);
    node->relay_stop = stop;
    auto thread = relay::spawn_relay_thread(
        relay::BridgedRelayWorker{std::move(*server), stop, std::make_shared<PeerAliases>(peer_table), ports});
    if (!thread) co_return failed(node_msg::relay_failed);
    node->relay_thread = std::move(*thread);

    // The mesh.
    auto mesh = std::make_shared<MeshState>();
    if (settings.resolver) {
        mesh->resolver = to_udp_endpoint(settings.resolver->address);
        mesh->zone = settings.resolver->zone;
    }
    mesh->identity = identity;
    mesh->peer_table = peer_table;
    mesh->active_relay_ports = ports;
    mesh->connected_peers = std::make_shared<std::atomic<std::uint64_t>>(0);
    mesh->own_alias = *own_alias;
    auto wake = std::make_shared<MeshWake>(strand);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    node->strand = strand;
    node->wake = wake;
    node->mesh_task = MeshTask::spawn(strand, run_mesh(std::move(*listener), mesh, wake, stop),
                                      [finished] { finished->store(true); });

    // The handle.
    node->control_relays = settings.control_relays;
    node->peer_name = settings.peer_name;
    node->identity = identity;
    node->peer_wake = [strand, wake](const std::vector<link::PeerAdvert>&) {
        asio::post(strand, [wake] {
            wake->changed = true;
            wake->bell.ring();
        });
    };
    node->peer_table = peer_table;
    node->connected_peers = mesh->connected_peers;
    node->mesh_finished = [finished] { return finished->load(); };
    node->peer_address = peer_address;
    node->local_test = local_test;

    // The saved node URI, which must be this node's.
    struct Saved {
        bool poisoned = false;
        std::optional<std::string> endpoint;
    };
    auto saved = co_await run_blocking(blocking, [&state] {
        auto store = state->store.lock();
        if (!store) return Saved{true, std::nullopt};
        return Saved{false, (*store)->config.transport_endpoint};
    });
    if (saved.poisoned) co_return co_await stop_and_fail(blocking, std::move(node), node_msg::unavailable);
    std::optional<link::RelaySet> relays;
    if (saved.endpoint) {
        auto parsed = link::parse_node_uri(*saved.endpoint, local_test);
        if (!parsed) co_return co_await stop_and_fail(blocking, std::move(node), msg::relay_settings_unavailable);
        if (parsed->key != identity->public_key_hex())
            co_return co_await stop_and_fail(blocking, std::move(node), node_msg::identity_changed);
        relays = std::move(*parsed);
    }

    // The control channel, with the service state as its handler.
    auto signalling = start_control_channel(io, blocking, identity, state, settings.control);
    node->set_control(ControlLink{
        [sender = signalling.relay_sender()](const link::RelaySet& set) { sender.set_relays(set); },
        [counter = signalling.live_relays_counter()] { return static_cast<std::uint64_t>(counter->load()); }});

    // Publish the handle.
    {
        auto slot = state->node_slot.write();
        if (!slot) co_return co_await stop_and_fail(blocking, std::move(node), node_msg::unavailable);
        **slot = node;
    }

    // The TURN URLs and readiness.
    const std::string turn_host = settings.client_host ? *settings.client_host : format_ipv4(listen);
    auto set_ready = co_await run_blocking(blocking, [&] {
        auto store = state->store.lock();
        if (!store) return false;
        (*store)->config.turn_urls =
            private_turn_urls(turn_host, settings.turn_port, host.tls_gate, (*store)->config.endpoint);
        (*store)->config.ready = true;
        return true;
    });
    if (!set_ready) {
        // Published already: take it back, or the tick would see a running node and never start
        // another while this one stays up without its control channel.
        {
            auto slot = state->node_slot.write();
            if (slot && **slot == node) **slot = nullptr;
        }
        co_return co_await stop_and_fail(blocking, std::move(node), node_msg::unavailable);
    }

    // The control channel follows the saved relays.
    if (relays) signalling.set_relays(std::move(*relays));
    co_return std::optional<control::Signalling>(std::move(signalling));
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
