/*
 * Turns supervised options into the TURN server's configuration, reads the relay thread's atomic
 * counters into status snapshots and carried totals, and runs the main loop's tick. The tick fails
 * when the relay has ended on its own. restart_relay retries starting a replacement thread with
 * injectable start and pause functions, and the two-argument overload binds them to
 * spawn_relay_thread and a real sleep.
 */
#include "service/supervised/relay_thread.hpp"

#include <algorithm>
#include <thread>

#include "common/errors.hpp"

namespace vemo {

relay::TurnServerConfig relay_config(const SupervisedOptions& o) {
    auto config = relay::default_turn_server_config(o.turn_secret);
    // The server listens and relays on the bind address but advertises the public address to
    // clients.
    config.listen = SocketAddress{IpAddress::v4(o.bind), o.listen_port};
    config.relay_ip = IpAddress::v4(o.bind);
    config.advertised_ip = IpAddress::v4(o.public_ip);
    std::vector<relay::RelayPortMapping> mappings;
    for (const auto& p : o.relay_port_map) mappings.push_back({p.local, p.public_port});
    config.relay_port_mappings = std::move(mappings);
    const std::uint64_t allocations =
        o.map_ports ? std::min<std::uint64_t>(o.relay_port_map.size(), o.max_allocations) : o.max_allocations;
    config.max_allocations = allocations;
    config.max_allocations_per_user = std::min<std::uint64_t>(allocations, o.max_per_user);
    config.max_tcp_connections = o.max_tcp_connections;
    config.allocation_bytes_per_second = o.bytes_per_second;
    config.global_bytes_per_second = o.aggregate_bytes_per_second;
    // Loopback peers are allowed only under local test with a 127.x.x.x bind.
    config.allow_loopback_peers = o.local_test && o.bind[0] == 127;
    return config;
}

StatusSnapshot status_snapshot(const relay::RelayStats& stats) {
    StatusSnapshot s;
    // Each counter is loaded on its own with relaxed order, so the snapshot is not one consistent
    // moment.
    s.allocations = stats.allocations.load(std::memory_order_relaxed);
    s.bytes_relayed = stats.bytes_relayed.load(std::memory_order_relaxed);
    // A stored 0 leaves last_allocation unset.
    if (auto last = stats.last_allocation.load(std::memory_order_relaxed)) s.last_allocation = last;
    return s;
}

relay::CarriedRelayTotals carried_totals(const relay::RelayStats& stats) {
    auto s = status_snapshot(stats);
    // A missing last allocation goes back to 0 for the carried totals.
    return {s.bytes_relayed, s.last_allocation.value_or(0)};
}

std::vector<json> supervised_tick(TickReporter& reporter, const std::optional<relay::RelayThread>& relay,
                                  std::size_t live_relays) {
    // A relay that is present and finished has stopped without being asked. An absent relay is
    // moving to new ports and is not an error.
    if (relay && relay->finished()) throw setup_error(supervised_msg::relay_stopped);
    const auto read_stats = [&relay]() -> std::optional<StatusSnapshot> {
        if (!relay) return std::nullopt;
        return status_snapshot(*relay->stats());
    };
    return reporter.tick(live_relays, read_stats);
}

std::optional<relay::RelayThread> restart_relay(const relay::TurnServerConfig& config,
                                                relay::CarriedRelayTotals carried, const RelayStarter& start,
                                                const RestartPause& pause) {
    for (int attempt = 0; attempt < relay_restart_attempts; ++attempt) {
        // Pauses happen only between attempts, so ten attempts sleep at most nine times, or 900 ms
        // in total.
        if (attempt > 0) pause(relay_restart_pause);
        if (auto started = start(config, carried)) return std::move(*started);
    }
    return std::nullopt;
}

std::optional<relay::RelayThread> restart_relay(const relay::TurnServerConfig& config,
                                                relay::CarriedRelayTotals carried) {
    const RelayStarter start = [](relay::TurnServerConfig c, relay::CarriedRelayTotals t) {
        return relay::spawn_relay_thread(std::move(c), t);
    };
    const RestartPause sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return restart_relay(config, carried, start, sleep);
}

}  // namespace vemo
