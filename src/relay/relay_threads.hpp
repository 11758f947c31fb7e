#pragma once
// The two bodies of the "vemo-forwarding" thread, which owns a TurnServer and steps it until a
// shared stop flag says otherwise, the records it shares with its owner (the supervised body
// publishes statistics, the bridged body follows the private node's peers and publishes the
// relay ports in use), and RelayThread, the handle that starts the thread and stops it.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "common/address.hpp"
#include "relay/server.hpp"

namespace vemo::relay {

// Set by the owner to stop a relay thread (release), read by the thread (acquire). The bridged
// body also sets it when it ends by itself.
using RelayStopFlag = std::atomic<bool>;

// Counters of the supervised thread, each read and written on its own without ordering. The
// thread writes the first three after every step; the creator fills the carried totals of the
// server instance this one replaces before the thread starts.
struct RelayStats {
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> bytes_relayed{0};
    std::atomic<std::uint64_t> last_allocation{0};  // UNIX seconds, 0 for none
    std::atomic<std::uint64_t> carried_bytes{0};
    std::atomic<std::uint64_t> carried_last_allocation{0};
};

// The local relay ports of the bridged server's live allocations, for the peer mesh. A holder
// that fails while writing leaves the set poisoned, and every later use is refused.
class ActiveRelayPorts {
public:
    // The ports, ascending; nullopt when poisoned.
    std::optional<std::vector<std::uint16_t>> snapshot() const;
    std::optional<bool> contains(std::uint16_t port) const;
    // Replaces the contents when they differ from `ports` (ascending); false when poisoned.
    bool publish(const std::vector<std::uint16_t>& ports);
    // Empties the set; false when poisoned.
    bool clear();
    bool poisoned() const { return poisoned_.load(); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::vector<std::uint16_t> ports_;
};

// One peer advert as the bridged body needs it.
struct PeerAliasEntry {
    Ipv4Octets alias{};
    std::uint64_t expiration = 0;  // UNIX seconds
};

// The bridged body's view of the private node's peer table, which the private node provides.
class PeerTableView {
public:
    virtual ~PeerTableView() = default;
    // The alias and expiration of every advert, copied under the table's read lock; nullopt
    // when that lock is poisoned.
    virtual std::optional<std::vector<PeerAliasEntry>> read_aliases() const = 0;
};

struct SupervisedRelayWorker {
    std::unique_ptr<TurnServer> server;
    std::shared_ptr<RelayStopFlag> stop;
    std::shared_ptr<RelayStats> stats;
};

struct BridgedRelayWorker {
    std::unique_ptr<TurnServer> server;
    std::shared_ptr<RelayStopFlag> stop;
    std::shared_ptr<const PeerTableView> peers;
    std::shared_ptr<ActiveRelayPorts> ports;
    TurnClock* clock = nullptr;  // wall clock for advert expiry; the system clock when null
};

inline constexpr std::chrono::milliseconds supervised_step{50};
inline constexpr std::chrono::milliseconds bridged_step{20};

// Steps the server (50 ms waits) and publishes the statistics after each step until the stop
// flag is set or the readiness wait fails; never sets the flag itself.
void supervised_relay_loop(SupervisedRelayWorker worker);

// Keeps the server's peer aliases equal to the live adverts' aliases, steps the server (20 ms
// waits) and publishes its relay ports, until the stop flag is set, a lock is poisoned, the
// aliases cannot be taken or the readiness wait fails. On its way out it empties the ports and
// sets the stop flag.
void bridged_relay_loop(BridgedRelayWorker worker);

// ---- the thread and its handle ---------------------------------------------------------------

inline constexpr const char* relay_thread_name = "vemo-forwarding";

// Where a relay thread's server listens, read before the thread took the server.
struct RelayListeners {
    SocketAddress udp;
    SocketAddress tcp;
    std::optional<SocketAddress> tls;
};

// The totals of the server instances that a new supervised one replaces.
struct CarriedRelayTotals {
    std::uint64_t bytes = 0;
    std::uint64_t last_allocation = 0;  // UNIX seconds, 0 for none
};

// What else a supervised thread's server may be built with.
struct RelayThreadSetup {
    TurnServerEnv env;
    std::optional<TlsListener> tls;
    std::shared_ptr<RelayStopFlag> stop;  // a fresh cleared flag when null
};

// The handle of a running "vemo-forwarding" thread. Dropping it sets the stop flag and joins
// the thread; the flag and the statistics stay readable through the handle until then.
class RelayThread {
public:
    RelayThread() = default;
    RelayThread(RelayThread&& other) noexcept;
    RelayThread& operator=(RelayThread&& other) noexcept;
    RelayThread(const RelayThread&) = delete;
    RelayThread& operator=(const RelayThread&) = delete;
    ~RelayThread();

    const std::shared_ptr<RelayStopFlag>& stop_flag() const { return stop_; }
    // Null for a bridged thread.
    const std::shared_ptr<RelayStats>& stats() const { return stats_; }
    const RelayListeners& listeners() const { return listeners_; }

    // True once the body returned: after a stop, or by itself (a failed readiness wait, or the
    // bridged body's own end). A handle without a thread counts as ended.
    bool finished() const;
    // Sets the stop flag (sequentially consistent); the thread ends within one step.
    void request_stop();
    // Waits for the body to return without asking it to; then the handle holds no thread.
    void join();
    // request_stop, then join.
    void stop();

    struct Started;

private:
    friend Result<RelayThread, std::error_code> start_relay_thread(Started started);
    std::optional<pthread_t> thread_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::shared_ptr<RelayStopFlag> stop_;
    std::shared_ptr<RelayStats> stats_;
    RelayListeners listeners_;
};

// Builds the server on the caller's thread, then runs supervised_relay_loop with it on a new
// "vemo-forwarding" thread (2 MiB stack), with a statistics record that carries the totals
// given. Nothing is left running when it fails.
Result<RelayThread, TurnStartError> spawn_relay_thread(TurnServerConfig config, CarriedRelayTotals carried = {},
                                                       RelayThreadSetup setup = {});
// The same for a server, flag and statistics the caller built.
Result<RelayThread, std::error_code> spawn_relay_thread(SupervisedRelayWorker worker);
// bridged_relay_loop on a new "vemo-forwarding" thread; the handle has no statistics.
Result<RelayThread, std::error_code> spawn_relay_thread(BridgedRelayWorker worker);

}  // namespace vemo::relay
