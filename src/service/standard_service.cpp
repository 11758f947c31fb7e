// The standard service: settings, access store, local HTTP listener, the relay child, and the
// main loop that accepts connections, watches the relay and stops on SIGINT or SIGTERM.
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

#include "access/state_file.hpp"
#include "access/store.hpp"
#include "common/errors.hpp"
#include "service/config.hpp"
#include "service/mesh/private_node.hpp"
#include "service/offer/public_advert.hpp"
#include "service/owner_api/http_router.hpp"
#include "service/owner_api/http_server.hpp"
#include "service/owner_api/node_handle.hpp"
#include "service/owner_api/service_state.hpp"
#include "service/relay_child.hpp"
#include "service/service.hpp"
#include "service/service_core.hpp"

namespace vemo {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* relay_stopped = "Vemo stopped. Restart the service.";
constexpr auto relay_tick_period = 5s;

// On the blocking pool: the store's lock may be held there by a save waiting on the disk, and
// the service loop must not stop for it.
asio::awaitable<void> set_relay_state(Runtime& runtime, ServiceState& state, bool ready, const char* status) {
    co_await run_blocking(runtime.blocking_pool(), [&state, ready, status] {
        if (auto store = state.store.lock()) {
            (*store)->config.ready = ready;
            if (status) (*store)->config.status = status;
        }
    });
}

}  // namespace

asio::awaitable<void> start_service(Runtime& runtime, WebAssets assets, Environment env) {
    auto ex = co_await asio::this_coro::executor;
    ShutdownSignal shutdown(ex);  // from the very start: a stop during the relay probe still ends cleanly

    // Settings, store and state file. Reading them waits on the disk (the control CA file, the
    // relay's TLS files, the state file), so it runs on the blocking pool.
    struct Loaded {
        ServiceConfig config;
        std::optional<AccessStore> store;
    };
    Loaded loaded = co_await run_blocking(runtime.blocking_pool(), [&env] {
        Loaded read{read_service_config(env, relay_tls_files_exist()), std::nullopt};
        read.store.emplace(read.config.access);
        if (!load_access_state(*read.store)) throw std::runtime_error("Pairings unavailable");
        return read;
    });
    ServiceConfig config = std::move(loaded.config);
    const bool private_profile = config.private_node.has_value();
    if (!private_profile && loaded.store->config.transport_endpoint)
        throw std::runtime_error("Private relay settings require a peer network");
    auto state = std::make_shared<ServiceState>(std::move(*loaded.store));
    const SocketAddress listen = read_http_listen(env);

    tcp::acceptor acceptor = bind_listener(ex, listen);

    // The relay child: a relay that answers its probe makes the node ready.
    std::optional<ChildProcess> child;
    std::optional<std::string> host_json;
    if (!private_profile && !env.text("VEMO_RELAY_IP"))
        host_json = co_await run_blocking(runtime.blocking_pool(), run_ip_address_lookup);
    if (auto plan = private_profile ? std::nullopt : plan_relay(config.turn, env, [&] { return host_json; })) {
        using namespace asio::experimental::awaitable_operators;
        auto started =
            co_await (start_relay_child(*plan, config.turn.turn_port, relay_program(env)) || shutdown.wait());
        if (started.index() == 0) child = std::move(std::get<0>(started));
        if (child) co_await set_relay_state(runtime, *state, true, nullptr);
    }
    auto public_relaying = offer::PublicRelaying::start(runtime.io().get_executor(), runtime.blocking_pool(),
                                                        config.public_advert, config.identity, config.control, state);

    // The private node: started on the first tick, which comes at once and runs beside the
    // accept loop, and started again on a later tick when it has ended.
    std::optional<control::Signalling> signalling;
    const mesh::NodeHost node_host{run_ip_address_lookup, mesh::read_interface_list, env.text("VEMO_TLS_GATE")};

    if (!shutdown.fired()) {
        ConnectionLimit limit(max_http_connections);
        auto service = make_http_service(assets, runtime.blocking_pool());
        auto serve = [&limit, state, service](tcp::socket socket) {
            auto permit = limit.try_acquire();
            boost::system::error_code peer_ec;
            auto peer = socket.remote_endpoint(peer_ec);
            if (!permit || peer_ec) {
                socket.close(peer_ec);
                return;
            }
            auto connection = socket.get_executor();
            asio::co_spawn(connection,
                           serve_http_connection(std::move(socket), peer, std::move(*permit), state, service),
                           asio::detached);
        };
        auto watch_relay = [&]() -> asio::awaitable<void> {
            if (child && child->has_exited()) {
                child.reset();
                co_await set_relay_state(runtime, *state, false, relay_stopped);
            }
            if (private_profile)
                co_await mesh::tend_node(runtime.io(), runtime.blocking_pool(), *config.private_node, config.local_test,
                                         state, node_host, signalling);
        };
        TaskGroup main_loop;
        main_loop.add("accept", accept_loop(acceptor, runtime.io(), serve));
        main_loop.add("tick", run_tick(relay_tick_period, watch_relay));
        main_loop.add("shutdown signal", shutdown.wait());
        if (auto advert = public_relaying.advert_task()) main_loop.add("public advert", std::move(*advert));
        TaskEnd end = co_await main_loop.run();
        if (end.error) std::rethrow_exception(end.error);
    }

    // Stop: the offer is withdrawn, the node is no longer ready, the relay child is killed and reaped.
    acceptor.close();
    co_await public_relaying.stop();
    signalling.reset();  // the control channel goes before the node
    co_await run_blocking(runtime.blocking_pool(), [&state] { mesh::mark_node_waiting(*state); });
    if (child) co_await run_blocking(runtime.blocking_pool(), [&child] { child->kill_and_reap(); });
}

}  // namespace vemo
