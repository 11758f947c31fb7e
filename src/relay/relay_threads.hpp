#pragma once
// The two bodies of the "vemo-forwarding" thread, which owns a TurnServer and steps it until a
// shared stop flag says otherwise, and the records it shares with its owner: the supervised
// body publishes statistics, the bridged body follows the private node's peers and publishes
// the relay ports in use. Whoever starts the thread builds the server and these records.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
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

}  // namespace vemo::relay
