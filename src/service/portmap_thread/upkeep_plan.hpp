#pragma once
// When the port-mapping thread renews, checks, asks afresh for and gives up its router leases, and
// what one cycle of that upkeep reports. Pure: the worker hands a cycle the tracked leases and the
// monotonic now, carries out each action that next() returns with the mapper, reports how it ended,
// and at Done takes back the leases and the outcome (leases given up, a change, a loss).
//
// One cycle:
//   due pass       renew each lease whose renewal is due, in list order
//   restart pass   when a gateway restart was seen (before the cycle or in the due pass), renew
//                  every lease the due pass left alone
//   UPnP IGD check verify each lease not handled and not refreshed for a minute; one the gateway
//                  forgot, or could not say it holds, is added again; a gateway restart seen
//                  here (a PCP or NAT-PMP lease added again) is reported as pending, and the
//                  caller starts the next cycle with it
// One "no answer" silences the gateway for the rest of the cycle: later renewals fail without a
// request, and the check does not run. A renewal that fails waits 30 s for its retry; a lease that
// runs out (a permanent one: after its fifth failure) is asked for afresh, or given up when the
// gateway is silent or refuses. Giving up a listener lease loses the mapping; giving up relay
// leases changes the "ports", and the last one loses it too.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "portmap/lease.hpp"
#include "portmap/port_map_error.hpp"
#include "service/portmap_thread/mapping_events.hpp"
#include "service/portmap_thread/tracked_lease.hpp"

namespace vemo::portmap {

// PCP and NAT-PMP leases are renewed, and UPnP IGD leases checked, at least this often: a gateway
// restart or a mapping the router dropped goes unnoticed no longer.
inline constexpr std::chrono::seconds refresh_interval{60};
inline constexpr std::chrono::seconds retry_interval{30};
// A permanent UPnP IGD lease is added again this often, and asked for afresh after more than
// this many failed renewals in a row.
inline constexpr std::chrono::seconds permanent_renewal{1800};
inline constexpr std::uint32_t permanent_failures_kept = 4;

// The lifetime asked for a new lease: an hour when the mapper's sticky method is UPnP IGD, two
// hours otherwise.
Duration fresh_lease_lifetime(bool upnp);

// When the lease is next renewed: its retry instant after a failure; otherwise halfway through its
// lifetime (1800 s after the grant for a permanent lease), and for PCP and NAT-PMP (`upnp` false)
// no later than a minute after its last refresh.
Instant renewal_due(const TrackedLease& lease, bool upnp);

// Why a public address cannot serve the relay: carrier-grade NAT, a second router, or an address
// nobody can reach; none for a public address.
std::optional<MappingReason> unfit_public_address(Ipv4Octets address);

namespace upkeep {
// renew_lease on the lease.
struct Renew {
    std::size_t index = 0;
    Lease lease;
};
// request_mapping with this request; it counts as one of the thread's requests.
struct RequestAfresh {
    std::size_t index = 0;
    MapRequest request;
};
// verify_upnp_lease on the lease.
struct Verify {
    std::size_t index = 0;
    Lease lease;
};
// renew_lease on a lease whose check did not find it present.
struct Restore {
    std::size_t index = 0;
    Lease lease;
};
// The cycle is over: take its leases and outcome.
struct Done {};
}  // namespace upkeep

using UpkeepAction = std::variant<upkeep::Renew, upkeep::RequestAfresh, upkeep::Verify, upkeep::Restore, upkeep::Done>;

struct UpkeepOutcome {
    std::vector<Lease> dropped;         // relay leases given up (not released at the gateway)
    std::optional<MappingReason> lost;  // the mapping cannot be kept
    std::optional<std::string> change;  // "address", "port" or "ports", the first found
    std::uint64_t restored = 0;         // UPnP IGD mappings the gateway had forgotten, added again
    // A gateway restart seen by the UPnP IGD check, too late for this cycle's restart pass: the
    // next cycle renews every lease.
    bool restart_pending = false;
};

class UpkeepCycle {
public:
    // `upnp`: the mapper's sticky method is UPnP IGD. `restart_seen`: a gateway restart was noticed
    // since the last cycle, or the last cycle left one pending.
    UpkeepCycle(std::vector<TrackedLease> leases, Instant now, bool upnp, bool local_test, bool restart_seen);

    // The next action; Done once the cycle is over (and from then on).
    UpkeepAction next();

    // How the last action ended. `restart_seen`: an epoch check of that call found a gateway
    // restart. A Renew, RequestAfresh or Restore granted a lease; any action may fail; a Verify
    // whose gateway answered says whether the mapping is there, enabled and ours.
    void granted(Lease lease, bool restart_seen);
    void failed(bool no_answer, bool restart_seen);
    void verified(bool present);

    // After Done: the leases without those given up, and what the cycle found.
    std::vector<TrackedLease> take_leases() { return std::move(leases_); }
    const UpkeepOutcome& outcome() const { return outcome_; }

private:
    enum class Phase { Due, Restart, Check, Finished };
    enum class Kind { Renew, Afresh, Verify, Restore };
    struct Pending {
        Kind kind = Kind::Renew;
        std::size_t index = 0;
        bool absent = false;  // a Restore after the gateway reported the mapping gone
    };

    UpkeepAction hand_out(Pending pending);
    void note_restart();
    void renewal_failed(std::size_t index);
    void replace(std::size_t index, Lease lease, bool take_reason);
    void drop(std::size_t index);
    void finish();

    std::vector<TrackedLease> leases_;
    Instant now_;
    bool upnp_;
    bool local_test_;
    bool restart_;
    std::vector<bool> handled_;
    bool no_answer_ = false;
    bool check_over_ = false;
    Phase phase_ = Phase::Due;
    std::size_t cursor_ = 0;
    std::optional<Pending> pending_;  // handed out, waiting for its result
    std::optional<Pending> queued_;   // decided by a result, handed out next
    std::vector<std::size_t> dropped_;
    UpkeepOutcome outcome_;
};

// What the release at stop does with a lease's record entry, by how its release ended: removed
// (released, or found absent), stop releasing (no answer), forgotten (the entry goes, not counted)
// or kept (the router may still hold it: the next start tries again).
enum class ReleaseVerdict { Removed, Stop, Forgotten, Kept };
ReleaseVerdict release_verdict(const Result<void, PortMapError>& released, bool permanent);

}  // namespace vemo::portmap
