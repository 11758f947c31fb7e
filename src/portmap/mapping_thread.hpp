#pragma once
// The port-mapping thread: with --map-ports the relay's listener and relay ports are opened on the
// home router. The thread releases what an earlier run left recorded, maps the ports, keeps the
// leases alive and releases them at the end; everything it learns goes out as MappingEvent values
// on an unbounded queue. All gateway exchanges block this thread only.
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "portmap/lease.hpp"
#include "portmap/mapper.hpp"
#include "portmap/port_map_error.hpp"
#include "portmap/record.hpp"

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

// Why mapping failed or was lost. The codes are fixed.
enum class MappingReason : std::uint8_t {
    NoGateway = 0,
    Vpn = 1,
    WrongInterface = 2,
    NoAnswer = 3,
    Refused = 4,
    Failed = 5,
    CarrierGradeNat = 6,
    DoubleNat = 7,
    UnusableAddress = 8,
    TooFewPorts = 9,
    Record = 10,
    Expired = 11,
    Cancelled = 12,
};

// "no-gateway", "vpn", ... "cancelled".
std::string_view mapping_reason_word(MappingReason reason);
// A refusal: Refused, PermanentOnly, NotThisRelays, or NoneGranted holding one.
bool is_refusal(const PortMapError& error);
// The reason a mapper error stands for.
MappingReason mapping_reason_for(const PortMapError& error);

// Where the relay can be reached from the internet.
struct PublicEndpoints {
    Ipv4Octets external_ip{};
    std::uint16_t udp_port = 0;
    std::uint16_t tcp_port = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> relay_ports;  // (local, public)
    friend bool operator==(const PublicEndpoints&, const PublicEndpoints&) = default;
};

struct PortMapStatus {
    std::uint64_t allocation_ports = 0;  // relay ports mapped
    std::uint64_t requested = 0;         // relay ports wanted
    PortMapMethod method = PortMapMethod::Pcp;
    bool permanent = false;  // any mapping without a lifetime
    friend bool operator==(const PortMapStatus&, const PortMapStatus&) = default;
};

namespace mapping_event {
struct Cleaned {
    std::uint64_t removed = 0;
    std::uint64_t remaining = 0;
};
struct Mapped {
    PublicEndpoints endpoints;
    PortMapStatus status;
};
struct Changed {
    PublicEndpoints endpoints;
    PortMapStatus status;
    std::string reason;  // "address", "port" or "ports"
};
struct Failed {
    MappingReason reason;
};
struct Lost {
    MappingReason reason;
};
struct Restored {
    std::uint64_t count = 0;
};
struct Released {
    std::uint64_t removed = 0;
    std::uint64_t remaining = 0;
};
}  // namespace mapping_event

using MappingEvent =
    std::variant<mapping_event::Cleaned, mapping_event::Mapped, mapping_event::Changed, mapping_event::Failed,
                 mapping_event::Lost, mapping_event::Restored, mapping_event::Released>;

// The event queue: unbounded, one sender (the thread), one receiver (supervised mode). The queue
// closes when the sender is dropped; an event sent after the receiver is gone is dropped.
class MappingQueueState;

class MappingSender {
public:
    explicit MappingSender(std::shared_ptr<MappingQueueState> state) : state_(std::move(state)) {}
    MappingSender(MappingSender&&) noexcept = default;
    MappingSender& operator=(MappingSender&&) noexcept;
    ~MappingSender();
    // Never blocks, never fails visibly.
    void send(MappingEvent event) const;

private:
    void close();
    std::shared_ptr<MappingQueueState> state_;
};

class MappingReceiver {
public:
    explicit MappingReceiver(std::shared_ptr<MappingQueueState> state) : state_(std::move(state)) {}
    MappingReceiver(MappingReceiver&&) noexcept = default;
    MappingReceiver& operator=(MappingReceiver&&) noexcept = default;
    ~MappingReceiver();
    // Blocks until an event arrives; none once the queue is closed and empty. Call it from a
    // thread that may block (never from an event-loop worker).
    std::optional<MappingEvent> receive();
    // Waits at most `timeout`; none when nothing came in that time or the queue is done.
    std::optional<MappingEvent> receive_for(Duration timeout);
    std::optional<MappingEvent> try_receive();
    // Closed by the sender and drained.
    bool finished() const;
    // Called (on the sending thread) after every event and at close, so an event loop can be
    // woken without a blocking wait. Set it before the thread starts.
    void set_notify(std::function<void()> notify);

private:
    std::shared_ptr<MappingQueueState> state_;
};

std::pair<MappingSender, MappingReceiver> make_mapping_queue();

// The thread's stop flag: the owner sets it and wakes the thread; the thread only reads it.
class StopSignal {
public:
    void set();
    bool is_set() const;
    // Waits until the flag is set or `timeout` has passed (steady time); returns the flag.
    bool wait_for(Duration timeout) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    bool stop_ = false;
};

// One granted mapping as the thread keeps it.
struct TrackedLease {
    Lease lease;
    Instant refreshed_at{};           // last grant, renewal or check
    std::optional<Instant> retry_at;  // after a failed renewal
    std::uint32_t failures = 0;       // failed renewals since the last success
};

PublicEndpoints public_endpoints_from_leases(const std::vector<TrackedLease>& leases);
PortMapStatus port_map_status(const std::vector<TrackedLease>& leases, std::uint64_t requested,
                              std::optional<PortMapMethod> sticky);

// What the thread reads from outside besides the gateway; tests replace them.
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
    // Releases the tracked leases within 2 s, newest first; (removed, entries left in the record).
    std::pair<std::uint64_t, std::uint64_t> release_all_leases();

    const std::vector<TrackedLease>& leases() const { return leases_; }
    const MappingRecordFile& record() const { return record_; }
    std::uint64_t requests() const { return requests_; }

private:
    struct Cycle;
    bool fail(MappingReason reason);
    void clean_up_earlier_run();
    std::optional<MappingReason> map_listener(PortMapProtocol protocol);
    std::optional<MappingReason> map_relay_ports();
    bool track_lease(const Lease& lease);
    Duration fresh_lifetime() const;
    std::uint64_t unix_now() const;
    void renew_one(Cycle& cycle, std::size_t index);
    void replace_lease(Cycle& cycle, std::size_t index, const Lease& lease, bool take_reason);
    void drop(Cycle& cycle, std::size_t index);
    void send_endpoints(const std::optional<std::string>& change_reason);
    bool lose(MappingReason reason);

    MappingThreadConfig config_;
    std::shared_ptr<StopSignal> stop_;
    const MappingSender& sender_;
    MappingEnvironment env_;
    std::optional<Mapper> mapper_;
    MappingRecordFile record_;
    std::vector<TrackedLease> leases_;
    std::uint64_t requests_ = 0;
    std::uint64_t restored_ = 0;
};

// The running "vemo-portmap" thread. Stopping sets the flag and joins; the join waits for the
// release (about 2 s at most plus an exchange in progress), so an event loop requests the stop,
// drains the queue until it closes on a thread that may block, and only then drops the handle.
class PortMapThread {
public:
    PortMapThread(std::shared_ptr<StopSignal> stop, pthread_t thread) : stop_(std::move(stop)), thread_(thread) {}
    PortMapThread(PortMapThread&& other) noexcept;
    PortMapThread& operator=(PortMapThread&&) = delete;
    ~PortMapThread();

    // Sets the flag and wakes the thread; never blocks.
    void request_stop();
    // Sets the flag and joins the thread.
    void stop();

private:
    std::shared_ptr<StopSignal> stop_;
    pthread_t thread_{};
    bool joinable_ = true;
};

// Starts "vemo-portmap" (2 MiB stack) running the worker; the thread-start error as errno text.
Result<PortMapThread, std::string> spawn_portmap_thread(MappingThreadConfig config, MappingSender sender,
                                                        MappingEnvironment environment = {});

// Stops and joins; blocks, so never on an event-loop worker.
void stop_portmap_thread(PortMapThread& thread);

}  // namespace vemo::portmap
