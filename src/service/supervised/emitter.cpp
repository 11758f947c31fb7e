#include "service/supervised/emitter.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

namespace vemo {

SupervisorLineWriter::SupervisorLineWriter(int fd, std::chrono::milliseconds patience)
    : fd_(fd), patience_(patience), gave_up_(std::make_shared<std::atomic<bool>>(false)) {}

bool SupervisorLineWriter::gave_up() const { return gave_up_->load(); }

void SupervisorLineWriter::write_line(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    // stdio's lock on stdout is the process's standard-output lock: any other writer through
    // stdio waits for the whole line, and its own buffered bytes go out first.
    ::flockfile(stdout);
    std::fflush(stdout);
    if (!gave_up_->load()) {
        const auto deadline = std::chrono::steady_clock::now() + patience_;
        std::string_view rest = line;
        while (!rest.empty()) {
            // Wait for room first, so a full pipe costs at most the patience and never a
            // write that blocks without end.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                gave_up_->store(true);
                break;
            }
            if (ready < 0 || (p.revents & (POLLERR | POLLNVAL))) break;  // the line is lost
            ssize_t n = ::write(fd_, rest.data(), rest.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;  // a reader that went away: lost, as every later line will be
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    ::funlockfile(stdout);
}

SupervisorEmitter make_stdout_emitter() {
    auto writer = std::make_shared<SupervisorLineWriter>(STDOUT_FILENO);
    return std::make_shared<const std::function<void(std::string_view)>>(
        [writer](std::string_view text) { writer->write_line(text); });
}

void emit_supervisor_event(const SupervisorEmitter& emitter, const json& value) {
    if (emitter) (*emitter)(write_json(value));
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
