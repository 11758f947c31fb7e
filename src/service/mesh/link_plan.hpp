#pragma once
// The mesh supervisor's replan, as a decision: which adverts have expired, which running link
// tasks stay, and which peers get a new one. Pure: the table, the running links and "now" in,
// the answer out; the supervisor carries it out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/address.hpp"
#include "link/advert.hpp"

namespace vemo::mesh {

using PeerAdverts = std::map<std::string, link::PeerAdvert>;  // peer key hex -> advert

// What the supervisor knows of the link task it runs for one peer.
struct RunningLink {
    std::optional<std::string> name;  // the advert's, when the task was started
    SocketAddress address;
    bool ended = false;  // the task has completed
};

struct LinkPlan {
    std::vector<std::string> stop;   // peers whose task is aborted (and dropped)
    std::vector<std::string> start;  // peers that get a new task, after the stops
};

// Removes every advert whose expiration is at or before `now` (UNIX seconds).
void prune_expired(PeerAdverts& table, std::uint64_t now);

// A running task stays only while the table holds its peer with the same address (every field)
// and the same name, and the task has not ended; every other one stops. Every peer of the table
// without a task that stays gets a new one, so a changed advert replaces its peer's task.
LinkPlan plan_links(const PeerAdverts& table, const std::map<std::string, RunningLink>& running);

}  // namespace vemo::mesh
