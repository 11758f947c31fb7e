/*
 * Checks a MapperConfig, settles the gateway and this computer's address towards it, and builds
 * the Mapper. The Mapper then keeps what method steps report about the gateway. Each PCP or
 * NAT-PMP epoch is compared with the previous one to detect a gateway restart, which sets a flag
 * that stays set until the owner clears it.
 */
#include "portmap/mapper.hpp"

#include "portmap/exchange.hpp"

namespace vemo::portmap {

namespace {

bool is_description_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

bool valid_description(const std::string& text) {
    // A description must be 1 to 64 bytes of ASCII letters, digits, space, '-', '.' or '_'.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!is_description_byte(c)) return false;
    return true;
}

}  // namespace

Mapper::Mapper(MapperConfig config, Ipv4Octets gateway, Ipv4Octets local_address,
               std::optional<std::string> route_interface)
    : config_(std::move(config)),
      route_interface_(std::move(route_interface)),
      gateway_(gateway),
      local_address_(local_address) {}

Result<Mapper, PortMapError> Mapper::create(MapperConfig config, const RouteLookup& lookup) {
    if (!valid_description(config.description)) return PortMapError::invalid_request("description");
    if (config.methods.empty() || config.request_timeout <= Duration::zero())
        return PortMapError::invalid_request("options");

    Ipv4Octets gateway{};
    std::optional<std::string> route_interface;
    if (config.gateway) {
        gateway = *config.gateway;
    } else {
        auto route = lookup();
        if (!route) return PortMapError::no_gateway();
        gateway = route->gateway;
        route_interface = route->interface;
    }
    // A configured loopback gateway is allowed: it is how local tests reach a gateway.
    if (!is_usable_gateway(gateway)) return PortMapError::no_gateway();

    // The socket is opened only to learn which local address the system routes towards the
    // gateway, and it fails create when the gateway is unreachable.
    auto socket = open_gateway_socket(gateway, config.gateway_port);
    if (!socket) return socket.error();
    Ipv4Octets local = socket->local_address;
    return Mapper(std::move(config), gateway, local, std::move(route_interface));
}

// Worked example: a stored epoch of 100, then 60 s later an epoch of 160, gives g = 60 and no
// restart, since 62 < 57 fails both ways. An epoch of 30 means the counter went back (31 < 100).
// An epoch of 100 after 600 s means the counter stood still: 0 + 2 < 600 - 37.
bool epoch_shows_restart(std::uint32_t stored, std::uint32_t epoch, std::uint64_t elapsed_seconds) {
    const std::uint64_t d = stored;
    const std::uint64_t e = epoch;
    const std::uint64_t l = elapsed_seconds;
    // An epoch at or below the stored one counts as no progress (g = 0), so a stalled counter is
    // caught by the third test.
    const std::uint64_t g = e >= d ? e - d : 0;
    return e + 1 < d || l + 2 < g - g / 16 || g + 2 < l - l / 16;
}

bool Mapper::learn(const GatewayFacts& facts) {
    bool restarted = false;
    // The check comes first in the expression so that every epoch is compared and stored even
    // after an earlier one has already shown a restart.
    for (const auto& epoch : facts.epochs) restarted = check_gateway_epoch(epoch.seconds, epoch.seen_at) || restarted;
    if (facts.external_address) external_address_ = facts.external_address;
    // Only the first discovered IGD control point is kept; later steps reuse it.
    if (facts.igd_service && !upnp_gateway_) upnp_gateway_ = facts.igd_service;
    return restarted;
}

bool Mapper::check_gateway_epoch(std::uint32_t epoch) { return check_gateway_epoch(epoch, now()); }

bool Mapper::check_gateway_epoch(std::uint32_t epoch, Instant seen_at) {
    bool restarted = false;
    if (last_epoch_) {
        std::uint64_t elapsed = 0;
        // An instant that is not after the stored one counts as zero elapsed seconds, so the
        // duration never goes negative.
        if (seen_at > last_epoch_->taken_at)
            elapsed = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(seen_at - last_epoch_->taken_at).count());
        restarted = epoch_shows_restart(last_epoch_->seconds, epoch, elapsed);
    }
    // The new epoch becomes the baseline even when it showed a restart, so the next answer is
    // compared against the restarted gateway.
    last_epoch_ = GatewayEpoch{epoch, seen_at};
    gateway_restarted_ = gateway_restarted_ || restarted;
    return restarted;
}

}  // namespace vemo::portmap
