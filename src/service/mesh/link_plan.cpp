/*
 * Decides link changes without side effects: expired adverts are pruned, then running tasks are
 * sorted into stops and table peers into starts.
 */
#include "service/mesh/link_plan.hpp"

#include <algorithm>

namespace vemo::mesh {

void prune_expired(PeerAdverts& table, std::uint64_t now) {
    std::erase_if(table, [now](const auto& item) { return item.second.expiration <= now; });
}

LinkPlan plan_links(const PeerAdverts& table, const std::map<std::string, RunningLink>& running) {
    LinkPlan plan;
    for (const auto& [key, link] : running) {
        auto found = table.find(key);
        // A peer absent from the table, or whose advert's address or name changed, or whose task
        // ended, is stopped.
        const bool keep = found != table.end() && found->second.address == link.address &&
                          found->second.name == link.name && !link.ended;
        if (!keep) plan.stop.push_back(key);
    }
    for (const auto& [key, advert] : table) {
        auto found = running.find(key);
        // For example, an advert whose address changed puts its key in both stop and start, which
        // replaces its task.
        const bool kept =
            found != running.end() && std::find(plan.stop.begin(), plan.stop.end(), key) == plan.stop.end();
        if (!kept) plan.start.push_back(key);
    }
    return plan;
}

}  // namespace vemo::mesh
