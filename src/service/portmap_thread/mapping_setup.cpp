// The port-mapping thread's set-up: the earlier run's record cleaned up, the network checked,
// the listener and relay ports mapped.
#include <algorithm>
#include <array>
#include <cstdio>

#include "net/socket.hpp"
#include "portmap/default_route.hpp"
#include "portmap/http_response.hpp"
#include "portmap/igd.hpp"
#include "portmap/pcp_natpmp.hpp"
#include "portmap/renewal.hpp"
#include "service/portmap_thread/mapping_worker.hpp"

namespace vemo::portmap {

using namespace std::chrono_literals;

namespace {

// UPnP as the mapper's sticky method changes the lifetime fresh_lease_lifetime picks for each
// request.
bool upnp_is_sticky(const Mapper& mapper) { return mapper.sticky_method() == PortMapMethod::Upnp; }

// Whether a UDP socket can be bound to the relay port here; it is closed again at once.
bool port_binds(Ipv4Octets address, std::uint16_t port) {
    // Succeeds only when nothing on this host holds the port; the bound socket lives only in the
    // temporary result.
    return net::open_bound_udp(SocketAddress::v4(address, port), false).has_value();
}

// Releases one entry of an earlier run's record on the mapper's gateway. Timed NAT-PMP entries are
// released like PCP ones: left alone they would hold the router's ports until they lapse.
enum class CleanOutcome { Released, Expired, OtherGateway, Error };

// Decides one recorded entry's fate; only entries of this mapper's gateway are contacted. Timed
// PCP and NAT-PMP entries already past expiry count as Expired without a request: with expiry 100
// and now 150, nothing is sent. A PCP entry needs its recorded nonce and a UPnP entry its control
// URL, description and service, else it is an error.
std::pair<CleanOutcome, std::optional<PortMapError>> clean_entry(const Mapper& mapper, const MappingRecord& entry,
                                                                 std::uint64_t now_unix) {
    if (entry.gateway != mapper.gateway()) return {CleanOutcome::OtherGateway, std::nullopt};
    auto outcome = [](const auto& result) -> std::pair<CleanOutcome, std::optional<PortMapError>> {
        if (result) return {CleanOutcome::Released, std::nullopt};
        return {CleanOutcome::Error, result.error()};
    };
    switch (entry.method) {
        case PortMapMethod::Pcp:
            if (entry.expiry && *entry.expiry <= now_unix) return {CleanOutcome::Expired, std::nullopt};
            if (!entry.nonce) return {CleanOutcome::Error, PortMapError::record_unusable("incomplete entry")};
            return outcome(pcp_map(mapper, *entry.nonce, entry.protocol, entry.internal.port, entry.external_port,
                                   mapper.external_address().value_or(Ipv4Octets{}), 0));
        case PortMapMethod::NatPmp:
            if (entry.expiry && *entry.expiry <= now_unix) return {CleanOutcome::Expired, std::nullopt};
            // A NAT-PMP delete names no client: sent from another address than the recorded one,
            // it would remove whatever that address mapped on the port. The old one runs out.
            if (entry.internal.ip != IpAddress::v4(mapper.local_address()))
                return {CleanOutcome::Expired, std::nullopt};
            return outcome(natpmp_map(mapper.gateway(), mapper.config().gateway_port, entry.protocol,
                                      entry.internal.port, 0, 0, mapper.config().request_timeout));
        case PortMapMethod::Upnp: {
            if (!entry.control || !entry.description || !entry.service)
                return {CleanOutcome::Error, PortMapError::record_unusable("incomplete entry")};
            auto url = parse_http_url(*entry.control);
            if (!url) return {CleanOutcome::Error, PortMapError::record_unusable("bad control URL")};
            if (url->host != mapper.gateway()) return {CleanOutcome::OtherGateway, std::nullopt};
            IgdService service{*url, *entry.service, mapper.config().request_timeout};
            return outcome(
                delete_port_mapping(service, entry.protocol, entry.external_port, entry.internal, *entry.description));
        }
    }
    return {CleanOutcome::Error, PortMapError::record_unusable("incomplete entry")};
}

}  // namespace

// Leases granted so far are released before Failed goes out; returning false lets set-up steps end
// with return fail(...).
bool MappingWorker::fail(MappingReason reason) {
    release_all_leases();
    sender_.send(mapping_event::Failed{reason});
    return false;
}

// Steps run in order: mapper, record, clean-up, network checks, listener, relay ports. Every false
// return has sent one Failed event; true has sent Mapped.
bool MappingWorker::set_up() {
    MapperConfig mapper_config = config_.mapper;
    // The mapper gets a callable that reads the shared stop flag, so a stop can be seen during its
    // requests.
    mapper_config.stop_asked = [stop = stop_] { return stop->is_set(); };
    auto mapper = Mapper::create(std::move(mapper_config), env_.route_lookup);
    if (!mapper) {
        sender_.send(mapping_event::Failed{mapping_reason_for(mapper.error())});
        return false;
    }
    mapper_.emplace(std::move(*mapper));

    auto record = read_mapping_record(config_.record_path);
    if (!record) {
        // An unusable file is moved aside once so that the node can still start.
        const std::string rejected = config_.record_path + ".rejected";
        // The rename's result is unchecked: if the file stays in place, the second read meets the
        // same file and set-up ends with Record.
        std::rename(config_.record_path.c_str(), rejected.c_str());
        record = read_mapping_record(config_.record_path);
        if (!record) {
            sender_.send(mapping_event::Failed{MappingReason::Record});
            return false;
        }
    }
    record_ = std::move(*record);

    clean_up_earlier_run();

    if (!config_.local_test && !config_.mapper.gateway && mapper_->route_interface() &&
        is_vpn_interface(mapper_->route_interface()))
        return fail(MappingReason::Vpn);
    if (mapper_->local_address() != config_.bind) return fail(MappingReason::WrongInterface);

    for (PortMapProtocol protocol : {PortMapProtocol::Udp, PortMapProtocol::Tcp})
        if (auto reason = map_listener(protocol)) return fail(*reason);
    if (auto reason = map_relay_ports()) return fail(*reason);
    // Here the two listener leases lead leases_, so size − 2 counts relay ports: 7 leases against
    // a minimum of 6 gives 5, which is TooFewPorts.
    if (leases_.size() - 2 < config_.min_relay_ports) return fail(MappingReason::TooFewPorts);

    sender_.send(mapping_event::Mapped{public_endpoints_from_leases(leases_),
                                       port_map_status(leases_, config_.relay_ports, mapper_->sticky_method())});
    return true;
}

// Walks the earlier run's entries in order, sorting each into released, lapsed or kept, then
// replaces the record with the kept ones in one write and reports the counts.
void MappingWorker::clean_up_earlier_run() {
    const auto& entries = record_.entries;
    if (entries.empty()) return;
    const std::uint64_t now_unix = unix_now();
    std::vector<MappingRecord> kept;
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MappingRecord& entry = entries[i];
        const bool permanent = !entry.expiry;
        auto [outcome, error] = clean_entry(*mapper_, entry, now_unix);
        switch (outcome) {
            case CleanOutcome::Released: ++removed; break;
            case CleanOutcome::Expired: break;
            case CleanOutcome::OtherGateway:
                // A permanent entry on another gateway stays recorded; a timed one is dropped.
                if (permanent) kept.push_back(entry);
                break;
            case CleanOutcome::Error:
                // A silent gateway keeps this entry and every later one untried: with 5 entries
                // and no answer at the third, entries 3 to 5 stay, and setting i to the size ends
                // the loop.
                if (error->kind == PortMapErrorKind::NoAnswer) {
                    kept.insert(kept.end(), entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end());
                    i = entries.size();
                    break;
                }
                // A permanent entry stays unless the gateway answered NotThisRelays; a timed one
                // stays only on a local I/O error.
                if (permanent ? error->kind != PortMapErrorKind::NotThisRelays
                              : error->kind == PortMapErrorKind::LocalIo)
                    kept.push_back(entry);
                break;
        }
    }
    (void)write_mapping_record(record_, std::move(kept));
    sender_.send(mapping_event::Cleaned{removed, record_.entries.size()});
}

// Both ports of the request are listen_port; the lease is tracked before it is checked, so an
// unfit address still leaves it in the leases that fail releases.
std::optional<MappingReason> MappingWorker::map_listener(PortMapProtocol protocol) {
    if (stop_->is_set()) return MappingReason::Cancelled;
    ++requests_;
    auto lease = mapper_->request_mapping(
        MapRequest{fresh_lease_lifetime(upnp_is_sticky(*mapper_)), config_.listen_port, config_.listen_port, protocol});
    if (!lease) return mapping_reason_for(lease.error());
    if (!track_lease(*lease)) return MappingReason::Record;
    if (!config_.local_test) {
        if (auto unfit = unfit_public_address(lease->external.ip.v4_octets())) return unfit;
    }
    if (protocol == PortMapProtocol::Tcp && lease->external.ip != leases_[0].lease.external.ip)
        return MappingReason::UnusableAddress;
    // Only the UDP listener lease is renewed to an hour; a failed renewal keeps the lifetime the
    // gateway gave.
    if (protocol == PortMapProtocol::Udp && lease->method == PortMapMethod::Upnp && lease->lifetime &&
        *lease->lifetime != 3600) {
        // The upkeep's rhythm assumes an hour's lease on UPnP IGD.
        Lease hour = *lease;
        hour.requested_lifetime = 3600s;
        if (auto renewed = renew_lease(*mapper_, hour)) {
            (void)persist_leases(renewed->lease);
            leases_[0].lease = renewed->lease;
            leases_[0].refreshed_at = mapper_->now();
        }
    }
    return std::nullopt;
}

// Draws random ports until relay_ports relay leases are held, requests_ passes 39 or 3 failures
// come in a row, a success resetting that count; with the two listener requests already counted,
// at most 38 relay requests are made. Stop gives Cancelled; lack of randomness, of a free port or
// of an answer ends quietly, leaving set_up's minimum to judge.
std::optional<MappingReason> MappingWorker::map_relay_ports() {
    const auto [first, last] = config_.relay_port_range;
    // Both ends count: a range of 40000 to 40099 gives 100.
    const std::uint32_t span = static_cast<std::uint32_t>(last) - first + 1;
    std::vector<std::uint16_t> tried;
    std::uint32_t failures = 0;
    while (leases_.size() - 2 < config_.relay_ports && requests_ <= 39 && failures < 3) {
        if (stop_->is_set()) return MappingReason::Cancelled;
        std::optional<std::uint16_t> candidate;
        for (int draw = 0; draw < 256 && !candidate; ++draw) {
            std::array<std::uint8_t, 2> bytes{};
            if (!env_.random(bytes)) return std::nullopt;
            // Two bytes make 0 to 65535, folded into the range: 300 with span 100 and first 40000
            // gives 40000.
            const auto port = static_cast<std::uint16_t>(first + ((bytes[0] << 8) | bytes[1]) % span);
            const bool taken = std::any_of(leases_.begin(), leases_.end(),
                                           [&](const TrackedLease& t) { return t.lease.external.port == port; });
            // The listen port, ports already leased and ports drawn before are skipped, each draw
            // counting toward the 256.
            if (port == config_.listen_port || taken || std::find(tried.begin(), tried.end(), port) != tried.end())
                continue;
            tried.push_back(port);
            if (port_binds(config_.bind, port)) candidate = port;
        }
        if (!candidate) return std::nullopt;
        ++requests_;
        auto lease = mapper_->request_mapping(
            MapRequest{fresh_lease_lifetime(upnp_is_sticky(*mapper_)), *candidate, *candidate, PortMapProtocol::Udp});
        if (!lease) {
            if (lease.error().kind == PortMapErrorKind::NoAnswer) return std::nullopt;
            ++failures;
            continue;
        }
        // The gateway may grant another external port than asked; one already held for the
        // protocol is released again and counted as a failure.
        const bool clash = std::any_of(leases_.begin(), leases_.end(), [&](const TrackedLease& t) {
            return t.lease.protocol == lease->protocol && t.lease.external.port == lease->external.port;
        });
        if (clash) {
            (void)release_lease(*mapper_, *lease);
            ++failures;
            continue;
        }
        if (!track_lease(*lease)) return MappingReason::Record;
        failures = 0;
    }
    return std::nullopt;
}

// The lease is tracked even when the record write fails, so it is still released later; the result
// only reports the write.
bool MappingWorker::track_lease(const Lease& lease) {
    const bool recorded = static_cast<bool>(persist_leases(lease));
    leases_.push_back(TrackedLease{lease, mapper_->now(), std::nullopt, 0});
    return recorded;
}

}  // namespace vemo::portmap
