#pragma once
// The supervisor pipe: one compact JSON object per line on standard output, keys in byte
// order, for the app that started the node. The line builders are pure; the writer is the one
// place that touches the descriptor.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

// Writes one line (the text without its newline). Shared by everything that reports to the
// supervisor; never fails: a line that cannot be written is lost.
using SupervisorEmitter = std::shared_ptr<const std::function<void(std::string_view)>>;

// How long one line may wait for room in a full pipe before the writer gives up on the reader.
inline constexpr std::chrono::milliseconds supervisor_write_patience{2000};

// Writes whole lines to a descriptor under the process's standard-output lock. A line waits at
// most `patience` for room in the pipe; after one line has run out of patience the reader
// counts as gone and every later line is dropped at once (a half-written line cannot be taken
// back, and the node's own stop must not hang on a supervisor that stopped reading).
class SupervisorLineWriter {
public:
    explicit SupervisorLineWriter(int fd, std::chrono::milliseconds patience = supervisor_write_patience);
    void write_line(std::string_view text);
    bool gave_up() const;

private:
    int fd_;
    std::chrono::milliseconds patience_;
    std::shared_ptr<std::atomic<bool>> gave_up_;
};

// The emitter of the process: lines to standard output.
SupervisorEmitter make_stdout_emitter();

// Writes the value as one compact line.
void emit_supervisor_event(const SupervisorEmitter& emitter, const json& value);

// The relay's statistics as the supervisor sees them; last_allocation absent until an outside
// client has allocated.
struct StatusSnapshot {
    std::uint64_t allocations = 0;
    std::uint64_t bytes_relayed = 0;
    std::optional<std::uint64_t> last_allocation;
    bool operator==(const StatusSnapshot&) const = default;
};

json status_event_json(const StatusSnapshot& snapshot);

// What each one-second tick of the main loop reports: a "control" line when the number of live
// control relays crosses zero either way, and on every fifth tick a "status" line when the
// relay's statistics differ from those last reported.
class TickReporter {
public:
    static constexpr std::uint64_t status_every = 5;
    explicit TickReporter(StatusSnapshot reported) : reported_(reported) {}
    // read_stats is called only on the ticks that compare. It gives none while the relay moves
    // to new router ports: that tick compares nothing, and the control check runs as always.
    std::vector<json> tick(std::size_t live_relays, const std::function<std::optional<StatusSnapshot>()>& read_stats);

private:
    std::uint64_t ticks_ = 0;
    std::size_t live_ = 0;
    StatusSnapshot reported_;
};
// "turn:" address ":" port "?transport=udp", then the same for TCP.
json relay_urls_json(const SupervisedOptions& options);
// [[local, public], ...] in the options' order.
json relay_port_map_json(const SupervisedOptions& options);
json ready_event_json(const SupervisedOptions& options, std::string_view endpoint, std::string_view pairing_id);
json control_event_json(std::uint64_t live_relays);
json urls_event_json(const SupervisedOptions& options);

}  // namespace vemo
