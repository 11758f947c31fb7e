#include "service/supervised/emitter.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace vemo {

bool is_state_line(std::string_view event) {
    return event == "ready" || event == "urls" || event == "status" || event == "control";
}

namespace {

// stdio's lock on stdout is the process's standard-output lock: any other writer through stdio
// waits for the whole line, and its own buffered bytes go out first.
class StdoutLock {
public:
    StdoutLock() {
        ::flockfile(stdout);
        std::fflush(stdout);
    }
    ~StdoutLock() { ::funlockfile(stdout); }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

// Waits at most `wait` for room; -1 for an output that will never take anything again.
int wait_for_room(int fd, std::chrono::milliseconds wait) {
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLNVAL))) return -1;
        return ready > 0 && (p.revents & POLLOUT) ? 1 : 0;
    }
}

}  // namespace

SupervisorLineWriter::SupervisorLineWriter(int fd, std::chrono::milliseconds patience) : fd_(fd), patience_(patience) {}

std::size_t SupervisorLineWriter::waiting() const {
    StdoutLock lock;
    return kept_.size();
}

bool SupervisorLineWriter::broken() const {
    StdoutLock lock;
    return broken_;
}

bool SupervisorLineWriter::write_whole(std::string_view line) {
    if (broken_ || wait_for_room(fd_, std::chrono::milliseconds(0)) <= 0) return false;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        const bool started = rest.size() < line.size();
        if (n < 0 && errno == EAGAIN && started) {
            // Part of the line is out (an output that is not a pipe, set non-blocking by whoever
            // shares it): the rest must follow, or the next line would be glued to a half one.
            if (wait_for_room(fd_, patience_) > 0) continue;
            broken_ = true;
            return true;  // nothing more can be done for this line
        }
        if (n <= 0) {
            if (started) broken_ = true;
            return started;  // nothing went out: the line can still wait or be dropped whole
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void SupervisorLineWriter::write_kept() {
    while (!kept_.empty() && write_whole(kept_.front().line)) kept_.erase(kept_.begin());
}

void SupervisorLineWriter::write_line(std::string_view event, std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    StdoutLock lock;
    if (broken_) return;
    write_kept();
    if (kept_.empty() && write_whole(line)) return;
    if (!is_state_line(event)) return;  // dropped whole
    std::erase_if(kept_, [event](const Kept& k) { return k.event == event; });
    kept_.push_back({std::string(event), std::move(line)});
}

void SupervisorLineWriter::retry() {
    StdoutLock lock;
    if (!broken_) write_kept();
}

SupervisorEmitter make_stdout_emitter() { return std::make_shared<SupervisorLineWriter>(STDOUT_FILENO); }

void emit_supervisor_event(const SupervisorEmitter& emitter, const json& value) {
    if (emitter) emitter->write_line(value.value("event", ""), write_json(value));
}

json status_event_json(const StatusSnapshot& s) {
    return json{{"allocations", s.allocations},
                {"bytesRelayed", s.bytes_relayed},
                {"event", "status"},
                {"lastAllocation", s.last_allocation ? json(*s.last_allocation) : json(nullptr)},
                {"v", 1u}};
}

std::vector<json> TickReporter::tick(std::size_t live,
                                     const std::function<std::optional<StatusSnapshot>()>& read_stats) {
    std::vector<json> lines;
    if ((live == 0) != (live_ == 0)) lines.push_back(control_event_json(live));
    live_ = live;
    if (++ticks_ % status_every == 0) {
        const std::optional<StatusSnapshot> now = read_stats();
        if (now && *now != reported_) {
            lines.push_back(status_event_json(*now));
            reported_ = *now;
        }
    }
    return lines;
}

json relay_urls_json(const SupervisedOptions& o) {
    const std::string host = "turn:" + format_ipv4(o.public_ip) + ":";
    return json::array({host + std::to_string(o.public_udp_port) + "?transport=udp",
                        host + std::to_string(o.public_tcp_port) + "?transport=tcp"});
}

json relay_port_map_json(const SupervisedOptions& o) {
    json pairs = json::array();
    for (const auto& p : o.relay_port_map) pairs.push_back(json::array({p.local, p.public_port}));
    return pairs;
}

json ready_event_json(const SupervisedOptions& o, std::string_view endpoint, std::string_view pairing_id) {
    return json{{"endpoint", endpoint},       {"event", "ready"},
                {"pairing", pairing_id},      {"relayPortMap", relay_port_map_json(o)},
                {"urls", relay_urls_json(o)}, {"v", 1u}};
}

json control_event_json(std::uint64_t live_relays) {
    return json{{"event", "control"}, {"relays", live_relays}, {"v", 1u}};
}

json urls_event_json(const SupervisedOptions& o) {
    return json{{"event", "urls"}, {"relayPortMap", relay_port_map_json(o)}, {"urls", relay_urls_json(o)}, {"v", 1u}};
}

}  // namespace vemo
