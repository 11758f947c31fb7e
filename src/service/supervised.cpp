// Supervised mode: started by the calling app, which holds the node's life on its standard
// input and reads JSON lines from its standard output. One process holds the TURN relay on
// its own thread, the owner API's control handler and the control channel.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <system_error>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "service/control/client_config.hpp"
#include "service/service.hpp"
#include "service/service_core.hpp"
#include "service/supervised/access_state.hpp"
#include "service/supervised/handler.hpp"
#include "service/supervised/portmap_link.hpp"
#include "service/supervised/relay_thread.hpp"

namespace vemo {
namespace {

using namespace std::chrono_literals;

namespace msg {
inline constexpr std::string_view identity = "the node identity could not be prepared";
inline constexpr std::string_view pipe_failed = "the supervisor's pipe could not be read";
inline constexpr std::string_view portmap_thread = "the port-mapping thread could not start";
}  // namespace msg

constexpr auto main_tick = 1s;

// Ends when the supervisor's standard input has ended: with success after its end of file,
// with the pipe sentence after a read error.
asio::awaitable<void> supervisor_gone(std::shared_ptr<StdinWatch> watch) {
    co_await watch->wait();
    if (watch->read_failed()) throw setup_error(msg::pipe_failed);
}

// Lines go out from the blocking pool: the writer never waits for the supervisor, but standard
// output may be a file on a slow disk, which no worker of the runtime may wait on.
asio::awaitable<void> emit(Runtime& runtime, const SupervisorEmitter& emitter, json value) {
    auto write = [emitter, value = std::move(value)] { emit_supervisor_event(emitter, value); };
    co_await run_blocking(runtime.blocking_pool(), std::move(write));
}

// Lines kept while the supervisor was not reading go out once it reads again.
asio::awaitable<void> retry_kept_lines(Runtime& runtime, const SupervisorEmitter& emitter) {
    if (!emitter) co_return;
    auto retry = [emitter] { emitter->retry(); };
    co_await run_blocking(runtime.blocking_pool(), std::move(retry));
}

struct Running {
    SupervisedOptions options;
    // Taken from its registration to the end of the stop: a second SIGINT or SIGTERM while the
    // stop releases the router mappings must find it still here, or its default action ends
    // the process in the middle of the release.
    std::optional<ShutdownSignal> shutdown;
    std::optional<relay::RelayThread> relay;
    std::shared_ptr<ServiceState> state;
    std::optional<control::Signalling> control;
    // With --map-ports: the mapping thread and its events.
    std::optional<portmap::PortMapThread> portmap;
    std::optional<MappingEvents> events;
    // Whether the stop writes the lines of the events still queued: not after a failure
    // between the wait for the first mapping and the first relay start.
    bool drain_lines = true;
};

// Stops and joins the mapping thread on the blocking pool (it releases its router mappings
// first), then writes the "portmap" line of every event still queued.
asio::awaitable<void> drain_portmap_events(Runtime& runtime, Running& run, const SupervisorEmitter& emitter) {
    if (!run.events) co_return;
    if (run.portmap) {
        auto join = [&run] { run.portmap.reset(); };
        co_await run_blocking(runtime.blocking_pool(), std::move(join));
    }
    while (auto event = run.events->take()) {
        if (!run.drain_lines) continue;
        if (auto line = mapping_event_json(*event)) co_await emit(runtime, emitter, std::move(*line));
    }
}

// The wait for the router's first mapping: its lines until "mapped" (true) or a stop (false).
// A "failed" event stops with CannotHost.
asio::awaitable<bool> wait_first_mapping(Runtime& runtime, Running& run, const SupervisorEmitter& emitter,
                                         ShutdownSignal& shutdown, std::shared_ptr<StdinWatch> stdin_watch) {
    auto mapping = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto event = co_await run.events->next();
            if (!event) throw CannotHost();
            if (auto line = mapping_event_json(*event)) co_await emit(runtime, emitter, std::move(*line));
            if (std::holds_alternative<portmap::mapping_event::Failed>(*event)) throw CannotHost();
            if (const auto* mapped = std::get_if<portmap::mapping_event::Mapped>(&*event)) {
                if (auto refused = validate_relay_options(run.options, mapped->endpoints)) throw setup_error(*refused);
                co_return;
            }
        }
    };
    TaskGroup group;
    group.add("shutdown", shutdown.wait());
    group.add("supervisor", stdin_watch->wait());
    group.add("mapping", mapping());
    TaskEnd ended = co_await group.run();
    if (ended.error) {
        run.drain_lines = false;
        std::rethrow_exception(ended.error);
    }
    co_return ended.name == "mapping";
}

// Moves the relay to the router's new ports after a "changed" event.
asio::awaitable<void> replace_relay(Runtime& runtime, Running& run, const SupervisorEmitter& emitter,
                                    const portmap::PublicEndpoints& endpoints) {
    auto& pool = runtime.blocking_pool();
    auto not_ready = [state = run.state] { set_relay_status(*state, std::nullopt, false); };
    co_await run_blocking(pool, std::move(not_ready));
    if (auto refused = validate_relay_options(run.options, endpoints)) throw setup_error(*refused);
    // The old handle goes to the pool with the work: the tick, which runs while this waits,
    // finds no relay instead of one that another thread is replacing.
    std::optional<relay::RelayThread> old;
    old.swap(run.relay);
    auto restart = [old = std::move(old), config = relay_config(run.options)]() mutable {
        const relay::CarriedRelayTotals carried = carried_totals(*old->stats());
        old.reset();  // the old server's sockets close when its thread ends
        return restart_relay(config, carried);
    };
    run.relay = co_await run_blocking(pool, std::move(restart));
    if (!run.relay) throw setup_error(supervised_msg::listener);
    std::vector<std::string> urls;
    for (const auto& url : relay_urls_json(run.options)) urls.push_back(url.get<std::string>());
    auto ready = [state = run.state, urls = std::move(urls)] { set_relay_status(*state, urls, true); };
    co_await run_blocking(pool, std::move(ready));
    co_await emit(runtime, emitter, urls_event_json(run.options));
}

// The main loop's share of the mapping: report each event, move the relay on "changed", stop
// with CannotHost on "lost".
asio::awaitable<void> follow_mapping(Runtime& runtime, Running& run, const SupervisorEmitter& emitter) {
    for (;;) {
        auto event = co_await run.events->next();
        if (!event) break;
        if (auto line = mapping_event_json(*event)) co_await emit(runtime, emitter, std::move(*line));
        if (std::holds_alternative<portmap::mapping_event::Lost>(*event)) throw CannotHost();
        if (const auto* changed = std::get_if<portmap::mapping_event::Changed>(&*event))
            co_await replace_relay(runtime, run, emitter, changed->endpoints);
    }
    // The thread has ended without a loss: nothing more to follow until the stop.
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(asio::use_awaitable);
}

// From the first relay start to the end of the main loop. Leaves what it started in `run` for
// the caller to stop, whether it returns or throws.
asio::awaitable<void> start_and_serve(Runtime& runtime, Running& run, const SupervisedEnv& env,
                                      const SupervisorEmitter& emitter, std::shared_ptr<StdinWatch> stdin_watch) {
    SupervisedOptions& options = run.options;
    auto ex = co_await asio::this_coro::executor;
    auto& pool = runtime.blocking_pool();

    // The CA file is read here, once.
    auto read_config = [&] {
        return control::control_client_config(options.local_test, env.socks_proxy, env.control_ca_file);
    };
    auto control_config = co_await run_blocking(pool, std::move(read_config));
    if (!control_config) throw std::runtime_error(control_config.error().message);

    auto derived = link::derive_identity(as_bytes(options.turn_secret));
    if (!derived) throw setup_error(msg::identity);
    auto identity = std::make_shared<const link::NodeIdentity>(std::move(*derived));
    auto relay_set = link::check_relay_set(identity->public_key_hex(), options.control_relays, options.local_test);
    if (!relay_set) throw setup_error(supervised_msg::control_relay);
    auto uri = link::node_uri(*relay_set);
    if (!uri) throw setup_error(supervised_msg::control_relay);
    const std::string endpoint = *uri;

    ShutdownSignal& shutdown = run.shutdown.emplace(ex);
    if (auto map_config = portmap_config(options)) {
        auto [sender, receiver] = portmap::make_mapping_queue();
        run.events.emplace(std::move(receiver));
        auto started = portmap::spawn_portmap_thread(std::move(*map_config), std::move(sender));
        if (!started) throw setup_error(msg::portmap_thread);
        run.portmap.emplace(std::move(*started));
        if (!co_await wait_first_mapping(runtime, run, emitter, shutdown, stdin_watch)) co_return;
    }

    // Until the access state stands, a failure stops without the queued events' lines.
    run.drain_lines = false;
    auto spawned = relay::spawn_relay_thread(relay_config(options));
    if (!spawned) throw setup_error(supervised_msg::listener);
    run.relay.emplace(std::move(*spawned));

    // In an optional: what crosses to the pool and back must have an empty state.
    auto build_state = [&options, &endpoint] { return std::optional(supervised_state(options, endpoint, now_unix())); };
    auto built = co_await run_blocking(pool, std::move(build_state));
    auto& access = *built;
    if (!access) throw setup_error(access.error());
    const std::string pairing_id = access->pairing_id;
    run.state = std::make_shared<ServiceState>(std::move(access->store));
    run.drain_lines = true;
    auto mark_ready = [state = run.state] { set_relay_status(*state, std::nullopt, true); };
    co_await run_blocking(pool, std::move(mark_ready));

    run.control.emplace(start_supervised_control(runtime.io().get_executor(), pool, run.state, identity,
                                                 std::move(*control_config), std::move(*relay_set)));

    co_await emit(runtime, emitter, ready_event_json(options, endpoint, pairing_id));
    const StatusSnapshot first = status_snapshot(*run.relay->stats());
    co_await emit(runtime, emitter, status_event_json(first));

    // The main loop: the stop signal, the supervisor's departure and the one-second tick, until
    // the first of them ends.
    TickReporter reporter(first);
    auto on_tick = [&]() -> asio::awaitable<void> {
        auto lines = supervised_tick(reporter, run.relay, run.control->live_relays());
        if (lines.empty()) co_await retry_kept_lines(runtime, emitter);  // a new line retries them itself
        for (auto& line : lines) co_await emit(runtime, emitter, std::move(line));
    };
    TaskGroup group;
    group.add("shutdown", shutdown.wait());
    group.add("supervisor", supervisor_gone(std::move(stdin_watch)));
    group.add("tick", run_tick(main_tick, on_tick));
    if (run.events) group.add("portmap", follow_mapping(runtime, run, emitter));
    TaskEnd ended = co_await group.run();
    if (ended.error) std::rethrow_exception(ended.error);
}

}  // namespace

asio::awaitable<void> run_supervised(Runtime& runtime, std::vector<std::string> arguments, SupervisedEnv env,
                                     SupervisorEmitter emitter, std::shared_ptr<StdinWatch> stdin_watch) {
    Running run{.options = read_supervised_options(arguments, env)};
    if (!stdin_watch) stdin_watch = std::make_shared<StdinWatch>();
    // Without router mappings to release there is nothing to wait for: the thread ends the
    // process itself as soon as standard input ends.
    if (auto ec = start_parent_lifetime_watch(run.options.map_ports ? stdin_watch : nullptr))
        throw std::system_error(ec, "the standard-input watch could not start");

    std::exception_ptr failure;
    try {
        co_await start_and_serve(runtime, run, env, emitter, stdin_watch);
    } catch (...) {
        failure = std::current_exception();
    }
    // The stop, for every reason: the control channel first (its tasks are aborted), then the
    // relay thread, joined on the blocking pool.
    run.control.reset();
    auto join_relay = [&run] { run.relay.reset(); };
    co_await run_blocking(runtime.blocking_pool(), std::move(join_relay));
    co_await drain_portmap_events(runtime, run, emitter);
    co_await retry_kept_lines(runtime, emitter);
    // The last step: from here on a stop signal has its default action again.
    run.shutdown.reset();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vemo
