#pragma once
// The mesh supervisor's link tasks: one per peer of the table, each with the capacity-one slot
// through which the supervisor hands it the link its peer opened. Used on the mesh's strand only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "service/mesh/link_plan.hpp"
#include "service/mesh/peer_link.hpp"
#include "service/task_handle.hpp"

namespace vemo::mesh {

class LinkMap {
public:
    // Starts the link task of one peer (run_peer_link on the strand, or a test's stand-in).
    using StartLink = std::function<TaskHandle(const link::PeerAdvert& advert, std::shared_ptr<AcceptedSlot> slot)>;

    LinkMap(asio::any_io_executor strand, StartLink start) : strand_(std::move(strand)), start_(std::move(start)) {}
    LinkMap(const LinkMap&) = delete;
    LinkMap& operator=(const LinkMap&) = delete;
    // Aborts every task and closes every slot.
    ~LinkMap() = default;

    // Carries out plan_links against the table's copy: stopped tasks are aborted and their
    // slots closed, then the new ones are started.
    void replan(const PeerAdverts& table);

    // Hands a link that `peer_key_hex` opened to that peer's task. False, and the link is dropped
    // (its connection closes), when the peer has no task or its task has not yet taken the link
    // handed to it before.
    bool deliver(const std::string& peer_key_hex, PeerLink link);

    // The peer's task (which may have ended by itself since the last replan), or null. Valid
    // until the next replan.
    const TaskHandle* task(const std::string& peer_key_hex) const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        RunningLink facts;
        std::shared_ptr<AcceptedSlot> slot;
        TaskHandle task;

        Entry() = default;
        Entry(Entry&&) = default;
        Entry& operator=(Entry&&) = default;
        ~Entry();
    };

    asio::any_io_executor strand_;
    StartLink start_;
    std::map<std::string, Entry> entries_;
};

}  // namespace vemo::mesh
