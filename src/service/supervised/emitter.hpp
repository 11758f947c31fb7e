#pragma once
// The supervisor pipe: one compact JSON object per line on standard output, keys in byte
// order, for the app that started the node. The line builders are pure; the writer is the one
// place that touches the descriptor.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "service/supervised/options.hpp"

namespace vemo {

// Where supervised mode's lines go; shared by everything that reports to the supervisor.
// Writing never blocks on the reader and never fails: a line that cannot go out now is kept or
// dropped whole, as the writer below decides.
class SupervisorOutput {
public:
    virtual ~SupervisorOutput() = default;
    // One line: the text without its newline, and the word of its "event" key.
    virtual void write_line(std::string_view event, std::string_view text) = 0;
    // Writes the lines kept for later when there is room now; the main loop calls it every tick.
    virtual void retry() {}
};
using SupervisorEmitter = std::shared_ptr<SupervisorOutput>;

// Lines that state what holds now ("ready", "urls", "status", "control"): a later line of the
// same event replaces an earlier one as a whole. "portmap" lines tell what happened.
bool is_state_line(std::string_view event);

// How long the rest of a line that went out only in part may wait for room (only outputs other
// than a pipe ever take part of a line).
inline constexpr std::chrono::milliseconds supervisor_write_patience{2000};

// Writes whole lines to a descriptor under the process's standard-output lock, never waiting for
// a reader that has stopped reading. A line goes out only when the descriptor has room now (for a
// pipe: a free page); every line of supervised mode is shorter than PIPE_BUF, so a pipe with room
// takes it whole at once. A line that finds no room is dropped whole when it tells what happened, and kept when
// it states what holds now: the newest of each such event waits (replacing an older one of its
// event), and once there is room again the kept lines go out first, in the order they were made,
// before any newer line. So a supervisor that was slow for a while still learns the node's
// present state (its URLs, its statistics, that it is ready) and then reads every new line.
class SupervisorLineWriter final : public SupervisorOutput {
public:
    explicit SupervisorLineWriter(int fd, std::chrono::milliseconds patience = supervisor_write_patience);
    void write_line(std::string_view event, std::string_view text) override;
    void retry() override;
    // Lines kept for later, oldest first.
    std::size_t waiting() const;
    // True once a line was cut short and could not be finished: the stream holds half a line,
    // and every later line is dropped rather than glued to it.
    bool broken() const;

private:
    struct Kept {
        std::string event;
        std::string line;  // with its newline
    };
    // Both with the standard-output lock held.
    void write_kept();
    bool write_whole(std::string_view line);

    int fd_;
    std::chrono::milliseconds patience_;
    std::vector<Kept> kept_;
    bool broken_ = false;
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
