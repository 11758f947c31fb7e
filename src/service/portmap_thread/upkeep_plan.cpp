/*
 * Decides one upkeep cycle as a pull-driven state machine. next() walks the due, restart and check
 * phases over the tracked leases and hands out one action at a time; the caller's granted, failed
 * or verified call records that action's result before next() is called again. A result may queue
 * a follow-up, a restore or an afresh request, which next() hands out before the passes resume.
 * finish() then removes given-up relay leases and decides whether the mapping is lost. The free
 * functions fix lease lifetimes, renewal instants, address fitness and the verdict on a release at
 * stop.
 */
#include "service/portmap_thread/upkeep_plan.hpp"

#include <algorithm>
#include <cassert>
#include <functional>

#include "portmap/address_class.hpp"

namespace vemo::portmap {

using namespace std::chrono_literals;

Duration fresh_lease_lifetime(bool upnp) { return upnp ? Duration(3600s) : Duration(7200s); }

Instant renewal_due(const TrackedLease& t, bool upnp) {
    if (t.retry_at) return *t.retry_at;
    // Example: a lease granted at t with a 7200 s lifetime is due at t+3600 s; for PCP or NAT-PMP
    // with a last refresh at t+100 s, the minute cap moves it to t+160 s.
    const Instant due = t.lease.lifetime ? t.lease.granted_at + std::chrono::seconds(*t.lease.lifetime) / 2
                                         : t.lease.granted_at + Duration(permanent_renewal);
    // A failed renewal waits for its retry (above): its refresh is already a minute old then, and
    // the cap would send the request again every cycle.
    return upnp ? due : std::min(due, t.refreshed_at + Duration(refresh_interval));
}

std::optional<MappingReason> unfit_public_address(Ipv4Octets address) {
    switch (classify_external_address(address)) {
        case AddressClass::Shared: return MappingReason::CarrierGradeNat;
        case AddressClass::Private: return MappingReason::DoubleNat;
        case AddressClass::Unusable: return MappingReason::UnusableAddress;
        case AddressClass::Public: break;
    }
    return std::nullopt;
}

// One flag per lease, so a lease renewed in the due pass is skipped by the restart pass and by the
// check.
UpkeepCycle::UpkeepCycle(std::vector<TrackedLease> leases, Instant now, bool upnp, bool local_test, bool restart_seen)
    : leases_(std::move(leases)),
      now_(now),
      upnp_(upnp),
      local_test_(local_test),
      restart_(restart_seen),
      handled_(leases_.size(), false) {}

UpkeepAction UpkeepCycle::hand_out(Pending pending) {
    // Remembering the action as pending ties the next result call to this index and kind.
    pending_ = pending;
    const Lease& lease = leases_[pending.index].lease;
    switch (pending.kind) {
        case Kind::Renew: return upkeep::Renew{pending.index, lease};
        case Kind::Afresh:
            // The same internal port, the old public port suggested.
            return upkeep::RequestAfresh{pending.index, MapRequest{fresh_lease_lifetime(upnp_), lease.internal.port,
                                                                   lease.external.port, lease.protocol}};
        case Kind::Verify: return upkeep::Verify{pending.index, lease};
        case Kind::Restore: return upkeep::Restore{pending.index, lease};
    }
    return upkeep::Done{};
}

UpkeepAction UpkeepCycle::next() {
    // next() must not be called while an action still awaits its result.
    assert(!pending_);
    // A follow-up decided by the last result goes out before the passes resume.
    if (queued_) {
        const Pending queued = *queued_;
        queued_.reset();
        return hand_out(queued);
    }
    for (;;) {
        // A listener lease given up ends the cycle at once, whatever phase it was in.
        if (outcome_.lost && phase_ != Phase::Finished) finish();
        switch (phase_) {
            case Phase::Due:
            case Phase::Restart:
                while (cursor_ < leases_.size() && !outcome_.lost) {
                    const std::size_t i = cursor_++;
                    // In the restart pass every lease not yet handled is renewed, whether due or
                    // not.
                    if (handled_[i] || (phase_ == Phase::Due && renewal_due(leases_[i], upnp_) > now_)) continue;
                    handled_[i] = true;
                    // A silent gateway is not asked again in this cycle: the renewal fails at once.
                    if (!no_answer_) return hand_out({Kind::Renew, i});
                    // With the gateway silent, the lease counts a failed renewal without a
                    // request, which either schedules its retry or gives it up.
                    renewal_failed(i);
                }
                if (outcome_.lost) continue;
                // The restart pass runs at most once, and only after the due pass; both passes
                // lead on to the check.
                phase_ = phase_ == Phase::Due && restart_ ? Phase::Restart : Phase::Check;
                cursor_ = 0;
                // The check runs only for UPnP IGD, and only if the gateway has answered so far.
                check_over_ = !upnp_ || no_answer_;
                continue;
            case Phase::Check:
                while (!check_over_ && cursor_ < leases_.size()) {
                    const std::size_t i = cursor_++;
                    // A lease handled earlier in this cycle, or refreshed less than a minute ago,
                    // is not verified.
                    if (handled_[i] || leases_[i].refreshed_at + Duration(refresh_interval) > now_) continue;
                    return hand_out({Kind::Verify, i});
                }
                finish();
                continue;
            case Phase::Finished: return upkeep::Done{};
        }
    }
}

void UpkeepCycle::granted(Lease lease, bool restart_seen) {
    assert(pending_ && pending_->kind != Kind::Verify);
    const Pending done = *pending_;
    pending_.reset();
    if (restart_seen) note_restart();
    // A restore counts as a change only when the gateway had reported the mapping gone; one that
    // merely could not be confirmed replaces the lease silently.
    if (done.kind == Kind::Restore) {
        replace(done.index, std::move(lease), done.absent);
        if (done.absent) ++outcome_.restored;
        return;
    }
    // A renewal or an afresh grant records a changed public address or port as the cycle's change.
    replace(done.index, std::move(lease), true);
}

void UpkeepCycle::failed(bool no_answer, bool restart_seen) {
    assert(pending_);
    const Pending done = *pending_;
    pending_.reset();
    if (restart_seen) note_restart();
    TrackedLease& tracked = leases_[done.index];
    switch (done.kind) {
        case Kind::Renew:
            // The first unanswered renewal silences the gateway for the rest of the cycle.
            if (no_answer) no_answer_ = true;
            renewal_failed(done.index);
            return;
        // A failed afresh request gives the lease up.
        case Kind::Afresh: drop(done.index); return;
        case Kind::Verify:
            if (no_answer) {
                // Counting the lease as refreshed keeps it from being checked again for a minute.
                tracked.refreshed_at = now_;
                check_over_ = true;
                return;
            }
            // The check could not tell: add it again, but a failure then keeps it tracked.
            queued_ = Pending{Kind::Restore, done.index, false};
            return;
        case Kind::Restore:
            // The failed restore counts as a refresh either way, so the next check waits a minute.
            tracked.refreshed_at = now_;
            if (no_answer) {
                check_over_ = true;
                return;
            }
            // Only a mapping the gateway reported gone is given up; one whose check could not tell
            // stays tracked.
            if (done.absent) drop(done.index);
            return;
    }
}

void UpkeepCycle::verified(bool present) {
    assert(pending_ && pending_->kind == Kind::Verify);
    const Pending done = *pending_;
    pending_.reset();
    if (present) {
        leases_[done.index].refreshed_at = now_;
        return;
    }
    // The mapping reported gone is restored next, and given up if that restore fails.
    queued_ = Pending{Kind::Restore, done.index, true};
}

void UpkeepCycle::note_restart() {
    switch (phase_) {
        case Phase::Due: restart_ = true; return;
        // The pass that renews every lease is under way: what it renews is the answer.
        case Phase::Restart: return;
        // Past the restart pass: the leases renewed before this cycle's check may be gone.
        case Phase::Check:
        case Phase::Finished: outcome_.restart_pending = true; return;
    }
}

void UpkeepCycle::renewal_failed(std::size_t index) {
    TrackedLease& tracked = leases_[index];
    ++tracked.failures;
    const Lease& lease = tracked.lease;
    const std::optional<Instant> end =
        lease.lifetime ? std::optional(lease.granted_at + std::chrono::seconds(*lease.lifetime)) : std::nullopt;
    // A timed lease gives up once its lifetime has ended; a permanent one after more than 4
    // failures, that is, at the fifth.
    const bool give_up = end ? *end <= now_ : tracked.failures > permanent_failures_kept;
    if (!give_up) {
        const Instant retry = now_ + Duration(retry_interval);
        // Example: a lease that ends in 10 s retries at its end rather than 30 s later, so a
        // failure then gives it up.
        tracked.retry_at = end ? std::min(retry, *end) : retry;
        return;
    }
    // A silent gateway would not answer an afresh request either, so the lease is given up.
    if (no_answer_) return drop(index);
    queued_ = Pending{Kind::Afresh, index, false};
}

void UpkeepCycle::replace(std::size_t index, Lease lease, bool take_reason) {
    const Lease& old = leases_[index].lease;
    // Only the first change found in a cycle is kept.
    if (take_reason && !outcome_.change) {
        if (lease.external.ip != old.external.ip)
            outcome_.change = "address";
        else if (lease.external.port != old.external.port)
            outcome_.change = "port";
    }
    // The new entry starts refreshed now, with failures and retry cleared.
    leases_[index] = TrackedLease{std::move(lease), now_, std::nullopt, 0};
}

void UpkeepCycle::drop(std::size_t index) {
    // Indices 0 and 1 are the listeners: giving one up loses the mapping as Expired, and the index
    // is not queued for removal.
    if (index < 2) {
        outcome_.lost = MappingReason::Expired;
        return;
    }
    dropped_.push_back(index);
    if (!outcome_.change) outcome_.change = "ports";
}

void UpkeepCycle::finish() {
    phase_ = Phase::Finished;
    // A listener lease lost during the cycle ends it as it stands: every lease is still tracked
    // (and released by the loss), nothing is reported restored.
    if (outcome_.lost) {
        outcome_.restored = 0;
        return;
    }
    // Erasing from the highest index down keeps the remaining indices valid; dropping 3 and 5
    // erases 5, then 3.
    std::sort(dropped_.begin(), dropped_.end(), std::greater<>());
    for (std::size_t index : dropped_) {
        outcome_.dropped.push_back(std::move(leases_[index].lease));
        leases_.erase(leases_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    // With only the two listeners left after drops, no relay port remains.
    if (!dropped_.empty() && leases_.size() <= 2) outcome_.lost = MappingReason::TooFewPorts;
    // A changed address or port is checked against the public-address rules again, except in a
    // local test.
    if (!outcome_.lost && outcome_.change && !local_test_)
        outcome_.lost = unfit_public_address(leases_[0].lease.external.ip.v4_octets());
}

ReleaseVerdict release_verdict(const Result<void, PortMapError>& released, bool permanent) {
    if (released) return ReleaseVerdict::Removed;
    const PortMapErrorKind kind = released.error().kind;
    // Without an answer, further releases would also wait in vain.
    if (kind == PortMapErrorKind::NoAnswer) return ReleaseVerdict::Stop;
    // A timed mapping ends by itself unless the local failure may have kept the request from
    // going out; a permanent one stays unless the router says it is not ours.
    const bool forget = permanent ? kind == PortMapErrorKind::NotThisRelays : kind != PortMapErrorKind::LocalIo;
    return forget ? ReleaseVerdict::Forgotten : ReleaseVerdict::Kept;
}

}  // namespace vemo::portmap
