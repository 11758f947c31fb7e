// The standard service: settings, access store, local HTTP listener, the relay child, and the
// main loop that accepts connections, watches the relay and stops on SIGINT or SIGTERM.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <stdexcept>

#include "access/state_file.hpp"
#include "access/store.hpp"
#include "common/errors.hpp"
#include "service/config.hpp"
#include "service/mesh/private_node.hpp"
#include "service/owner_api/node_handle.hpp"
#include "service/owner_api/http_router.hpp"
#include "service/owner_api/http_server.hpp"
#include "service/owner_api/service_state.hpp"
#include "service/relay_child.hpp"
#include "service/service.hpp"

namespace vemo {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* relay_stopped = "Vemo stopped. Restart the service.";

// Fires once, on the first SIGINT or SIGTERM; every long wait of start-up and the main loop
// races against it.
class StopSignal {
public:
    explicit StopSignal(asio::any_io_executor ex) : signals_(ex, SIGINT, SIGTERM), event_(ex) {
        event_.expires_at(asio::steady_timer::time_point::max());
        signals_.async_wait([this](boost::system::error_code ec, int) {
            if (ec) return;
            fired_ = true;
            event_.cancel();
        });
    }
    bool fired() const { return fired_; }
    asio::awaitable<void> wait() {
        while (!fired_) co_await event_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::signal_set signals_;
    asio::steady_timer event_;
    bool fired_ = false;
};

// Accept errors that say something about one connection or a passing shortage, not about
// the listener: the loop goes on after them.
bool is_transient_accept_error(const boost::system::error_code& ec) {
    switch (ec.value()) {
        case ECONNABORTED: case EPROTO: case EINTR: case EAGAIN: case EPERM:
        case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN: case ENONET: case EHOSTUNREACH:
        case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT: case ECONNRESET:
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
            return ec.category() == boost::system::system_category();
        default:
            return false;
    }
}

bool is_shortage(const boost::system::error_code& ec) {
    return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

tcp::endpoint listen_endpoint(const ListenAddress& a) {
    if (a.v6) {
        asio::ip::address_v6::bytes_type b;
        std::copy(a.address.begin(), a.address.end(), b.begin());
        return {asio::ip::address_v6(b), a.port};
    }
    return {asio::ip::address_v4({a.address[0], a.address[1], a.address[2], a.address[3]}), a.port};
}

// Each connection is accepted onto a strand of its own on the runtime, so connections run in
// parallel while the loop itself stays on the service's strand. (A socket accepted onto the
// loop's strand would bring that strand along, and every connection would queue behind it.)
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, asio::io_context& io, ConnectionLimit& limit,
                                  std::shared_ptr<ServiceState> state, std::shared_ptr<const HttpService> service) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (!is_transient_accept_error(ec)) throw boost::system::system_error(ec);
            if (is_shortage(ec)) {  // give the shortage a moment instead of spinning on it
                pause.expires_after(100ms);
                co_await pause.async_wait(asio::use_awaitable);
            }
            continue;
        }
        auto permit = limit.try_acquire();
        boost::system::error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        if (!permit || peer_ec) {
            socket.close(peer_ec);
            continue;
        }
        auto connection = socket.get_executor();
        asio::co_spawn(connection, serve_http_connection(std::move(socket), peer, std::move(*permit), state, service),
                       asio::detached);
    }
}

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

asio::awaitable<void> start_service(Runtime& runtime, WebAssets assets) {
    auto ex = co_await asio::this_coro::executor;
    StopSignal stop(ex);  // from the very start: a stop during the relay probe still ends cleanly

    // Settings, store and state file.
    const Environment env = Environment::from_process();
    ServiceConfig config = read_service_config(env, relay_tls_files_exist());
    AccessStore store(config.access);
    if (!load_access_state(store)) throw std::runtime_error("Pairings unavailable");
    const bool private_profile = config.private_node.has_value();
    if (!private_profile && store.config.transport_endpoint)
        throw std::runtime_error("Private relay settings require a peer network");
    auto state = std::make_shared<ServiceState>(std::move(store));
    const ListenAddress listen = read_http_listen(env);

    // What this build cannot run is refused before anything is bound.
    if (config.public_advert.enabled && !config.public_advert.relays.empty())
        throw setup_error("publishing the public TURN offer is not available in this build");

    tcp::acceptor acceptor(ex);
    auto endpoint = listen_endpoint(listen);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (listen.v6) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);

    // The relay child: a relay that answers its probe makes the node ready.
    std::optional<ChildProcess> child;
    std::optional<std::string> host_json;
    if (!private_profile && !env.text("VEMO_RELAY_IP"))
        host_json = co_await run_blocking(runtime.blocking_pool(), run_ip_address_lookup);
    if (auto plan = private_profile ? std::nullopt : plan_relay(config.turn, env, [&] { return host_json; })) {
        using namespace asio::experimental::awaitable_operators;
        auto started = co_await (start_relay_child(*plan, config.turn.turn_port, relay_program(env)) || stop.wait());
        if (started.index() == 0) child = std::move(std::get<0>(started));
        if (child) co_await set_relay_state(runtime, *state, true, nullptr);
    }

    // The private node: started on the first tick, which comes at once and runs beside the
    // accept loop, and started again on a later tick when it has ended.
    std::optional<control::Signalling> signalling;
    const mesh::NodeHost node_host{run_ip_address_lookup, mesh::read_interface_list, env.text("VEMO_TLS_GATE")};
    if (!stop.fired()) {
        ConnectionLimit limit(max_http_connections);
        auto service = make_http_service(assets, runtime.blocking_pool());
        auto tick = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (;;) {
                if (child && child->has_exited()) {
                    child.reset();
                    co_await set_relay_state(runtime, *state, false, relay_stopped);
                }
                if (private_profile)
                    co_await mesh::tend_node(runtime.io(), runtime.blocking_pool(), *config.private_node,
                                             config.local_test, state, node_host, signalling);
                timer.expires_after(5s);
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        auto [order, accept_error, tick_error, stop_error] =
            co_await asio::experimental::make_parallel_group(
                asio::co_spawn(ex, accept_loop(acceptor, runtime.io(), limit, state, service), asio::deferred),
                asio::co_spawn(ex, tick(), asio::deferred), asio::co_spawn(ex, stop.wait(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (order[0] == 0 && accept_error) std::rethrow_exception(accept_error);
        if (order[0] == 1 && tick_error) std::rethrow_exception(tick_error);
    }

    // Stop: the control channel goes, the node is no longer ready, and the relay child is
    // killed and reaped.
    acceptor.close();
    signalling.reset();
    co_await run_blocking(runtime.blocking_pool(), [&state] { mesh::mark_node_waiting(*state); });
    if (child) co_await run_blocking(runtime.blocking_pool(), [&child] { child->kill_and_reap(); });
}

}  // namespace vemo
