/*
 * Keeps one entry per peer with its start facts, slot and task. replan reports each task's
 * liveness to plan_links, erases the stopped entries and starts the new ones.
 */
#include "service/mesh/link_map.hpp"

namespace vemo::mesh {

// A moved-from entry has a null slot, hence the check; otherwise the slot is closed and any link
// waiting in it is dropped.
LinkMap::Entry::~Entry() {
    task.abort();
    if (slot) {
        slot->closed = true;
        slot->link.reset();
    }
}

void LinkMap::replan(const PeerAdverts& table) {
    std::map<std::string, RunningLink> running;
    for (const auto& [key, entry] : entries_) {
        running[key] = entry.facts;
        // A task that finished by itself is reported as ended, so plan_links stops it and starts a
        // fresh one.
        running[key].ended = !entry.task.running();
    }
    const LinkPlan plan = plan_links(table, running);
    // Stops come first: a restarted peer appears in both lists, and emplace would not replace an
    // entry still present.
    for (const auto& key : plan.stop) entries_.erase(key);
    for (const auto& key : plan.start) {
        const link::PeerAdvert& advert = table.at(key);
        Entry entry;
        entry.facts = RunningLink{advert.name, advert.address, false};
        entry.slot = std::make_shared<AcceptedSlot>(strand_);
        entry.task = start_(advert, entry.slot);
        entries_.emplace(key, std::move(entry));
    }
}

bool LinkMap::deliver(const std::string& peer_key_hex, PeerLink link) {
    auto found = entries_.find(peer_key_hex);
    if (found == entries_.end()) return false;
    return found->second.slot->offer(std::move(link));
}

const TaskHandle* LinkMap::task(const std::string& peer_key_hex) const {
    auto found = entries_.find(peer_key_hex);
    return found == entries_.end() ? nullptr : &found->second.task;
}

}  // namespace vemo::mesh
