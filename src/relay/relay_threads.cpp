#include "relay/relay_threads.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

namespace vemo::relay {

// ---- ActiveRelayPorts ------------------------------------------------------------------------

std::optional<std::vector<std::uint16_t>> ActiveRelayPorts::snapshot() const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return ports_;
}

std::optional<bool> ActiveRelayPorts::contains(std::uint16_t port) const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load()) return std::nullopt;
    return std::binary_search(ports_.begin(), ports_.end(), port);
}

bool ActiveRelayPorts::publish(const std::vector<std::uint16_t>& ports) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load()) return false;
    if (ports_ == ports) return true;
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
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

void publish_stats(const TurnServer& server, RelayStats& stats) {
    constexpr auto relaxed = std::memory_order_relaxed;
    stats.allocations.store(server.allocation_count(), relaxed);
    stats.bytes_relayed.store(saturating_add(stats.carried_bytes.load(relaxed), server.counters().relayed_bytes),
                              relaxed);
    std::uint64_t carried = stats.carried_last_allocation.load(relaxed);
    auto last = server.last_external_allocation();
    stats.last_allocation.store(last && *last >= carried ? *last : carried, relaxed);
}

}  // namespace

void supervised_relay_loop(SupervisedRelayWorker worker) {
    while (!worker.stop->load(std::memory_order_acquire)) {
        if (!worker.server->poll_once(supervised_step)) break;
        publish_stats(*worker.server, *worker.stats);
    }
    worker.server.reset();
}

// ---- the bridged body ------------------------------------------------------------------------

void bridged_relay_loop(BridgedRelayWorker worker) {
    TurnClock& clock = worker.clock ? *worker.clock : system_turn_clock();
    std::vector<std::uint16_t> previous;
    bool published = false;
    if (!worker.stop->load(std::memory_order_acquire)) {
        for (;;) {
            auto entries = worker.peers->read_aliases();
            if (!entries) break;
            std::uint64_t now = unix_seconds(clock.wall());
            std::set<Ipv4Octets> aliases;
            for (const auto& e : *entries)
                if (e.expiration > now) aliases.insert(e.alias);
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
    worker.ports->clear();
    worker.stop->store(true, std::memory_order_release);
    worker.server.reset();
}

}  // namespace vemo::relay
