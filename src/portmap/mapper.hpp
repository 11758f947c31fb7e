#pragma once
// The port mapper: finds the gateway and this computer's address towards it, then asks the
// gateway for mappings with PCP, NAT-PMP and UPnP IGD in the configured order. Every call blocks
// the caller's thread, bounded by time-outs; nothing is logged, failures are PortMapError values.
// One thread at a time uses a Mapper; it takes no locks.
//
// The method steps (pcp_natpmp.hpp, igd_step.hpp) read the Mapper and return what they learned
// about the gateway; the Mapper alone keeps it (learn). Its request entry points are defined in
// mapper_requests.cpp, above the steps they choose between.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "portmap/default_route.hpp"
#include "portmap/igd_types.hpp"
#include "portmap/lease.hpp"
#include "portmap/method_step.hpp"
#include "portmap/port_map_error.hpp"

namespace vemo::portmap {

// Owned by the caller and moved into the Mapper.
struct MapperConfig {
    std::vector<PortMapMethod> methods{PortMapMethod::Pcp, PortMapMethod::NatPmp, PortMapMethod::Upnp};
    std::string description = "vemo relay";              // the UPnP IGD mapping description
    Duration request_timeout = std::chrono::seconds(2);  // one exchange with the gateway
    Clock* clock = &real_clock();                        // every instant the mapper keeps; outlives the mapper
    std::uint16_t gateway_port = 5351;                   // PCP and NAT-PMP
    SocketAddress ssdp = SocketAddress::v4({239, 255, 255, 250}, 1900);  // IPv4
    std::optional<Ipv4Octets> gateway;                                   // none: found from the default route
    bool allow_permanent = true;  // accept a permanent UPnP IGD lease when timed ones are refused
    // Whether the owner has asked to stop (none: never): an exchange that only tidies up after a
    // failure is then skipped, so that the release at stop keeps to its time.
    std::function<bool()> stop_asked;
};

// The gateway's epoch (seconds since it started) of the last PCP or NAT-PMP answer, and the
// mapper's Clock instant when it was taken.
struct GatewayEpoch {
    std::uint32_t seconds = 0;
    Instant taken_at{};
};

class Mapper {
public:
    // How Mapper::create finds the default route when no gateway is configured.
    using RouteLookup = std::function<std::optional<DefaultRoute>()>;

    // Checks the configuration, finds the gateway (the configured one, else the default route's)
    // and this computer's address towards it.
    static Result<Mapper, PortMapError> create(MapperConfig config, const RouteLookup& lookup = find_default_route);

    // Validates the request, then uses the sticky method alone, or tries the configured methods
    // in order; the first method that grants becomes sticky.
    Result<Lease, PortMapError> request_mapping(const MapRequest& request);

    // One attempt with one method.
    Result<Lease, PortMapError> request_with_method(PortMapMethod method, const MapRequest& request);

    // Stores the epoch of a PCP or NAT-PMP answer; true when it shows that the gateway restarted
    // since the last one (its counter went back, or ran at another pace than our clock).
    bool check_gateway_epoch(std::uint32_t epoch);
    // The same for an epoch seen at an earlier instant of the mapper's Clock.
    bool check_gateway_epoch(std::uint32_t epoch, Instant seen_at);

    const MapperConfig& config() const { return config_; }
    bool stop_asked() const { return config_.stop_asked && config_.stop_asked(); }
    Instant now() const { return config_.clock->monotonic(); }
    Ipv4Octets gateway() const { return gateway_; }
    Ipv4Octets local_address() const { return local_address_; }
    // The default route's interface; none when the gateway was configured.
    const std::optional<std::string>& route_interface() const { return route_interface_; }

    // The failures of the methods tried before the granting one in the last request that tried
    // methods in order (all of them when none granted).
    const std::vector<MethodFailure>& method_errors() const { return method_errors_; }
    std::optional<PortMapMethod> sticky_method() const { return sticky_method_; }
    const std::optional<GatewayEpoch>& last_epoch() const { return last_epoch_; }

    // Set by an epoch check that found a restart; only the mapper's owner clears it.
    bool gateway_restarted() const { return gateway_restarted_; }
    void clear_gateway_restarted() { gateway_restarted_ = false; }

    // The last external address a gateway reported.
    std::optional<Ipv4Octets> external_address() const { return external_address_; }

    // The UPnP IGD control point of the first discovery, reused afterwards.
    const std::optional<IgdService>& upnp_gateway() const { return upnp_gateway_; }

    // Keeps what a method step found out: each epoch checked in order, the external address, and
    // the UPnP IGD control point of a first discovery. True when an epoch showed a restart.
    bool learn(const GatewayFacts& facts);

private:
    Mapper(MapperConfig config, Ipv4Octets gateway, Ipv4Octets local_address,
           std::optional<std::string> route_interface);

    MapperConfig config_;
    std::vector<MethodFailure> method_errors_;
    std::optional<std::string> route_interface_;
    std::optional<IgdService> upnp_gateway_;
    std::optional<GatewayEpoch> last_epoch_;
    Ipv4Octets gateway_{};
    Ipv4Octets local_address_{};
    bool gateway_restarted_ = false;
    std::optional<Ipv4Octets> external_address_;
    std::optional<PortMapMethod> sticky_method_;
};

// True when a gateway epoch e, seen `elapsed` whole seconds after the stored epoch d, shows a
// restart: e + 1 < d, or the two counters drifted apart by more than 2 s plus 1/16.
bool epoch_shows_restart(std::uint32_t stored, std::uint32_t epoch, std::uint64_t elapsed_seconds);

}  // namespace vemo::portmap
