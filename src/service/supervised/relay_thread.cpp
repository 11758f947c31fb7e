#include "service/supervised/relay_thread.hpp"

#include <algorithm>

#include "relay/server.hpp"
#include "service/supervised/named_thread.hpp"

namespace vemo {

relay::TurnServerConfig relay_config(const SupervisedOptions& o) {
    auto config = relay::default_turn_server_config(o.turn_secret);
    config.listen = relay::SocketAddress{relay::IpAddress::v4(o.bind), o.listen_port};
    config.relay_ip = relay::IpAddress::v4(o.bind);
    config.advertised_ip = relay::IpAddress::v4(o.public_ip);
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
    config.allow_loopback_peers = o.local_test && o.bind[0] == 127;
    return config;
}

Result<std::unique_ptr<SupervisedRelayThread>, std::string> SupervisedRelayThread::spawn(
    relay::TurnServerConfig config, CarriedCounters carried) {
    auto server = relay::TurnServer::create(std::move(config));
    if (!server) return server.error().text();
    std::unique_ptr<SupervisedRelayThread> handle(new SupervisedRelayThread);
    handle->stop_ = std::make_shared<relay::RelayStopFlag>(false);
    handle->stats_ = std::make_shared<relay::RelayStats>();
    handle->finished_ = std::make_shared<std::atomic<bool>>(false);
    handle->stats_->carried_bytes.store(carried.bytes);
    handle->stats_->carried_last_allocation.store(carried.last_allocation.value_or(0));
    handle->stats_->bytes_relayed.store(carried.bytes);
    handle->stats_->last_allocation.store(carried.last_allocation.value_or(0));
    relay::SupervisedRelayWorker worker{std::move(*server), handle->stop_, handle->stats_};
    auto body = [worker = std::make_shared<relay::SupervisedRelayWorker>(std::move(worker)),
                 finished = handle->finished_]() mutable {
        relay::supervised_relay_loop(std::move(*worker));
        finished->store(true);
    };
    auto started = start_named_thread(forwarding_thread, std::move(body));
    if (!started) {
        handle->finished_->store(true);
        handle->stop_.reset();  // nothing to join: the destructor must not try
        return "the relay thread could not start: " + started.error().message();
    }
    handle->thread_ = *started;
    return handle;
}

SupervisedRelayThread::~SupervisedRelayThread() {
    if (!stop_) return;
    stop_->store(true, std::memory_order_seq_cst);
    ::pthread_join(thread_, nullptr);
}

StatusSnapshot SupervisedRelayThread::snapshot() const {
    StatusSnapshot s;
    s.allocations = stats_->allocations.load(std::memory_order_relaxed);
    s.bytes_relayed = stats_->bytes_relayed.load(std::memory_order_relaxed);
    if (auto last = stats_->last_allocation.load(std::memory_order_relaxed)) s.last_allocation = last;
    return s;
}

CarriedCounters SupervisedRelayThread::carried() const {
    auto s = snapshot();
    return {s.bytes_relayed, s.last_allocation};
}

}  // namespace vemo
