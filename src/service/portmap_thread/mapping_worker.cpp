// The port-mapping thread's upkeep, record writes and release: each cycle is planned by the upkeep
// plan and carried out here with the mapper; the set-up is in mapping_setup.cpp.
#include "service/portmap_thread/mapping_worker.hpp"

#include <algorithm>

#include "portmap/igd_step.hpp"
#include "portmap/renewal.hpp"

namespace vemo::portmap {

using namespace std::chrono_literals;

namespace {

// The same mapping as recorded: a lease's entry differs from its recorded one only in expiry.
bool same_mapping(const MappingRecord& a, const MappingRecord& b) {
    return a.method == b.method && a.protocol == b.protocol && a.gateway == b.gateway && a.internal == b.internal &&
           a.external_port == b.external_port;
}

void erase_mapping(std::vector<MappingRecord>& entries, const MappingRecord& entry) {
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [&](const MappingRecord& e) { return same_mapping(e, entry); }),
        entries.end());
}

bool is_no_answer(const PortMapError& error) { return error.kind == PortMapErrorKind::NoAnswer; }

}  // namespace

MappingWorker::MappingWorker(MappingThreadConfig config, std::shared_ptr<StopSignal> stop, const MappingSender& sender,
                             MappingEnvironment environment)
    : config_(std::move(config)), stop_(std::move(stop)), sender_(sender), env_(std::move(environment)) {
    record_.path = config_.record_path;
}

std::uint64_t MappingWorker::unix_now() const { return unix_seconds(config_.mapper.clock->wall()); }

void MappingWorker::run() {
    if (!set_up()) return;
    for (;;) {
        if (stop_->wait_for(500ms)) {
            finish();
            return;
        }
        if (!upkeep_cycle()) return;
    }
}

bool MappingWorker::upkeep_cycle() {
    const bool upnp = mapper_->sticky_method() == PortMapMethod::Upnp;
    const bool restart_seen = take_gateway_restarted() || restart_pending_;
    UpkeepCycle cycle(std::move(leases_), mapper_->now(), upnp, config_.local_test, restart_seen);
    for (auto action = cycle.next(); !std::holds_alternative<upkeep::Done>(action); action = cycle.next())
        carry_out(cycle, action);
    const UpkeepOutcome& outcome = cycle.outcome();
    leases_ = cycle.take_leases();
    restart_pending_ = outcome.restart_pending;

    if (!outcome.dropped.empty()) forget_dropped(outcome.dropped);
    if (outcome.restored != 0) sender_.send(mapping_event::Restored{outcome.restored});
    if (outcome.lost) return lose(*outcome.lost);
    if (outcome.change)
        sender_.send(mapping_event::Changed{public_endpoints_from_leases(leases_),
                                            port_map_status(leases_, config_.relay_ports, mapper_->sticky_method()),
                                            *outcome.change});
    return true;
}

void MappingWorker::carry_out(UpkeepCycle& cycle, const UpkeepAction& action) {
    // A renewal and a restore are the same request; the plan tells them apart, not the gateway.
    const Lease* to_renew = nullptr;
    if (const auto* renew = std::get_if<upkeep::Renew>(&action)) to_renew = &renew->lease;
    if (const auto* restore = std::get_if<upkeep::Restore>(&action)) to_renew = &restore->lease;
    if (to_renew) {
        auto renewed = renew_lease(*mapper_, *to_renew);
        report(cycle, renewed ? Result<Lease, PortMapError>(std::move(renewed->lease)) : renewed.error());
    } else if (const auto* afresh = std::get_if<upkeep::RequestAfresh>(&action)) {
        ++requests_;
        report(cycle, mapper_->request_mapping(afresh->request));
    } else if (const auto* verify = std::get_if<upkeep::Verify>(&action)) {
        auto present = verify_upnp_lease(*mapper_, verify->lease);
        if (present)
            cycle.verified(*present);
        else
            cycle.failed(is_no_answer(present.error()), take_gateway_restarted());
    }
}

void MappingWorker::report(UpkeepCycle& cycle, Result<Lease, PortMapError> result) {
    const bool restarted = take_gateway_restarted();
    if (!result) return cycle.failed(is_no_answer(result.error()), restarted);
    // A write error is ignored: the next successful write brings the file up to date.
    (void)persist_leases(*result);
    cycle.granted(std::move(*result), restarted);
}

bool MappingWorker::take_gateway_restarted() {
    const bool restarted = mapper_->gateway_restarted();
    mapper_->clear_gateway_restarted();
    return restarted;
}

void MappingWorker::forget_dropped(const std::vector<Lease>& dropped) {
    const std::uint64_t now_unix = unix_now();
    std::vector<MappingRecord> entries = record_.entries;
    for (const Lease& lease : dropped) {
        // A timed lease is given up only once it has run out or the gateway reported it gone; a
        // permanent one may still be forwarded by the router, so it stays recorded for the next
        // start to remove.
        const MappingRecord entry = record_entry_for_lease(lease, now_unix);
        if (entry.expiry) erase_mapping(entries, entry);
    }
    (void)write_mapping_record(record_, std::move(entries));
}

Result<void, PortMapError> MappingWorker::persist_leases(const Lease& lease) {
    // One replacement of the file: it never lacks the lease's old and new entry at once.
    const MappingRecord entry = record_entry_for_lease(lease, unix_now());
    return write_mapping_record(record_, entries_with(record_.entries, entry));
}

std::pair<std::uint64_t, std::uint64_t> MappingWorker::release_all_leases() {
    if (!mapper_) return {0, record_.entries.size()};
    // A deadline, not a stored instant: the real monotonic clock, never the mapper's, which a test
    // may hold still.
    const Instant deadline = real_clock().monotonic() + 2s;
    const std::uint64_t now_unix = unix_now();
    std::vector<MappingRecord> entries = record_.entries;
    std::uint64_t removed = 0;
    while (!leases_.empty() && real_clock().monotonic() <= deadline) {
        const Lease& lease = leases_.back().lease;
        const ReleaseVerdict verdict = release_verdict(release_lease(*mapper_, lease), !lease.lifetime);
        if (verdict == ReleaseVerdict::Stop) break;
        if (verdict == ReleaseVerdict::Removed) ++removed;
        if (verdict != ReleaseVerdict::Kept) erase_mapping(entries, record_entry_for_lease(lease, now_unix));
        leases_.pop_back();
    }
    (void)write_mapping_record(record_, std::move(entries));
    return {removed, record_.entries.size()};
}

void MappingWorker::finish() {
    auto [removed, remaining] = release_all_leases();
    sender_.send(mapping_event::Released{removed, remaining});
}

bool MappingWorker::lose(MappingReason reason) {
    sender_.send(mapping_event::Lost{reason});
    finish();
    return false;
}

}  // namespace vemo::portmap
