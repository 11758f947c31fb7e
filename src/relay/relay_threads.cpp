/*
 * Runs a TurnServer on its own named thread and shares its state with the owner. ActiveRelayPorts
 * is a lock-guarded port list that the bridged body publishes into and the peer mesh reads; a
 * failed copy poisons it for good. The supervised body stores statistics after each step, while
 * the bridged body also syncs peer aliases from the adverts. Either body runs under a RelayThread
 * handle, which stops and joins the thread on destruction or move-assignment.
 */
#include "relay/relay_threads.hpp"

#include "common/named_thread.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

namespace vemo::relay {

// ---- ActiveRelayPorts ------------------------------------------------------------------------

std::optional<std::vector<std::uint16_t>> ActiveRelayPorts::snapshot() const {
    // Readers share the lock, so snapshots and lookups run side by side; only publish and clear
    // exclude them.
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return ports_;
}

std::optional<bool> ActiveRelayPorts::contains(std::uint16_t port) const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::nullopt;
    // The binary search relies on publish having been given ascending ports.
    return std::binary_search(ports_.begin(), ports_.end(), port);
}

bool ActiveRelayPorts::publish(const std::vector<std::uint16_t>& ports) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return false;
    if (ports_ == ports) return true;
    // Copy assignment can throw on allocation; the exception becomes poisoning and a false result
    // instead of leaving the relay loop.
    try {
        ports_ = ports;
    } catch (...) {
        // Out of memory half way: what the mesh would read is no longer the server's.
        poisoned_.store(true);
        return false;
    }
    return true;
}

bool ActiveRelayPorts::clear() {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return false;
    ports_.clear();
    return true;
}

// ---- the supervised body ---------------------------------------------------------------------

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Clamps at the maximum instead of wrapping: a of max - 5 plus b of 10 gives max.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void publish_stats(const TurnServer& server, RelayStats& stats) {
    constexpr auto relaxed = std::memory_order_relaxed;
    stats.allocations.store(server.allocation_count(), relaxed);
    stats.bytes_relayed.store(saturating_add(stats.carried_bytes.load(relaxed), server.counters().relayed_bytes),
                              relaxed);
    std::uint64_t carried = stats.carried_last_allocation.load(relaxed);
    auto last = server.last_external_allocation();
    // Stores the later of this server's last external allocation and the carried value; when this
    // server has none, the carried value stands.
    stats.last_allocation.store(last && *last >= carried ? *last : carried, relaxed);
}

}  // namespace

void supervised_relay_loop(SupervisedRelayWorker worker) {
    while (!worker.stop->load(std::memory_order_acquire)) {
        // A false step, meaning a failed readiness wait, ends the loop without setting the stop
        // flag.
        if (!worker.server->poll_once(supervised_step)) break;
        publish_stats(*worker.server, *worker.stats);
    }
    // The server is destroyed here on the relay thread, before the start wrapper marks the thread
    // done.
    worker.server.reset();
}

// ---- the bridged body ------------------------------------------------------------------------

void bridged_relay_loop(BridgedRelayWorker worker) {
    TurnClock& clock = worker.clock ? *worker.clock : system_turn_clock();
    std::vector<std::uint16_t> previous;
    bool published = false;
    // A stop requested before the thread ran skips the loop but still runs the exit steps.
    if (!worker.stop->load(std::memory_order_acquire)) {
        for (;;) {
            auto entries = worker.peers->read_aliases();
            if (!entries) break;
            std::uint64_t now = unix_seconds(clock.wall());
            std::set<Ipv4Octets> aliases;
            for (const auto& e : *entries)
                if (e.expiration > now) aliases.insert(e.alias);
            // The server is told only when the live alias set differs from its configured one; a
            // refused update ends the loop.
            if (aliases != worker.server->config().peer_aliases && !worker.server->set_peer_aliases(aliases)) break;

            if (!worker.server->poll_once(bridged_step)) break;

            auto ports = worker.server->used_local_ports();
            // The published set changes rarely; skip the write lock while it still holds.
            if (!published || ports != previous) {
                if (!worker.ports->publish(ports)) break;
                previous = std::move(ports);
                published = true;
            } else if (worker.ports->poisoned()) {
                break;
            }
            if (worker.stop->load(std::memory_order_acquire)) break;
        }
    }
    // Every break leads here: the mesh is left with no ports, the flag shows the thread ended by
    // itself, and the server is destroyed on this thread.
    worker.ports->clear();
    worker.stop->store(true, std::memory_order_release);
    worker.server.reset();
}

// ---- the thread and its handle ---------------------------------------------------------------

struct RelayThread::Started {
    std::function<void()> body;
    std::shared_ptr<RelayStopFlag> stop;
    std::shared_ptr<RelayStats> stats;
    RelayListeners listeners;
};

Result<RelayThread, std::error_code> start_relay_thread(RelayThread::Started started);

namespace {

RelayListeners listeners_of(const TurnServer& server) {
    return {server.udp_address(), server.tcp_address(), server.tls_address()};
}

}  // namespace

Result<RelayThread, std::error_code> start_relay_thread(RelayThread::Started started) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The thread's lambda owns the body; done is a separate shared flag, so the handle can still
    // read it after the lambda is gone.
    auto started_thread = start_named_thread(relay_thread_name, [body = std::move(started.body), done]() mutable {
        body();
        body = nullptr;  // whatever the body still held goes before the thread counts as done
        done->store(true, std::memory_order_release);
    });
    if (!started_thread) return started_thread.error();  // the body and its server go here
    const pthread_t thread = *started_thread;
    RelayThread handle;
    handle.thread_ = thread;
    handle.done_ = std::move(done);
    handle.stop_ = std::move(started.stop);
    handle.stats_ = std::move(started.stats);
    handle.listeners_ = std::move(started.listeners);
    return handle;
}

// Exchanging the thread out leaves the source without one, so its destructor neither stops nor
// joins.
RelayThread::RelayThread(RelayThread&& other) noexcept
    : thread_(std::exchange(other.thread_, std::nullopt)),
      done_(std::move(other.done_)),
      stop_(std::move(other.stop_)),
      stats_(std::move(other.stats_)),
      listeners_(std::move(other.listeners_)) {}

RelayThread& RelayThread::operator=(RelayThread&& other) noexcept {
    if (this != &other) {
        // A thread already held here is stopped and joined first; overwriting thread_ would
        // otherwise lose it unjoined.
        stop();
        thread_ = std::exchange(other.thread_, std::nullopt);
        done_ = std::move(other.done_);
        stop_ = std::move(other.stop_);
        stats_ = std::move(other.stats_);
        listeners_ = std::move(other.listeners_);
    }
    return *this;
}

RelayThread::~RelayThread() { stop(); }

bool RelayThread::finished() const { return !thread_ || done_->load(std::memory_order_acquire); }

void RelayThread::request_stop() {
    if (stop_) stop_->store(true, std::memory_order_seq_cst);
}

void RelayThread::join() {
    if (!thread_) return;
    ::pthread_join(*thread_, nullptr);
    thread_.reset();
}

void RelayThread::stop() {
    if (!thread_) return;
    request_stop();
    join();
}

Result<RelayThread, std::error_code> spawn_relay_thread(SupervisedRelayWorker worker) {
    RelayThread::Started started;
    // Listeners are read now, while the server is still reachable, before the worker moves into
    // the body.
    started.listeners = listeners_of(*worker.server);
    started.stop = worker.stop;
    started.stats = worker.stats;
    // std::function needs a copyable callable, so the move-only worker is kept behind a shared_ptr
    // and moved out when the body runs.
    auto shared = std::make_shared<SupervisedRelayWorker>(std::move(worker));
    started.body = [shared] { supervised_relay_loop(std::move(*shared)); };
    return start_relay_thread(std::move(started));
}

Result<RelayThread, std::error_code> spawn_relay_thread(BridgedRelayWorker worker) {
    RelayThread::Started started;
    started.listeners = listeners_of(*worker.server);
    started.stop = worker.stop;
    auto shared = std::make_shared<BridgedRelayWorker>(std::move(worker));
    started.body = [shared] { bridged_relay_loop(std::move(*shared)); };
    return start_relay_thread(std::move(started));
}

Result<RelayThread, TurnStartError> spawn_relay_thread(TurnServerConfig config, CarriedRelayTotals carried,
                                                       RelayThreadSetup setup) {
    // The server is built on the caller's thread, so creation errors return before any thread
    // exists.
    auto server = TurnServer::create(std::move(config), std::move(setup.env), std::move(setup.tls));
    if (!server) return server.error();
    auto stop = setup.stop ? std::move(setup.stop) : std::make_shared<RelayStopFlag>(false);
    auto stats = std::make_shared<RelayStats>();
    // Carried totals are stored before the thread starts, so its first published statistics
    // already include them.
    stats->carried_bytes.store(carried.bytes, std::memory_order_relaxed);
    stats->carried_last_allocation.store(carried.last_allocation, std::memory_order_relaxed);
    auto thread = spawn_relay_thread(SupervisedRelayWorker{std::move(*server), std::move(stop), std::move(stats)});
    if (!thread) return TurnStartError{"relay thread", thread.error()};
    return std::move(*thread);
}

}  // namespace vemo::relay
