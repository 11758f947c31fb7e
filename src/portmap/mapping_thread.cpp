/*
 * Runs the port mapping on its own thread and reports to the owner through a queue of
 * MappingEvents. spawn_portmap_thread starts a MappingWorker, which creates a Mapper, reads the
 * mapping record, releases entries left by an earlier run, maps the listen port for UDP and then
 * TCP, maps relay ports, and sends Mapped. It then wakes every 500 ms to renew due leases and, on
 * UPnP IGD, to check that leases are still present. When the StopSignal is set, it releases its
 * leases and sends Released. The record file is rewritten on each lease change so that a later
 * start can remove what this run leaves behind.
 */
#include "portmap/mapping_thread.hpp"

#include "common/named_thread.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "portmap/address_class.hpp"
#include "portmap/http_response.hpp"
#include "portmap/igd.hpp"
#include "portmap/pcp_natpmp.hpp"
#include "portmap/renewal.hpp"

namespace vemo::portmap {

using namespace std::chrono_literals;

// ---- reasons -------------------------------------------------------------------------------

std::string_view mapping_reason_word(MappingReason reason) {
    // The reason is cast to an index, so this array follows MappingReason's numeric order; a value
    // past the end reads as "failed".
    static constexpr std::array<std::string_view, 13> words{
        "no-gateway",        "vpn",        "wrong-interface",  "no-answer",     "refused", "failed",
        "carrier-grade-nat", "double-nat", "unusable-address", "too-few-ports", "record",  "expired",
        "cancelled"};
    const auto index = static_cast<std::size_t>(reason);
    return index < words.size() ? words[index] : "failed";
}

bool is_refusal(const PortMapError& error) {
    switch (error.kind) {
        case PortMapErrorKind::Refused:
        case PortMapErrorKind::PermanentOnly:
        case PortMapErrorKind::NotThisRelays: return true;
        case PortMapErrorKind::NoneGranted:
            // A NoneGranted error counts as a refusal when any one method's failure is a refusal,
            // checked recursively.
            return std::any_of(error.failures.begin(), error.failures.end(),
                               [](const MethodFailure& f) { return is_refusal(f.error); });
        default: return false;
    }
}

MappingReason mapping_reason_for(const PortMapError& error) {
    switch (error.kind) {
        case PortMapErrorKind::Refused:
        case PortMapErrorKind::PermanentOnly:
        case PortMapErrorKind::NotThisRelays: return MappingReason::Refused;
        case PortMapErrorKind::NoAnswer:
        case PortMapErrorKind::NoWanService: return MappingReason::NoAnswer;
        // For example, a PCP NoAnswer followed by a NAT-PMP Refused is reported as Refused,
        // because a refusal outweighs silence.
        case PortMapErrorKind::NoneGranted: return is_refusal(error) ? MappingReason::Refused : MappingReason::NoAnswer;
        case PortMapErrorKind::NoGateway: return MappingReason::NoGateway;
        default: return MappingReason::Failed;
    }
}

// ---- queue ---------------------------------------------------------------------------------

class MappingQueueState {
public:
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<MappingEvent> events;
    // Called after each send and at close, on the sending thread and outside the mutex.
    std::function<void()> notify;
    // Set by a sender's close. A receiver still gets the queued events and sees the end only once
    // the queue is empty.
    bool closed = false;
    // Set when the receiver is destroyed; later sends are then dropped instead of piling up.
    bool receiver_gone = false;
};

std::pair<MappingSender, MappingReceiver> make_mapping_queue() {
    // Both ends share this state, so it lives until the last of them is gone.
    auto state = std::make_shared<MappingQueueState>();
    return {MappingSender(state), MappingReceiver(state)};
}

MappingSender& MappingSender::operator=(MappingSender&& other) noexcept {
    if (this != &other) {
        // The queue this sender held is closed before it takes over the other one's, so that
        // queue's receiver sees the end.
        close();
        state_ = std::move(other.state_);
    }
    return *this;
}

MappingSender::~MappingSender() { close(); }

void MappingSender::close() {
    if (!state_) return;
    std::function<void()> notify;
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        // The callback is copied under the lock and called after it is released, so it can run
        // without this queue's mutex held.
        notify = state_->notify;
    }
    state_->ready.notify_all();
    if (notify) notify();
    // Dropping the state makes a second close, or a later send, do nothing.
    state_.reset();
}

void MappingSender::send(MappingEvent event) const {
    if (!state_) return;
    std::function<void()> notify;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return;
        state_->events.push_back(std::move(event));
        notify = state_->notify;
    }
    state_->ready.notify_all();
    if (notify) notify();
}

MappingReceiver::~MappingReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    // Discards undelivered events so that they are freed now rather than when the last sender
    // goes.
    state_->events.clear();
}

std::optional<MappingEvent> MappingReceiver::receive() {
    std::unique_lock lock(state_->mutex);
    // Blocks until an event arrives or the queue is closed; it returns nullopt only when closed
    // and empty.
    state_->ready.wait(lock, [&] { return !state_->events.empty() || state_->closed; });
    if (state_->events.empty()) return std::nullopt;
    MappingEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    return event;
}

std::optional<MappingEvent> MappingReceiver::receive_for(Duration timeout) {
    std::unique_lock lock(state_->mutex);
    // With a zero timeout, as try_receive uses, the predicate is checked once and the call never
    // sleeps.
    state_->ready.wait_for(lock, timeout, [&] { return !state_->events.empty() || state_->closed; });
    if (state_->events.empty()) return std::nullopt;
    MappingEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    return event;
}

std::optional<MappingEvent> MappingReceiver::try_receive() { return receive_for(Duration::zero()); }

bool MappingReceiver::finished() const {
    std::lock_guard lock(state_->mutex);
    // True only after the close and after every queued event has been taken.
    return state_->closed && state_->events.empty();
}

void MappingReceiver::set_notify(std::function<void()> notify) {
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(notify);
}

// ---- stop signal ---------------------------------------------------------------------------

void StopSignal::set() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
}

bool StopSignal::is_set() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

bool StopSignal::wait_for(Duration timeout) const {
    std::unique_lock lock(mutex_);
    // Returns true when the stop was set before or during the wait; the worker uses this as its
    // 500 ms tick.
    wake_.wait_for(lock, timeout, [&] { return stop_; });
    return stop_;
}

// ---- endpoints -----------------------------------------------------------------------------

PublicEndpoints public_endpoints_from_leases(const std::vector<TrackedLease>& leases) {
    PublicEndpoints endpoints;
    // Leases are kept in mapping order: index 0 is the UDP listener, 1 is the TCP listener, and 2
    // onward are relay ports. With fewer than two leases the endpoints stay empty.
    if (leases.size() < 2) return endpoints;
    endpoints.external_ip = leases[0].lease.external.ip.v4_octets();
    endpoints.udp_port = leases[0].lease.external.port;
    endpoints.tcp_port = leases[1].lease.external.port;
    for (std::size_t i = 2; i < leases.size(); ++i)
        endpoints.relay_ports.emplace_back(leases[i].lease.internal.port, leases[i].lease.external.port);
    return endpoints;
}

PortMapStatus port_map_status(const std::vector<TrackedLease>& leases, std::uint64_t requested,
                              std::optional<PortMapMethod> sticky) {
    PortMapStatus status;
    // Relay leases only, so the two listener leases are subtracted. Before any method grants, the
    // method reads as Pcp.
    status.allocation_ports = leases.size() > 2 ? leases.size() - 2 : 0;
    status.requested = requested;
    status.method = sticky.value_or(PortMapMethod::Pcp);
    status.permanent =
        std::any_of(leases.begin(), leases.end(), [](const TrackedLease& t) { return !t.lease.lifetime; });
    return status;
}

// ---- worker --------------------------------------------------------------------------------

namespace {

// The same mapping as recorded: a lease's entry differs from its recorded one only in expiry.
bool same_mapping(const MappingRecord& a, const MappingRecord& b) {
    return a.method == b.method && a.protocol == b.protocol && a.gateway == b.gateway && a.internal == b.internal &&
           a.external_port == b.external_port;
}

// Whether a UDP socket can be bound to the relay port here; it is closed again at once.
bool port_binds(Ipv4Octets address, std::uint16_t port) {
    // Passing false to open_bound_udp, with the socket dropped at once, only probes whether
    // another local socket already holds the port.
    return net::open_bound_udp(SocketAddress::v4(address, port), false).has_value();
}

// Releases one entry of an earlier run's record on the mapper's gateway. Timed NAT-PMP entries are
// released like PCP ones: left alone they would hold the router's ports until they lapse.
enum class CleanOutcome { Released, Expired, OtherGateway, Error };

std::pair<CleanOutcome, std::optional<PortMapError>> clean_entry(Mapper& mapper, const MappingRecord& entry,
                                                                 std::uint64_t now_unix) {
    // Entries made through another gateway are left to the caller, which keeps only the permanent
    // ones.
    if (entry.gateway != mapper.gateway()) return {CleanOutcome::OtherGateway, std::nullopt};
    auto outcome = [](const auto& result) -> std::pair<CleanOutcome, std::optional<PortMapError>> {
        if (result) return {CleanOutcome::Released, std::nullopt};
        return {CleanOutcome::Error, result.error()};
    };
    switch (entry.method) {
        case PortMapMethod::Pcp:
            // A timed entry past its expiry has already lapsed on the gateway, so no request is
            // sent.
            if (entry.expiry && *entry.expiry <= now_unix) return {CleanOutcome::Expired, std::nullopt};
            if (!entry.nonce) return {CleanOutcome::Error, PortMapError::record_unusable("incomplete entry")};
            // A PCP mapping is released by repeating the map with the recorded nonce and lifetime
            // 0. The mapper's last known external address is suggested when there is one.
            return outcome(pcp_map(mapper, *entry.nonce, entry.protocol, entry.internal.port, entry.external_port,
                                   mapper.external_address().value_or(Ipv4Octets{}), 0));
        case PortMapMethod::NatPmp:
            if (entry.expiry && *entry.expiry <= now_unix) return {CleanOutcome::Expired, std::nullopt};
            // A NAT-PMP delete names no client: sent from another address than the recorded one,
            // it would remove whatever that address mapped on the port. The old one runs out.
            if (entry.internal.ip != IpAddress::v4(mapper.local_address()))
                return {CleanOutcome::Expired, std::nullopt};
            // A NAT-PMP delete is a map of the internal port with external port 0 and lifetime 0.
            return outcome(natpmp_map(mapper.gateway(), mapper.config().gateway_port, entry.protocol,
                                      entry.internal.port, 0, 0, mapper.config().request_timeout));
        case PortMapMethod::Upnp: {
            if (!entry.control || !entry.description || !entry.service)
                return {CleanOutcome::Error, PortMapError::record_unusable("incomplete entry")};
            auto url = parse_http_url(*entry.control);
            if (!url) return {CleanOutcome::Error, PortMapError::record_unusable("bad control URL")};
            // The recorded control URL must point at this gateway, or the entry belongs elsewhere.
            if (url->host != mapper.gateway()) return {CleanOutcome::OtherGateway, std::nullopt};
            IgdService service{*url, *entry.service, mapper.config().request_timeout};
            return outcome(
                delete_port_mapping(service, entry.protocol, entry.external_port, entry.internal, *entry.description));
        }
    }
    // Reached only for a method value outside the three cases.
    return {CleanOutcome::Error, PortMapError::record_unusable("incomplete entry")};
}

}  // namespace

struct MappingWorker::Cycle {
    Instant now{};
    // One flag per lease index, so that a lease renewed in one pass is not renewed again in the
    // restart pass or checked in the UPnP pass.
    std::vector<bool> handled;
    // Once one renewal got no answer, the rest of the cycle treats the gateway as silent and sends
    // nothing more.
    bool no_answer = false;
    bool restarted = false;
    std::optional<std::string> change_reason;
    // Indexes to remove at the end of the cycle; removing them earlier would shift the indexes the
    // passes walk.
    std::vector<std::size_t> dropped;
    // Set when a listener lease is lost or the result is unusable; the run then ends.
    std::optional<MappingReason> lost;
};

MappingWorker::MappingWorker(MappingThreadConfig config, std::shared_ptr<StopSignal> stop, const MappingSender& sender,
                             MappingEnvironment environment)
    : config_(std::move(config)), stop_(std::move(stop)), sender_(sender), env_(std::move(environment)) {
    record_.path = config_.record_path;
}

// The record stores expiries in Unix wall-clock seconds, while lease timing uses the monotonic
// clock.
std::uint64_t MappingWorker::unix_now() const { return unix_seconds(config_.mapper.clock->wall()); }

Duration MappingWorker::fresh_lifetime() const {
    // One hour on UPnP IGD and two hours otherwise, including before any method has become sticky.
    return mapper_->sticky_method() == PortMapMethod::Upnp ? Duration(3600s) : Duration(7200s);
}

void MappingWorker::run() {
    // set_up has already sent Failed when it returns false.
    if (!set_up()) return;
    for (;;) {
        if (stop_->wait_for(500ms)) {
            finish();
            return;
        }
        // A false result means lose has already sent Lost and released the leases.
        if (!upkeep_cycle()) return;
    }
}

bool MappingWorker::fail(MappingReason reason) {
    // Leases granted before the failure are released first, so the gateway is not left forwarding
    // ports the node will not use.
    release_all_leases();
    sender_.send(mapping_event::Failed{reason});
    return false;
}

bool MappingWorker::set_up() {
    // Passes a copy of the mapper settings, so config_ keeps its own.
    auto mapper = Mapper::create(config_.mapper, env_.route_lookup);
    if (!mapper) {
        sender_.send(mapping_event::Failed{mapping_reason_for(mapper.error())});
        return false;
    }
    mapper_.emplace(std::move(*mapper));

    auto record = read_mapping_record(config_.record_path);
    if (!record) {
        // An unusable file is moved aside once so that the node can still start.
        const std::string rejected = config_.record_path + ".rejected";
        // The bad file is moved aside before the same path is read again. If that second read also
        // fails, start-up ends with Record.
        std::rename(config_.record_path.c_str(), rejected.c_str());
        record = read_mapping_record(config_.record_path);
        if (!record) {
            sender_.send(mapping_event::Failed{MappingReason::Record});
            return false;
        }
    }
    record_ = std::move(*record);

    // Runs before any new request, so old mappings on the same ports are released first.
    clean_up_earlier_run();

    // The VPN check applies only when the gateway came from the default route and this is not a
    // local test.
    if (!config_.local_test && !config_.mapper.gateway && mapper_->route_interface() &&
        is_vpn_interface(mapper_->route_interface()))
        return fail(MappingReason::Vpn);
    // A mapping forwards to the local address the gateway is reached from; if that is not the bind
    // address, traffic would go to the wrong interface.
    if (mapper_->local_address() != config_.bind) return fail(MappingReason::WrongInterface);

    for (PortMapProtocol protocol : {PortMapProtocol::Udp, PortMapProtocol::Tcp})
        if (auto reason = map_listener(protocol)) return fail(*reason);
    if (auto reason = map_relay_ports()) return fail(*reason);
    // Both listener leases exist here, so subtracting 2 counts the relay leases.
    if (leases_.size() - 2 < config_.min_relay_ports) return fail(MappingReason::TooFewPorts);

    sender_.send(mapping_event::Mapped{public_endpoints_from_leases(leases_),
                                       port_map_status(leases_, config_.relay_ports, mapper_->sticky_method())});
    return true;
}

void MappingWorker::clean_up_earlier_run() {
    const auto& entries = record_.entries;
    if (entries.empty()) return;
    const std::uint64_t now_unix = unix_now();
    std::vector<MappingRecord> kept;
    std::uint64_t removed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MappingRecord& entry = entries[i];
        // An entry without an expiry is a permanent UPnP IGD lease, which never lapses on its own.
        const bool permanent = !entry.expiry;
        auto [outcome, error] = clean_entry(*mapper_, entry, now_unix);
        switch (outcome) {
            case CleanOutcome::Released: ++removed; break;
            case CleanOutcome::Expired: break;
            case CleanOutcome::OtherGateway:
                // A timed entry on another gateway is forgotten and left to lapse. A permanent one
                // is kept for a later start that reaches that gateway.
                if (permanent) kept.push_back(entry);
                break;
            case CleanOutcome::Error:
                if (error->kind == PortMapErrorKind::NoAnswer) {
                    // A silent gateway would not answer the rest either, so this entry and all
                    // later ones are kept untried.
                    kept.insert(kept.end(), entries.begin() + static_cast<std::ptrdiff_t>(i), entries.end());
                    // Setting i to the size ends the for loop; the break below only leaves the
                    // switch.
                    i = entries.size();
                    break;
                }
                // After another error, a permanent entry is kept unless the gateway reports it as
                // not this relay's. A timed entry is kept only after a local I/O error, since
                // otherwise it will lapse.
                if (permanent ? error->kind != PortMapErrorKind::NotThisRelays
                              : error->kind == PortMapErrorKind::LocalIo)
                    kept.push_back(entry);
                break;
        }
    }
    (void)write_mapping_record(record_, std::move(kept));
    // Reports how many mappings were released and how many entries the record holds afterwards.
    sender_.send(mapping_event::Cleaned{removed, record_.entries.size()});
}

std::optional<MappingReason> MappingWorker::map_listener(PortMapProtocol protocol) {
    // Checked before every request, so a stop during start-up cancels the mapping.
    if (stop_->is_set()) return MappingReason::Cancelled;
    ++requests_;
    auto lease =
        mapper_->request_mapping(MapRequest{fresh_lifetime(), config_.listen_port, config_.listen_port, protocol});
    if (!lease) return mapping_reason_for(lease.error());
    // The lease is tracked even when the record write fails, so that fail releases it.
    if (!track_lease(*lease)) return MappingReason::Record;
    if (!config_.local_test) {
        switch (classify_external_address(lease->external.ip.v4_octets())) {
            case AddressClass::Shared: return MappingReason::CarrierGradeNat;
            case AddressClass::Private: return MappingReason::DoubleNat;
            case AddressClass::Unusable: return MappingReason::UnusableAddress;
            case AddressClass::Public: break;
        }
    }
    // leases_[0] is the UDP listener here. The TCP listener must share its external address, or
    // peers would see two addresses.
    if (protocol == PortMapProtocol::Tcp && lease->external.ip != leases_[0].lease.external.ip)
        return MappingReason::UnusableAddress;
    // Only the UDP listener is re-requested at an hour. If that renewal fails, the granted
    // lifetime stays.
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

std::optional<MappingReason> MappingWorker::map_relay_ports() {
    const auto [first, last] = config_.relay_port_range;
    // Computed in 32 bits so that the full range 0 to 65535 gives 65536. For example, a range of
    // 40000 to 40009 gives a span of 10, and random bytes 0x01 0x2C (300) pick port 40000 + 300 %
    // 10 = 40000.
    const std::uint32_t span = static_cast<std::uint32_t>(last) - first + 1;
    std::vector<std::uint16_t> tried;
    std::uint32_t failures = 0;
    // Stops once enough relay ports are held, after 40 requests counted together with the listener
    // ones, or after three failures in a row.
    while (leases_.size() - 2 < config_.relay_ports && requests_ <= 39 && failures < 3) {
        if (stop_->is_set()) return MappingReason::Cancelled;
        std::optional<std::uint16_t> candidate;
        // Up to 256 draws for a port that is not the listen port, not already leased, not tried
        // before in this call, and free to bind locally.
        for (int draw = 0; draw < 256 && !candidate; ++draw) {
            std::array<std::uint8_t, 2> bytes{};
            // A random source failure ends relay mapping quietly; set_up then judges the count
            // against min_relay_ports.
            if (!env_.random(bytes)) return std::nullopt;
            const auto port = static_cast<std::uint16_t>(first + ((bytes[0] << 8) | bytes[1]) % span);
            const bool taken = std::any_of(leases_.begin(), leases_.end(),
                                           [&](const TrackedLease& t) { return t.lease.external.port == port; });
            if (port == config_.listen_port || taken || std::find(tried.begin(), tried.end(), port) != tried.end())
                continue;
            tried.push_back(port);
            if (port_binds(config_.bind, port)) candidate = port;
        }
        if (!candidate) return std::nullopt;
        ++requests_;
        auto lease =
            mapper_->request_mapping(MapRequest{fresh_lifetime(), *candidate, *candidate, PortMapProtocol::Udp});
        if (!lease) {
            // A silent gateway ends the search. Other errors count towards the three-failure
            // limit.
            if (lease.error().kind == PortMapErrorKind::NoAnswer) return std::nullopt;
            ++failures;
            continue;
        }
        // The gateway may grant a different external port than asked. A port already held by a
        // lease of the same protocol is handed back.
        const bool clash = std::any_of(leases_.begin(), leases_.end(), [&](const TrackedLease& t) {
            return t.lease.protocol == lease->protocol && t.lease.external.port == lease->external.port;
        });
        if (clash) {
            (void)release_lease(*mapper_, *lease);
            ++failures;
            continue;
        }
        if (!track_lease(*lease)) return MappingReason::Record;
        // Only consecutive failures count, so a success resets the count.
        failures = 0;
    }
    return std::nullopt;
}

bool MappingWorker::track_lease(const Lease& lease) {
    // The record is written before the lease joins leases_, and the lease is kept either way.
    const bool recorded = static_cast<bool>(persist_leases(lease));
    leases_.push_back(TrackedLease{lease, mapper_->now(), std::nullopt, 0});
    return recorded;
}

Result<void, PortMapError> MappingWorker::persist_leases(const Lease& lease) {
    // One replacement of the file: it never lacks the lease's old and new entry at once.
    const MappingRecord entry = record_entry_for_lease(lease, unix_now());
    return write_mapping_record(record_, entries_with(record_.entries, entry));
}

std::pair<std::uint64_t, std::uint64_t> MappingWorker::release_all_leases() {
    // Without a mapper nothing was granted in this run; the record count is reported unchanged.
    if (!mapper_) return {0, record_.entries.size()};
    // A deadline, not a stored instant: the real monotonic clock, never the mapper's, which a test
    // may hold still.
    const Instant deadline = real_clock().monotonic() + 2s;
    const std::uint64_t now_unix = unix_now();
    std::vector<MappingRecord> entries = record_.entries;
    std::uint64_t removed = 0;
    while (!leases_.empty()) {
        if (real_clock().monotonic() > deadline) break;
        // Releases from the back: relay ports first, the listeners last.
        const Lease& lease = leases_.back().lease;
        const MappingRecord entry = record_entry_for_lease(lease, now_unix);
        auto released = release_lease(*mapper_, lease);
        bool forget = false;
        if (released) {
            forget = true;
            ++removed;
        } else if (released.error().kind == PortMapErrorKind::NoAnswer) {
            break;
        } else if (lease.lifetime) {
            // A timed lease is forgotten unless the failure was local, because otherwise it lapses
            // on the gateway anyway. A permanent one is forgotten only when the gateway reports it
            // as not this relay's.
            forget = released.error().kind != PortMapErrorKind::LocalIo;
        } else {
            forget = released.error().kind == PortMapErrorKind::NotThisRelays;
        }
        if (forget)
            entries.erase(std::remove_if(entries.begin(), entries.end(),
                                         [&](const MappingRecord& e) { return same_mapping(e, entry); }),
                          entries.end());
        // Popped even when it stays in the record: the record, not leases_, carries it to the next
        // start.
        leases_.pop_back();
    }
    (void)write_mapping_record(record_, std::move(entries));
    return {removed, record_.entries.size()};
}

void MappingWorker::finish() {
    auto [removed, remaining] = release_all_leases();
    // Released is sent after every stop, including after Lost.
    sender_.send(mapping_event::Released{removed, remaining});
}

bool MappingWorker::lose(MappingReason reason) {
    // Lost is sent before the leases are released and Released follows.
    sender_.send(mapping_event::Lost{reason});
    finish();
    return false;
}

void MappingWorker::replace_lease(Cycle& cycle, std::size_t index, const Lease& lease, bool take_reason) {
    const Lease& old = leases_[index].lease;
    // Only the first change in a cycle names the reason, checking the address before the port.
    if (take_reason && !cycle.change_reason) {
        if (lease.external.ip != old.external.ip)
            cycle.change_reason = "address";
        else if (lease.external.port != old.external.port)
            cycle.change_reason = "port";
    }
    (void)persist_leases(lease);
    // A replaced lease starts afresh, with no pending retry and no failure count.
    leases_[index] = TrackedLease{lease, cycle.now, std::nullopt, 0};
}

void MappingWorker::drop(Cycle& cycle, std::size_t index) {
    // Losing the UDP or TCP listener, at index 0 or 1, loses the whole mapping as Expired.
    if (index < 2) {
        cycle.lost = MappingReason::Expired;
        return;
    }
    cycle.dropped.push_back(index);
    // A dropped relay port changes the endpoint set, so the owner gets Changed with "ports" unless
    // an earlier change already named the reason.
    if (!cycle.change_reason) cycle.change_reason = "ports";
}

void MappingWorker::renew_one(Cycle& cycle, std::size_t index) {
    std::optional<PortMapError> error;
    if (cycle.no_answer) {
        error = PortMapError::no_answer();
    } else {
        auto renewed = renew_lease(*mapper_, leases_[index].lease);
        if (renewed) {
            if (renewed->gateway_restarted) cycle.restarted = true;
            replace_lease(cycle, index, renewed->lease, true);
            return;
        }
        error = renewed.error();
    }
    if (error->kind == PortMapErrorKind::NoAnswer) cycle.no_answer = true;
    TrackedLease& tracked = leases_[index];
    ++tracked.failures;
    const auto& lease = tracked.lease;
    const std::optional<Instant> end =
        lease.lifetime ? std::optional<Instant>(lease.granted_at + std::chrono::seconds(*lease.lifetime))
                       : std::nullopt;
    // A timed lease is given up only once its lifetime has run out. A permanent one is given up
    // after five failed renewals.
    const bool give_up = end ? *end <= cycle.now : tracked.failures > 4;
    if (!give_up) {
        // Retries every 30 s, but never later than the lease's end. For example, a lease that ends
        // at t + 10 s retries at t + 10 s.
        tracked.retry_at = end ? std::min(cycle.now + Duration(30s), *end) : cycle.now + Duration(30s);
        return;
    }
    // With a silent gateway a new request would fail too, so the lease is dropped at once.
    if (cycle.no_answer) return drop(cycle, index);
    ++requests_;
    // The new request asks for the same internal and external ports and protocol as the lost
    // lease.
    auto fresh = mapper_->request_mapping(
        MapRequest{fresh_lifetime(), lease.internal.port, lease.external.port, lease.protocol});
    if (!fresh) return drop(cycle, index);
    replace_lease(cycle, index, *fresh, true);
}

bool MappingWorker::upkeep_cycle() {
    Cycle cycle;
    cycle.now = mapper_->now();
    cycle.handled.assign(leases_.size(), false);
    const bool upnp = mapper_->sticky_method() == PortMapMethod::Upnp;

    auto due_at = [&](const TrackedLease& t) {
        // A lease is due at its retry time if one is pending, otherwise at half its lifetime, or
        // after 30 minutes for a permanent lease.
        Instant due = t.retry_at         ? *t.retry_at
                      : t.lease.lifetime ? t.lease.granted_at + std::chrono::seconds(*t.lease.lifetime) / 2
                                         : t.lease.granted_at + Duration(1800s);
        // PCP and NAT-PMP leases are refreshed every minute so a gateway restart is seen soon. A
        // failed renewal waits for its retry: refreshed_at is already a minute old then, and
        // the cap would send the request again every cycle.
        if (!upnp && !t.retry_at) due = std::min(due, t.refreshed_at + Duration(60s));
        return due;
    };
    auto pass = [&](bool every) {
        for (std::size_t i = 0; i < leases_.size() && !cycle.lost; ++i) {
            // The first pass takes only due leases; the restart pass takes every lease not yet
            // handled.
            if (cycle.handled[i] || (!every && due_at(leases_[i]) > cycle.now)) continue;
            cycle.handled[i] = true;
            renew_one(cycle, i);
        }
    };

    pass(false);
    if (!cycle.lost) {
        const bool restarted = mapper_->gateway_restarted() || cycle.restarted;
        // Cleared before the restart pass as well as after it, because renewals in that pass can
        // set the flag again for the same restart.
        mapper_->clear_gateway_restarted();
        if (restarted) {
            pass(true);
            mapper_->clear_gateway_restarted();
        }
    }

    if (!cycle.lost && upnp && !cycle.no_answer) {
        for (std::size_t i = 0; i < leases_.size() && !cycle.lost; ++i) {
            // Presence is checked at most once a minute per lease, and never for a lease renewed
            // in this cycle.
            if (cycle.handled[i] || leases_[i].refreshed_at + Duration(60s) > cycle.now) continue;
            auto present = verify_upnp_lease(*mapper_, leases_[i].lease);
            if (!present && present.error().kind == PortMapErrorKind::NoAnswer) {
                // The lease is marked as checked, so the next attempt waits a minute, and the pass
                // stops because the gateway is silent.
                leases_[i].refreshed_at = cycle.now;
                break;
            }
            if (present && *present) {
                leases_[i].refreshed_at = cycle.now;
                continue;
            }
            // True when the check succeeded and the mapping was missing; false when the check
            // itself failed with some other error.
            const bool absent = static_cast<bool>(present);
            auto renewed = renew_lease(*mapper_, leases_[i].lease);
            if (renewed) {
                // Only a lease found missing names a change reason or counts as restored.
                replace_lease(cycle, i, renewed->lease, absent);
                if (absent) ++restored_;
                continue;
            }
            leases_[i].refreshed_at = cycle.now;
            if (renewed.error().kind == PortMapErrorKind::NoAnswer) break;
            // A missing lease that cannot be renewed is dropped. One whose check merely failed is
            // kept and tried again after a minute.
            if (absent) drop(cycle, i);
        }
    }
    if (cycle.lost) return lose(*cycle.lost);

    if (!cycle.dropped.empty()) {
        // Sorted in descending order so that each erase leaves the smaller indexes still valid.
        std::sort(cycle.dropped.rbegin(), cycle.dropped.rend());
        const std::uint64_t now_unix = unix_now();
        std::vector<MappingRecord> entries = record_.entries;
        for (std::size_t index : cycle.dropped) {
            const MappingRecord entry = record_entry_for_lease(leases_[index].lease, now_unix);
            // A timed lease is dropped only once it has run out or the gateway reported it gone;
            // a permanent one may still be forwarded by the router, so it stays recorded for the
            // next start to remove.
            if (entry.expiry)
                entries.erase(std::remove_if(entries.begin(), entries.end(),
                                             [&](const MappingRecord& e) { return same_mapping(e, entry); }),
                              entries.end());
            leases_.erase(leases_.begin() + static_cast<std::ptrdiff_t>(index));
        }
        (void)write_mapping_record(record_, std::move(entries));
        // Two or fewer leases means no relay port remains.
        if (leases_.size() <= 2) cycle.lost = MappingReason::TooFewPorts;
    }

    // The external address is classified again only when a lease changed in this cycle.
    if (!cycle.lost && cycle.change_reason && !config_.local_test) {
        switch (classify_external_address(leases_[0].lease.external.ip.v4_octets())) {
            case AddressClass::Shared: cycle.lost = MappingReason::CarrierGradeNat; break;
            case AddressClass::Private: cycle.lost = MappingReason::DoubleNat; break;
            case AddressClass::Unusable: cycle.lost = MappingReason::UnusableAddress; break;
            case AddressClass::Public: break;
        }
    }

    if (restored_ != 0) {
        // Restored is sent before any Lost or Changed of the same cycle.
        sender_.send(mapping_event::Restored{restored_});
        restored_ = 0;
    }
    if (cycle.lost) return lose(*cycle.lost);
    if (cycle.change_reason) send_endpoints(cycle.change_reason);
    return true;
}

void MappingWorker::send_endpoints(const std::optional<std::string>& change_reason) {
    sender_.send(mapping_event::Changed{public_endpoints_from_leases(leases_),
                                        port_map_status(leases_, config_.relay_ports, mapper_->sticky_method()),
                                        *change_reason});
}

// ---- thread --------------------------------------------------------------------------------

namespace {

struct ThreadStart {
    // Held in a shared object so the thread's callable can be copied while it still owns these
    // values.
    MappingThreadConfig config;
    MappingSender sender;
    MappingEnvironment environment;
};

}  // namespace

Result<PortMapThread, std::string> spawn_portmap_thread(MappingThreadConfig config, MappingSender sender,
                                                        MappingEnvironment environment) {
    auto stop = std::make_shared<StopSignal>();
    auto start =
        std::make_shared<ThreadStart>(ThreadStart{std::move(config), std::move(sender), std::move(environment)});
    // The thread holds the shared stop signal; the returned PortMapThread holds it too.
    auto started = start_named_thread("vemo-portmap", [start, stop]() mutable {
        try {
            MappingWorker worker(std::move(start->config), stop, start->sender, std::move(start->environment));
            worker.run();
        } catch (...) {
            // An abnormal end still closes the queue below, so the owner is not left waiting.
        }
        start.reset();  // drops the sender: the queue closes
    });
    if (!started) return started.error().message();
    const pthread_t thread = *started;
    return PortMapThread(std::move(stop), thread);
}

PortMapThread::PortMapThread(PortMapThread&& other) noexcept
    : stop_(std::move(other.stop_)), thread_(other.thread_), joinable_(other.joinable_) {
    other.joinable_ = false;
}

// Destroying the handle signals the stop and blocks until the worker has released its leases and
// returned.
PortMapThread::~PortMapThread() { stop(); }

void PortMapThread::request_stop() {
    if (stop_) stop_->set();
}

void PortMapThread::stop() {
    // A handle already stopped or moved from does nothing, so stop can be called more than once.
    if (!joinable_) return;
    request_stop();
    pthread_join(thread_, nullptr);
    joinable_ = false;
}

void stop_portmap_thread(PortMapThread& thread) { thread.stop(); }

}  // namespace vemo::portmap
