// The port-mapping thread's upkeep rules without a router or a clock: when a lease is due, what a
// failed renewal leads to (retry, ask afresh, give up), a silent gateway, a gateway restart, the
// UPnP IGD check and restore, and what a cycle reports at its end (dropped ports, a change, a
// loss), each as a table over scripted answers to the plan's actions.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "service/portmap_thread/upkeep_plan.hpp"

namespace vemo::portmap {
namespace {

using namespace std::chrono_literals;

// Fixed base instant; every time in the tables below is an offset from it.
const Instant t0 = Instant{} + 100000s;
constexpr Ipv4Octets gateway{192, 168, 1, 1};
constexpr Ipv4Octets here{192, 168, 1, 20};
constexpr Ipv4Octets public_address{81, 2, 69, 160};
constexpr std::uint16_t listen_port = 3478;

// Gives the lease the detail variant that matches its method. A permanent lease (lifetime nullopt)
// still records 3600 s as its requested lifetime. The internal and external addresses share the
// same port.
Lease lease_of(PortMapMethod method, PortMapProtocol protocol, std::uint16_t port,
               std::optional<std::uint32_t> lifetime, Instant granted = t0) {
    Lease lease;
    lease.method = method;
    if (method == PortMapMethod::Pcp) lease.detail = PcpLease{};
    if (method == PortMapMethod::NatPmp) lease.detail = NatPmpLease{};
    if (method == PortMapMethod::Upnp) lease.detail = UpnpLease{};
    lease.protocol = protocol;
    lease.requested_lifetime = std::chrono::seconds(lifetime.value_or(3600));
    lease.granted_at = granted;
    lease.lifetime = lifetime;
    lease.gateway = gateway;
    lease.internal = SocketAddress::v4(here, port);
    lease.external = SocketAddress::v4(public_address, port);
    return lease;
}

// The two listeners, then `relays` relay ports from 50000, all granted at t0 for `lifetime`.
std::vector<TrackedLease> mapping(PortMapMethod method, std::optional<std::uint32_t> lifetime, int relays = 2) {
    // Fields in order: lease, refreshed_at, retry_at, failures. Index 0 is the UDP listener, 1 the
    // TCP listener, and relays start at index 2.
    std::vector<TrackedLease> leases{
        {lease_of(method, PortMapProtocol::Udp, listen_port, lifetime), t0, std::nullopt, 0},
        {lease_of(method, PortMapProtocol::Tcp, listen_port, lifetime), t0, std::nullopt, 0},
    };
    for (int i = 0; i < relays; ++i) {
        auto port = static_cast<std::uint16_t>(50000 + i);
        leases.push_back({lease_of(method, PortMapProtocol::Udp, port, lifetime), t0, std::nullopt, 0});
    }
    return leases;
}

// A scripted answer to one action.
struct Reply {
    // Grant, NoAnswer and Refused answer renewals, fresh requests and restores; Present and Absent
    // answer a UPnP IGD check.
    enum Kind { Grant, NoAnswer, Refused, Present, Absent } kind = Grant;
    std::uint16_t port_shift = 0;           // a grant on another public port
    std::optional<Ipv4Octets> new_address;  // a grant on another public address
    bool restart = false;                   // the call's epoch check saw a gateway restart
};
const Reply grant{};
const Reply silent{Reply::NoAnswer};
const Reply refused{Reply::Refused};
const Reply present{Reply::Present};
const Reply absent{Reply::Absent};
Reply restarted() { return {Reply::Grant, 0, std::nullopt, true}; }
Reply moved(std::uint16_t shift) { return {Reply::Grant, shift, std::nullopt, false}; }
Reply readdressed(Ipv4Octets address) { return {Reply::Grant, 0, address, false}; }

struct Run {
    std::vector<std::string> actions;  // "renew 0", "afresh 2 suggests 50000 for 7200 s", "verify 1", "restore 3"
    std::vector<TrackedLease> leases;
    UpkeepOutcome outcome;
};

// Runs one cycle over the leases at `now`, answering the actions with the replies in order.
Run run_cycle(std::vector<TrackedLease> leases, Instant now, std::deque<Reply> replies, bool upnp = false,
              bool restart_seen = false, bool local_test = false) {
    // A copy taken before the cycle, so fresh requests can be checked against the lease's original
    // port and protocol.
    const std::vector<TrackedLease> before = leases;
    UpkeepCycle cycle(std::move(leases), now, upnp, local_test, restart_seen);
    Run run;
    // Turns the next scripted reply into one of the cycle's callbacks. Present or Absent goes to
    // verified, NoAnswer or Refused goes to failed with the silence and restart flags, and
    // anything else goes to granted.
    auto answer = [&](const Lease& base, const std::optional<Duration>& lifetime) {
        if (replies.empty()) {
            ADD_FAILURE() << "no reply left for " << run.actions.back();
            // Running out of replies is recorded as a failure and then answered as silence, which
            // ends further requests.
            return cycle.failed(true, false);
        }
        const Reply reply = replies.front();
        replies.pop_front();
        if (reply.kind == Reply::Present || reply.kind == Reply::Absent)
            return cycle.verified(reply.kind == Reply::Present);
        if (reply.kind != Reply::Grant) return cycle.failed(reply.kind == Reply::NoAnswer, reply.restart);
        // A grant echoes the asked lease stamped with now, takes the requested lifetime when one
        // was given, and applies any port shift or new address.
        Lease granted = base;
        granted.granted_at = now;
        if (lifetime)
            granted.lifetime =
                static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(*lifetime).count());
        granted.external.port = static_cast<std::uint16_t>(granted.external.port + reply.port_shift);
        if (reply.new_address) granted.external.ip = IpAddress::v4(*reply.new_address);
        cycle.granted(granted, reply.restart);
    };
    // The 100-step cap ends the loop even if the plan never reaches Done.
    for (int steps = 0; steps < 100; ++steps) {
        const UpkeepAction action = cycle.next();
        if (std::holds_alternative<upkeep::Done>(action)) break;
        if (const auto* a = std::get_if<upkeep::Renew>(&action)) {
            run.actions.push_back("renew " + std::to_string(a->index));
            answer(a->lease, std::nullopt);
        } else if (const auto* a = std::get_if<upkeep::RequestAfresh>(&action)) {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(a->request.lifetime).count();
            run.actions.push_back("afresh " + std::to_string(a->index) + " suggests " +
                                  std::to_string(a->request.external_port) + " for " + std::to_string(seconds) + " s");
            // A fresh request must keep the lease's internal port and protocol; only the public
            // port is a suggestion.
            EXPECT_EQ(a->request.internal_port, before[a->index].lease.internal.port);
            EXPECT_EQ(a->request.protocol, before[a->index].lease.protocol);
            answer(before[a->index].lease, a->request.lifetime);
        } else if (const auto* a = std::get_if<upkeep::Verify>(&action)) {
            run.actions.push_back("verify " + std::to_string(a->index));
            answer(a->lease, std::nullopt);
        } else if (const auto* a = std::get_if<upkeep::Restore>(&action)) {
            run.actions.push_back("restore " + std::to_string(a->index));
            answer(a->lease, std::nullopt);
        }
    }
    // Once Done, the plan must stay done, and every scripted reply must have been used.
    EXPECT_TRUE(std::holds_alternative<upkeep::Done>(cycle.next()));
    EXPECT_TRUE(replies.empty()) << replies.size() << " replies left";
    run.outcome = cycle.outcome();
    run.leases = cycle.take_leases();
    return run;
}

using Actions = std::vector<std::string>;

TEST(UpkeepPlan, RenewalDueTimes) {
    struct Case {
        const char* name;
        PortMapMethod method;
        std::optional<std::uint32_t> lifetime;
        Duration refreshed;             // after t0
        std::optional<Duration> retry;  // after t0
        Duration due;                   // after t0
    };
    // PCP and NAT-PMP are due at the earlier of 60 s after the last refresh and half the lifetime
    // after the grant. With 7200 s and a refresh at 30 s that is 90 s; with a 60 s lifetime it is
    // 30 s. UPnP IGD uses half its lifetime, and 1800 s when permanent. A pending retry time
    // replaces the rule.
    const Case cases[] = {
        {"PCP 7200 s: a minute after its grant, not halfway", PortMapMethod::Pcp, 7200, 0s, {}, 60s},
        {"NAT-PMP: a minute after its last refresh", PortMapMethod::NatPmp, 7200, 30s, {}, 90s},
        {"PCP 60 s: halfway comes first", PortMapMethod::Pcp, 60, 0s, {}, 30s},
        {"UPnP IGD 3600 s: halfway, no minute cap", PortMapMethod::Upnp, 3600, 0s, {}, 1800s},
        {"UPnP IGD permanent: every 1800 s", PortMapMethod::Upnp, std::nullopt, 0s, {}, 1800s},
        {"after a failure: its retry, even past the minute", PortMapMethod::Pcp, 7200, 0s, 90s, 90s},
        {"UPnP IGD after a failure: its retry", PortMapMethod::Upnp, std::nullopt, 0s, 30s, 30s},
    };
    for (const auto& c : cases) {
        TrackedLease t{lease_of(c.method, PortMapProtocol::Udp, 50000, c.lifetime), t0 + c.refreshed, std::nullopt, 0};
        if (c.retry) t.retry_at = t0 + *c.retry;
        // The second argument says whether the leases are UPnP IGD ones, which drops the
        // one-minute cap.
        EXPECT_EQ(renewal_due(t, c.method == PortMapMethod::Upnp), t0 + c.due) << c.name;
    }
}

TEST(UpkeepPlan, DueLeasesAreRenewedInListOrderAndOthersLeftAlone) {
    struct Case {
        const char* name;
        PortMapMethod method;
        std::optional<std::uint32_t> lifetime;
        Duration at;
        std::deque<Reply> replies;
        Actions actions;
    };
    // Nothing is due at 59 s, so no request is made. At 1799 s the UPnP IGD leases are not yet
    // due, but their minute check is, so each is verified instead.
    const Case cases[] = {
        {"PCP at 59 s", PortMapMethod::Pcp, 7200, 59s, {}, {}},
        {"PCP at 60 s",
         PortMapMethod::Pcp,
         7200,
         60s,
         {grant, grant, grant, grant},
         {"renew 0", "renew 1", "renew 2", "renew 3"}},
        {"UPnP IGD at 1799 s: checked, not renewed",
         PortMapMethod::Upnp,
         3600,
         1799s,
         {present, present, present, present},
         {"verify 0", "verify 1", "verify 2", "verify 3"}},
        {"UPnP IGD at 1800 s: renewed, so not checked",
         PortMapMethod::Upnp,
         3600,
         1800s,
         {grant, grant, grant, grant},
         {"renew 0", "renew 1", "renew 2", "renew 3"}},
        {"permanent UPnP IGD at 1800 s",
         PortMapMethod::Upnp,
         std::nullopt,
         1800s,
         {grant, grant, grant, grant},
         {"renew 0", "renew 1", "renew 2", "renew 3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool upnp = c.method == PortMapMethod::Upnp;
        auto run = run_cycle(mapping(c.method, c.lifetime), t0 + c.at, c.replies, upnp);
        EXPECT_EQ(run.actions, c.actions);
        EXPECT_EQ(run.outcome.change, std::nullopt);
        EXPECT_EQ(run.outcome.lost, std::nullopt);
        ASSERT_EQ(run.leases.size(), 4u);
        // Every lease that was asked, whether verified or renewed, has its refresh time moved to
        // now.
        for (const auto& t : run.leases) EXPECT_EQ(t.refreshed_at, c.actions.empty() ? t0 : t0 + c.at);
    }
}

// What one lease's failed renewal leads to: a retry 30 s later (never past its end), or, once it
// has run out (a permanent one: at its fifth failure), a fresh request with its old public port.
TEST(UpkeepPlan, FailedRenewalRetriesThenAsksAfreshThenGivesUp) {
    struct Case {
        const char* name;
        PortMapMethod method;
        std::optional<std::uint32_t> lifetime;
        std::uint32_t failures_before;
        Duration at;
        std::deque<Reply> replies;
        Actions actions;
        std::optional<Duration> retry;  // after t0, of relay lease 2
        std::uint32_t failures;         // of relay lease 2 afterwards, when it is kept
        bool dropped;
    };
    // A refusal sets retry 30 s later and counts a failure: at 60 s the retry falls at 90 s. Near
    // the end the retry is capped at the end, so 7190 s gives 7200 s. At the end the lease is
    // asked for afresh on its old public port. A grant resets failures to 0; a refused fresh
    // request drops the relay. Permanent leases are retried until their fifth failure.
    const Case cases[] = {
        {"refused early: retry 30 s on",
         PortMapMethod::Pcp,
         7200,
         0,
         60s,
         {grant, grant, refused},
         {"renew 0", "renew 1", "renew 2"},
         90s,
         1,
         false},
        {"refused 10 s before its end: retry at the end",
         PortMapMethod::Pcp,
         7200,
         3,
         7190s,
         {grant, grant, refused},
         {"renew 0", "renew 1", "renew 2"},
         7200s,
         4,
         false},
        {"refused at its end: asked afresh, granted",
         PortMapMethod::Pcp,
         7200,
         5,
         7200s,
         {grant, grant, refused, grant},
         {"renew 0", "renew 1", "renew 2", "afresh 2 suggests 50000 for 7200 s"},
         std::nullopt,
         0,
         false},
        {"over UPnP IGD the fresh request asks for an hour",
         PortMapMethod::Upnp,
         3600,
         5,
         3600s,
         {grant, grant, refused, grant},
         {"renew 0", "renew 1", "renew 2", "afresh 2 suggests 50000 for 3600 s"},
         std::nullopt,
         0,
         false},
        {"refused at its end and refused afresh: given up",
         PortMapMethod::Pcp,
         7200,
         5,
         7200s,
         {grant, grant, refused, refused},
         {"renew 0", "renew 1", "renew 2", "afresh 2 suggests 50000 for 7200 s"},
         std::nullopt,
         0,
         true},
        {"permanent, fourth failure: still retried",
         PortMapMethod::Upnp,
         std::nullopt,
         3,
         1800s,
         {grant, grant, refused},
         {"renew 0", "renew 1", "renew 2"},
         1830s,
         4,
         false},
        {"permanent, fifth failure: asked afresh",
         PortMapMethod::Upnp,
         std::nullopt,
         4,
         1800s,
         {grant, grant, refused, refused},
         {"renew 0", "renew 1", "renew 2", "afresh 2 suggests 50000 for 3600 s"},
         std::nullopt,
         0,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto leases = mapping(c.method, c.lifetime, 2);
        // Sets the relay's failure count before this cycle, which decides whether it is retried or
        // asked for afresh.
        leases[2].failures = c.failures_before;
        leases[3].refreshed_at = t0 + c.at;  // not due: only leases 0 to 2 are asked
        leases[3].lease.granted_at = t0 + c.at;
        const bool upnp = c.method == PortMapMethod::Upnp;
        auto run = run_cycle(leases, t0 + c.at, c.replies, upnp);
        EXPECT_EQ(run.actions, c.actions);
        EXPECT_EQ(run.outcome.lost, std::nullopt);
        if (c.dropped) {
            ASSERT_EQ(run.outcome.dropped.size(), 1u);
            // The relay on port 50000 is reported as dropped, and the relay behind it moves up to
            // index 2.
            EXPECT_EQ(run.outcome.dropped[0].internal.port, 50000);
            EXPECT_EQ(run.outcome.change, "ports");
            ASSERT_EQ(run.leases.size(), 3u);
            EXPECT_EQ(run.leases[2].lease.internal.port, 50001);
            continue;
        }
        EXPECT_TRUE(run.outcome.dropped.empty());
        ASSERT_EQ(run.leases.size(), 4u);
        const TrackedLease& t = run.leases[2];
        EXPECT_EQ(t.failures, c.failures);
        EXPECT_EQ(t.retry_at, c.retry ? std::optional(t0 + *c.retry) : std::nullopt);
        if (!c.retry) {
            EXPECT_EQ(t.refreshed_at, t0 + c.at);
        }
    }
}

// One "no answer" silences the gateway for the rest of the cycle: later renewals fail without a
// request, and leases that have run out are given up without being asked for afresh.
TEST(UpkeepPlan, SilentGatewayIsAskedOncePerCycle) {
    // The first renewal goes unanswered, so no other lease is asked. Every lease, asked or not,
    // gets one failure and a retry at 90 s.
    auto run = run_cycle(mapping(PortMapMethod::Pcp, 7200), t0 + 60s, {silent});
    EXPECT_EQ(run.actions, (Actions{"renew 0"}));
    for (const auto& t : run.leases) {
        EXPECT_EQ(t.failures, 1u);
        EXPECT_EQ(t.retry_at, t0 + 90s);
    }
    EXPECT_EQ(run.outcome.lost, std::nullopt);

    // Run out in silence: a relay lease is dropped, a listener loses the mapping.
    auto relays_out = mapping(PortMapMethod::Pcp, 7200, 3);
    // The listeners' retry lies past 7200 s, so only the relays are due.
    for (std::size_t i = 0; i < 2; ++i) relays_out[i].retry_at = t0 + 7300s;   // the listeners wait
    relays_out[4].lease.granted_at = relays_out[4].refreshed_at = t0 + 7200s;  // the last relay was just renewed
    // Relays 2 and 3 run out together. Relay 2's renewal is silent, so neither is asked for afresh
    // and both are dropped, leaving relay 4 at index 2.
    auto dropped = run_cycle(relays_out, t0 + 7200s, {silent});
    EXPECT_EQ(dropped.actions, (Actions{"renew 2"}));
    EXPECT_EQ(dropped.outcome.dropped.size(), 2u);
    EXPECT_EQ(dropped.outcome.change, "ports");
    EXPECT_EQ(dropped.outcome.lost, std::nullopt);
    ASSERT_EQ(dropped.leases.size(), 3u);
    EXPECT_EQ(dropped.leases[2].lease.internal.port, 50002);

    // A listener that runs out in silence loses the mapping (Expired), and no lease is dropped.
    auto listener_out = run_cycle(mapping(PortMapMethod::Pcp, 7200), t0 + 7200s, {silent});
    EXPECT_EQ(listener_out.actions, (Actions{"renew 0"}));
    EXPECT_EQ(listener_out.outcome.lost, MappingReason::Expired);
    EXPECT_TRUE(listener_out.outcome.dropped.empty());
    EXPECT_EQ(listener_out.leases.size(), 4u);  // all still tracked, for the release that follows

    // A silent UPnP IGD gateway is not checked either.
    auto upnp = mapping(PortMapMethod::Upnp, 3600);
    // Only lease 0 is due for renewal at 1800 s; the others would be due at 1900 s. Their minute
    // check is due, but the silent renewal stops it.
    for (std::size_t i = 1; i < upnp.size(); ++i) upnp[i].lease.granted_at = t0 + 100s;
    auto unchecked = run_cycle(upnp, t0 + 1800s, {silent}, true);
    EXPECT_EQ(unchecked.actions, (Actions{"renew 0"}));
}

// A restart seen before the cycle or by its due renewals makes the cycle renew every lease; one
// seen by the UPnP IGD check (a PCP or NAT-PMP lease among UPnP IGD ones, restored) comes too late
// for that pass and is kept for the next cycle's.
TEST(UpkeepPlan, GatewayRestartRenewsEveryLeaseInTheSameCycle) {
    struct Case {
        const char* name;
        bool upnp;  // UPnP IGD leases with one PCP relay lease, checked at 60 s; else NAT-PMP leases
        bool restart_before;
        std::deque<Reply> replies;
        Actions actions;
        bool carried;  // the restart is kept for the next cycle
    };
    auto only_first_due = [] {
        // The other leases, refreshed at 30 s, are not due until 90 s, so at 60 s only lease 0 is
        // renewed.
        auto leases = mapping(PortMapMethod::NatPmp, 7200);
        for (std::size_t i = 1; i < leases.size(); ++i) leases[i].refreshed_at = t0 + 30s;
        return leases;
    };
    auto mixed = [] {
        auto leases = mapping(PortMapMethod::Upnp, 3600);
        // One PCP relay among UPnP IGD leases: its check fails another way, and its restore is the
        // grant that reports the restart.
        leases[2].lease = lease_of(PortMapMethod::Pcp, PortMapProtocol::Udp, 50000, 7200);
        return leases;
    };
    // A restart seen by a renewal, or before the cycle, makes the cycle renew every lease once, in
    // list order. A second restart seen during that pass starts no new pass. A restart seen by a
    // restore is only carried in restart_pending.
    const Case cases[] = {
        {"no restart", false, false, {grant}, {"renew 0"}, false},
        {"seen by the due renewal",
         false,
         false,
         {restarted(), grant, grant, grant},
         {"renew 0", "renew 1", "renew 2", "renew 3"},
         false},
        {"seen before the cycle",
         false,
         true,
         {grant, grant, grant, grant},
         {"renew 0", "renew 1", "renew 2", "renew 3"},
         false},
        {"seen again by the restart pass: that pass is the answer",
         false,
         false,
         {restarted(), restarted(), grant, grant},
         {"renew 0", "renew 1", "renew 2", "renew 3"},
         false},
        {"seen by the check's restore of a PCP lease",
         true,
         false,
         {present, present, refused, restarted(), present},
         {"verify 0", "verify 1", "verify 2", "restore 2", "verify 3"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_cycle(c.upnp ? mixed() : only_first_due(), t0 + 60s, c.replies, c.upnp, c.restart_before);
        EXPECT_EQ(run.actions, c.actions);
        EXPECT_EQ(run.outcome.restart_pending, c.carried);
        if (!c.carried) continue;
        // The next cycle, with nothing due, renews every lease.
        auto next = run_cycle(run.leases, t0 + 61s, {grant, grant, grant, grant}, c.upnp, run.outcome.restart_pending);
        EXPECT_EQ(next.actions, (Actions{"renew 0", "renew 1", "renew 2", "renew 3"}));
        EXPECT_FALSE(next.outcome.restart_pending);
    }
}

// UPnP IGD leases not renewed in the cycle are checked once a minute; one the gateway forgot is
// added again ("restored"), and given up when that fails.
TEST(UpkeepPlan, UpnpCheckVerifiesAndRestores) {
    struct Case {
        const char* name;
        std::deque<Reply> replies;
        Actions actions;
        std::uint64_t restored;
        std::optional<std::string> change;
        std::optional<MappingReason> lost;
        std::size_t kept;  // leases tracked afterwards
    };
    // restored counts only a lease the check found absent and a restore granted again. A different
    // public port reports "port", and a relay that cannot be restored is dropped and reports
    // "ports". A check that fails another way is followed by a restore, but that is not counted as
    // restored. Silence ends the checks. A listener that cannot be restored is lost (Expired) but
    // stays tracked.
    const Case cases[] = {
        {"all present",
         {present, present, present, present},
         {"verify 0", "verify 1", "verify 2", "verify 3"},
         0,
         std::nullopt,
         std::nullopt,
         4},
        {"a relay forgotten, added again on its port",
         {present, present, absent, grant, present},
         {"verify 0", "verify 1", "verify 2", "restore 2", "verify 3"},
         1,
         std::nullopt,
         std::nullopt,
         4},
        {"a relay forgotten, added again on another port",
         {present, present, absent, moved(7), present},
         {"verify 0", "verify 1", "verify 2", "restore 2", "verify 3"},
         1,
         "port",
         std::nullopt,
         4},
        {"a relay forgotten that cannot be added again",
         {present, present, absent, refused, present},
         {"verify 0", "verify 1", "verify 2", "restore 2", "verify 3"},
         0,
         "ports",
         std::nullopt,
         3},
        {"a check that fails another way: added again, kept when that fails",
         {present, present, refused, refused, present},
         {"verify 0", "verify 1", "verify 2", "restore 2", "verify 3"},
         0,
         std::nullopt,
         std::nullopt,
         4},
        {"a check that fails another way, then works: not counted as restored",
         {present, present, refused, moved(7), present},
         {"verify 0", "verify 1", "verify 2", "restore 2", "verify 3"},
         0,
         std::nullopt,
         std::nullopt,
         4},
        {"a silent check ends the checks",
         {present, silent},
         {"verify 0", "verify 1"},
         0,
         std::nullopt,
         std::nullopt,
         4},
        {"a silent restore ends the checks",
         {absent, silent},
         {"verify 0", "restore 0"},
         0,
         std::nullopt,
         std::nullopt,
         4},
        {"the UDP listener forgotten for good",
         {absent, refused},
         {"verify 0", "restore 0"},
         0,
         std::nullopt,
         MappingReason::Expired,
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_cycle(mapping(PortMapMethod::Upnp, 3600), t0 + 60s, c.replies, true);
        EXPECT_EQ(run.actions, c.actions);
        EXPECT_EQ(run.outcome.restored, c.restored);
        EXPECT_EQ(run.outcome.change, c.change);
        EXPECT_EQ(run.outcome.lost, c.lost);
        EXPECT_EQ(run.leases.size(), c.kept);
    }

    // Checked a minute after the last refresh, and not again until a minute after this one.
    auto leases = mapping(PortMapMethod::Upnp, 3600);
    // Lease 1 was refreshed at 1 s, so its check comes at 61 s. The leases checked at 60 s are not
    // due again until 120 s.
    leases[1].refreshed_at = t0 + 1s;
    auto first = run_cycle(leases, t0 + 60s, {present, present, present}, true);
    EXPECT_EQ(first.actions, (Actions{"verify 0", "verify 2", "verify 3"}));
    EXPECT_EQ(first.leases[0].refreshed_at, t0 + 60s);
    auto second = run_cycle(first.leases, t0 + 61s, {present}, true);
    EXPECT_EQ(second.actions, (Actions{"verify 1"}));
}

// What the cycle reports at its end.
TEST(UpkeepPlan, CycleEndsWithTheFirstChangeOrALoss) {
    struct Case {
        const char* name;
        int relays;
        std::deque<Reply> replies;  // to the renewals of every lease at 60 s, then fresh requests
        bool local_test;
        std::optional<std::string> change;
        std::optional<MappingReason> lost;
        std::size_t dropped;
    };
    // The first change found names the cycle's change: a moved port gives "port", and a
    // readdressed listener gives "address". A new address that is shared, private or unusable is
    // also a loss, except for a private address in local-test mode. Dropped relays give "ports";
    // losing the last one gives TooFewPorts. A listener given up loses the mapping, and the cycle
    // asks nothing more.
    const Case cases[] = {
        {"a moved port", 2, {grant, grant, moved(1), grant}, false, "port", std::nullopt, 0},
        {"the first change found names the cycle's",
         2,
         {grant, grant, moved(1), readdressed({81, 2, 69, 161})},
         false,
         "port",
         std::nullopt,
         0},
        {"the listener on a new public address",
         2,
         {readdressed({81, 2, 69, 161}), grant, grant, grant},
         false,
         "address",
         std::nullopt,
         0},
        {"a new address that is shared",
         2,
         {readdressed({100, 64, 0, 9}), grant, grant, grant},
         false,
         "address",
         MappingReason::CarrierGradeNat,
         0},
        {"a new address that is private",
         2,
         {readdressed({192, 168, 9, 9}), grant, grant, grant},
         false,
         "address",
         MappingReason::DoubleNat,
         0},
        {"a new address nobody can reach",
         2,
         {readdressed({192, 0, 2, 9}), grant, grant, grant},
         false,
         "address",
         MappingReason::UnusableAddress,
         0},
        {"a private address in local-test mode",
         2,
         {readdressed({192, 168, 9, 9}), grant, grant, grant},
         true,
         "address",
         std::nullopt,
         0},
        {"two relays given up, one left",
         3,
         {grant, grant, refused, refused, grant, refused, refused},
         false,
         "ports",
         std::nullopt,
         2},
        {"the last relay given up", 1, {grant, grant, refused, refused}, false, "ports", MappingReason::TooFewPorts, 1},
        {"a listener given up: everything stays for the release",
         2,
         {refused, refused},
         false,
         std::nullopt,
         MappingReason::Expired,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every lease runs out at 60 s: a refusal leads to a fresh request.
        auto leases = mapping(PortMapMethod::Pcp, 60, c.relays);
        auto run = run_cycle(leases, t0 + 60s, c.replies, false, false, c.local_test);
        EXPECT_EQ(run.outcome.change, c.change);
        EXPECT_EQ(run.outcome.lost, c.lost);
        EXPECT_EQ(run.outcome.dropped.size(), c.dropped);
        EXPECT_EQ(run.leases.size(), leases.size() - c.dropped);
        EXPECT_EQ(run.outcome.restored, 0u);
    }
}

TEST(UpkeepPlan, ReleaseVerdicts) {
    struct Case {
        Result<void, PortMapError> released;
        bool permanent;
        ReleaseVerdict verdict;
    };
    // A successful release is Removed and no answer is Stop. A PCP refusal, or a mapping that is
    // not this relay's, is Forgotten. A local I/O failure, or a UPnP IGD refusal on a permanent
    // lease, is Kept.
    const Case cases[] = {
        {{}, false, ReleaseVerdict::Removed},
        {{}, true, ReleaseVerdict::Removed},
        {PortMapError::no_answer(), false, ReleaseVerdict::Stop},
        {PortMapError::no_answer(), true, ReleaseVerdict::Stop},
        {PortMapError::refused(PortMapMethod::Pcp, 2, "not authorised"), false, ReleaseVerdict::Forgotten},
        {PortMapError::local_io(IoErrorKind::NetworkUnreachable), false, ReleaseVerdict::Kept},
        {PortMapError::not_this_relays(), true, ReleaseVerdict::Forgotten},
        {PortMapError::refused(PortMapMethod::Upnp, 501, "action failed"), true, ReleaseVerdict::Kept},
    };
    for (const auto& c : cases)
        EXPECT_EQ(release_verdict(c.released, c.permanent), c.verdict)
            << (c.released ? std::string("released") : c.released.error().text()) << " permanent=" << c.permanent;
}

TEST(UpkeepPlan, FreshLifetimesAndUnfitAddresses) {
    // Fresh requests ask for 3600 s over UPnP IGD and 7200 s otherwise. Unfit addresses match the
    // address classes: shared gives CarrierGradeNat, private gives DoubleNat and unusable gives
    // UnusableAddress.
    EXPECT_EQ(fresh_lease_lifetime(true), Duration(3600s));
    EXPECT_EQ(fresh_lease_lifetime(false), Duration(7200s));
    EXPECT_EQ(unfit_public_address({81, 2, 69, 160}), std::nullopt);
    EXPECT_EQ(unfit_public_address({100, 64, 1, 1}), MappingReason::CarrierGradeNat);
    EXPECT_EQ(unfit_public_address({10, 1, 1, 1}), MappingReason::DoubleNat);
    EXPECT_EQ(unfit_public_address({203, 0, 113, 1}), MappingReason::UnusableAddress);
}

}  // namespace
}  // namespace vemo::portmap
