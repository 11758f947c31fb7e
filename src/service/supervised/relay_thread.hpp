#pragma once
// Supervised mode's relay: the TURN server configuration from the options, and a small handle
// on the "vemo-forwarding" thread that runs it. (Stand-in until the relay library offers its
// own relay-thread handle; the shape is the same: stop flag, statistics, join on drop.)
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "relay/config.hpp"
#include "relay/relay_threads.hpp"
#include "service/supervised/emitter.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

inline constexpr const char* forwarding_thread = "vemo-forwarding";

// Totals a new relay thread continues from the one it replaces.
struct CarriedCounters {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> last_allocation;
};

relay::TurnServerConfig relay_config(const SupervisedOptions& options);

class SupervisedRelayThread {
public:
    // Builds the server on the calling thread (it opens every socket), then starts the thread.
    // Nothing is left running on failure; the text says why.
    static Result<std::unique_ptr<SupervisedRelayThread>, std::string> spawn(relay::TurnServerConfig config,
                                                                             CarriedCounters carried);
    // Sets the stop flag and joins: blocks for up to one step of the thread.
    ~SupervisedRelayThread();
    SupervisedRelayThread(const SupervisedRelayThread&) = delete;
    SupervisedRelayThread& operator=(const SupervisedRelayThread&) = delete;

    // The thread's loop has returned (its readiness wait failed).
    bool ended() const { return finished_->load(); }
    StatusSnapshot snapshot() const;
    CarriedCounters carried() const;

private:
    SupervisedRelayThread() = default;
    std::shared_ptr<relay::RelayStopFlag> stop_;
    std::shared_ptr<relay::RelayStats> stats_;
    std::shared_ptr<std::atomic<bool>> finished_;
    pthread_t thread_{};
};

}  // namespace vemo
