#pragma once
// The port-mapping thread's work: with --map-ports the relay's listener and relay ports are opened
// on the home router. The worker releases what an earlier run left recorded, maps the ports, keeps
// the leases alive and releases them at the end; everything it learns goes out as MappingEvent
// values. It carries out what the upkeep plan decides (upkeep_plan.hpp) and is the one writer of
// the mapping record. All gateway exchanges block its thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "portmap/mapper.hpp"
#include "portmap/record.hpp"
#include "service/portmap_thread/mapping_queue.hpp"
#include "service/portmap_thread/tracked_lease.hpp"
#include "service/portmap_thread/upkeep_plan.hpp"

namespace vemo::portmap {

// What the thread is given; moved into it.
struct MappingThreadConfig {
    MapperConfig mapper;
    std::string record_path;            // the state file's path followed by ".mappings"
    std::uint64_t relay_ports = 0;      // relay ports wanted
    std::uint64_t min_relay_ports = 0;  // fewest relay ports that still count as success
    Ipv4Octets bind{};
    std::pair<std::uint16_t, std::uint16_t> relay_port_range{49152, 65535};
    std::uint16_t listen_port = 0;
    bool local_test = false;
};

// What the thread reads from outside besides the gateway and the clock; tests replace them.
struct MappingEnvironment {
    RandomSource random = os_random;
    Mapper::RouteLookup route_lookup = find_default_route;
};

// The thread's work, step by step: run() is the whole thread; set_up and upkeep_cycle are its
// halves, called directly by tests that move the mapper's clock by hand.
class MappingWorker {
public:
    MappingWorker(MappingThreadConfig config, std::shared_ptr<StopSignal> stop, const MappingSender& sender,
                  MappingEnvironment environment = {});

    // Set-up, then the upkeep every 0.5 s until a stop or a loss.
    void run();
    // Cleans up, checks, maps; true once Mapped was sent (else Failed was sent).
    bool set_up();
    // One upkeep cycle (without its wait); false when the mapping was lost (Lost and Released sent).
    bool upkeep_cycle();
    // The stop: releases everything and sends Released.
    void finish();

    // Rewrites the record so that it holds the lease's entry, in one replacement.
    Result<void, PortMapError> persist_leases(const Lease& lease);
    // Releases the tracked leases within 2 s of the real monotonic clock, newest first;
    // (removed, entries left in the record).
    std::pair<std::uint64_t, std::uint64_t> release_all_leases();

    const std::vector<TrackedLease>& leases() const { return leases_; }
    const MappingRecordFile& record() const { return record_; }
    std::uint64_t requests() const { return requests_; }

private:
    // Set-up (mapping_setup.cpp).
    bool fail(MappingReason reason);
    void clean_up_earlier_run();
    std::optional<MappingReason> map_listener(PortMapProtocol protocol);
    std::optional<MappingReason> map_relay_ports();
    bool track_lease(const Lease& lease);

    // Upkeep.
    void carry_out(UpkeepCycle& cycle, const UpkeepAction& action);
    void report(UpkeepCycle& cycle, Result<Lease, PortMapError> result);
    bool take_gateway_restarted();
    void forget_dropped(const std::vector<Lease>& dropped);
    bool lose(MappingReason reason);

    std::uint64_t unix_now() const;

    MappingThreadConfig config_;
    std::shared_ptr<StopSignal> stop_;
    const MappingSender& sender_;
    MappingEnvironment env_;
    std::optional<Mapper> mapper_;
    MappingRecordFile record_;
    std::vector<TrackedLease> leases_;
    std::uint64_t requests_ = 0;
    // A gateway restart that the last cycle saw too late to renew every lease: the next one does.
    bool restart_pending_ = false;
};

}  // namespace vemo::portmap
