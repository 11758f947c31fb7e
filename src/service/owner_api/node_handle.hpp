#pragma once
// The running private node as the owner API sees it. The private-node start builds one, puts it
// in the service state's node slot and keeps its own running parts (mesh task, relay thread) in a
// type derived from this one, whose destructor stops them when the last reference goes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "link/advert.hpp"
#include "link/event.hpp"
#include "link/identity.hpp"
#include "link/peer_directory.hpp"
#include "link/relay_set.hpp"
#include "service/owner_api/poison_lock.hpp"

namespace vemo {

inline constexpr std::size_t max_applied_peers = 8;

// Peer public key hex -> its advert; written whole by the owner API, read by the mesh and the
// bridged relay thread.
using PeerTable = PoisonSharedMutex<std::map<std::string, link::PeerAdvert>>;

// The node's end of its control channel: a second sender of the channel's relay set and its
// count of live relay subscriptions.
struct ControlLink {
    std::function<void(const link::RelaySet&)> set_relays;
    std::function<std::uint64_t()> live_relays;
};

struct NodeHandle {
    explicit NodeHandle(link::PeerDirectory empty_directory) : directory(std::move(empty_directory)) {}
    virtual ~NodeHandle() = default;
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;

    std::vector<std::string> control_relays;  // the node's default relay list
    std::optional<std::string> peer_name;
    std::shared_ptr<const link::NodeIdentity> identity;
    std::function<void(const std::vector<link::PeerAdvert>&)> peer_wake;  // wakes the mesh with the new set
    std::shared_ptr<PeerTable> peer_table;
    std::shared_ptr<std::atomic<std::uint64_t>> connected_peers;
    std::shared_ptr<std::atomic<bool>> relay_stop;
    std::function<bool()> mesh_finished;
    // The node's own peer advert and its build time (wall-clock UNIX seconds).
    PoisonMutex<std::optional<std::pair<link::Event, std::uint64_t>>> advert_cache;
    SocketAddress peer_address;
    PoisonMutex<link::PeerDirectory> directory;
    bool local_test = false;

    // The control link is set once, after the control channel has started.
    bool set_control(ControlLink link) {
        std::lock_guard lock(control_mutex_);
        if (control_) return false;
        control_ = std::make_shared<const ControlLink>(std::move(link));
        return true;
    }
    std::shared_ptr<const ControlLink> control() const {
        std::lock_guard lock(control_mutex_);
        return control_;
    }

    bool relay_stopped() const { return relay_stop && relay_stop->load(); }
    bool mesh_ended() const { return mesh_finished && mesh_finished(); }

private:
    mutable std::mutex control_mutex_;
    std::shared_ptr<const ControlLink> control_;
};

// Node operations of the owner API. "Peer link refused" is the only failure of each.
struct PeerLinkRefused {};

// Checks every advert again, requires distinct aliases (and none equal to the node's own), and
// replaces the peer table whole; then wakes the mesh.
Result<void, PeerLinkRefused> apply_peer_routes(NodeHandle& node, const std::vector<link::PeerAdvert>& peers,
                                                std::uint64_t now);
// The node's own signed peer advert, rebuilt when older than 239 s.
Result<link::Event, PeerLinkRefused> cached_peer_advert(NodeHandle& node, std::uint64_t now);

}  // namespace vemo
