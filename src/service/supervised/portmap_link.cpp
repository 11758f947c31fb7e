/*
 * Connects supervised mode to the router-mapping thread. portmap_config derives the thread's
 * settings from --map-ports options. The JSON helpers turn each mapping event into a
 * {"v":1,"event":"portmap"} line. MappingEvents::next lets a coroutine wait for the thread's queue
 * by polling it on a timer.
 */
#include "service/supervised/portmap_link.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace vemo {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::optional<portmap::MappingThreadConfig> portmap_config(const SupervisedOptions& options) {
    if (!options.map_ports) return std::nullopt;
    const MapPortsOptions& map = *options.map_ports;
    portmap::MappingThreadConfig config;
    // The port is 5351 unless the local-test --gateway-port gives another.
    config.mapper.gateway_port = map.gateway_port.value_or(5351);
    if (map.ssdp) config.mapper.ssdp = SocketAddress::v4(map.ssdp->first, map.ssdp->second);
    config.mapper.gateway = map.gateway;
    // The record sits next to the state file: "node.state" gives "node.state.mappings".
    config.record_path = options.state_file + ".mappings";
    config.relay_ports = options.max_allocations;
    // With max_allocations 8 the thread asks for 8 relay ports with a minimum of 4. With 2, both
    // values are 2.
    config.min_relay_ports = std::min<std::uint64_t>(options.max_allocations, 4);
    config.bind = options.bind;
    config.listen_port = options.listen_port;
    config.local_test = options.local_test;
    return config;
}

namespace {

json counts(std::uint64_t removed, std::uint64_t remaining) {
    return json{{"removed", removed}, {"remaining", remaining}};
}

}  // namespace

json portmap_status_json(const portmap::PortMapStatus& status) {
    return json{{"allocationPorts", status.allocation_ports},
                {"method", method_word(status.method)},
                {"permanent", status.permanent},
                {"requested", status.requested}};
}

json portmap_event_json(std::string_view state, const json& details) {
    json line{{"v", 1}, {"event", "portmap"}, {"state", state}};
    // Detail keys are written after the fixed keys, so a detail with the same name replaces the
    // fixed value.
    for (const auto& [key, value] : details.items()) line[key] = value;
    return line;
}

std::optional<json> mapping_event_json(const portmap::MappingEvent& event) {
    namespace ev = portmap::mapping_event;
    using portmap::mapping_reason_word;
    if (const auto* e = std::get_if<ev::Cleaned>(&event))
        return portmap_event_json("cleaned", counts(e->removed, e->remaining));
    if (const auto* e = std::get_if<ev::Mapped>(&event))
        return portmap_event_json("mapped", portmap_status_json(e->status));
    if (const auto* e = std::get_if<ev::Changed>(&event)) {
        json details = portmap_status_json(e->status);
        details["reason"] = e->reason;
        return portmap_event_json("changed", details);
    }
    if (const auto* e = std::get_if<ev::Failed>(&event)) {
        // A set-up cancelled by the stop produces no line at all.
        if (e->reason == portmap::MappingReason::Cancelled) return std::nullopt;
        return portmap_event_json("failed", json{{"reason", mapping_reason_word(e->reason)}});
    }
    if (const auto* e = std::get_if<ev::Lost>(&event))
        return portmap_event_json("lost", json{{"reason", mapping_reason_word(e->reason)}});
    if (const auto* e = std::get_if<ev::Restored>(&event))
        return portmap_event_json("restored", json{{"restored", e->count}});
    // This is the one alternative the branches above do not check. std::get throws if the event
    // holds anything else.
    const auto& released = std::get<ev::Released>(event);
    return portmap_event_json("released", counts(released.removed, released.remaining));
}

asio::awaitable<std::optional<portmap::MappingEvent>> MappingEvents::next() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // A queued event is taken before finished() is checked, so events left behind by a thread
        // that has ended are still delivered before the none.
        if (auto event = receiver_.try_receive()) co_return event;
        if (receiver_.finished()) co_return std::nullopt;
        // A cancelled wait throws operation_aborted out of here.
        timer.expires_after(50ms);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace vemo
