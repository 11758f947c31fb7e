#pragma once
// The running private node as the owner API sees it. The private-node start gathers its parts and
// builds one, puts it in the service state's node slot, and hands it the node's running parts
// (mesh task, relay thread), which stop when the last reference to the handle goes.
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

// What a running node is made of, as the private-node start gathers them.
struct NodeParts {
    std::vector<std::string> control_relays;  // the node's default relay list
    std::optional<std::string> peer_name;
    std::shared_ptr<const link::NodeIdentity> identity;
    SocketAddress peer_address;
    bool local_test = false;
    std::shared_ptr<PeerTable> peer_table;
    std::shared_ptr<std::atomic<std::uint64_t>> connected_peers;
    std::function<void(const std::vector<link::PeerAdvert>&)> peer_wake;  // wakes the mesh with the new set
    std::shared_ptr<std::atomic<bool>> relay_stop;
    std::function<bool()> mesh_finished;
};

// The node's running parts, which the owner API never looks into: dropping them stops the node.
class NodeRunning {
public:
    virtual ~NodeRunning() = default;
};

class NodeHandle {
public:
    // The peer directory starts empty, for the node's own key.
    explicit NodeHandle(NodeParts parts, std::unique_ptr<NodeRunning> running = nullptr)
        : control_relays(std::move(parts.control_relays)),
          peer_name(std::move(parts.peer_name)),
          identity(std::move(parts.identity)),
          peer_address(parts.peer_address),
          local_test(parts.local_test),
          peer_table(std::move(parts.peer_table)),
          connected_peers(std::move(parts.connected_peers)),
          peer_wake(std::move(parts.peer_wake)),
          relay_stop(std::move(parts.relay_stop)),
          mesh_finished(std::move(parts.mesh_finished)),
          directory(link::PeerDirectory(identity ? identity->public_key_hex() : std::string())),
          running_(std::move(running)) {}
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;

    // Read-only after construction.
    const std::vector<std::string> control_relays;  // the node's default relay list
    const std::optional<std::string> peer_name;
    const std::shared_ptr<const link::NodeIdentity> identity;
    const SocketAddress peer_address;
    const bool local_test;
    const std::shared_ptr<PeerTable> peer_table;
    const std::shared_ptr<std::atomic<std::uint64_t>> connected_peers;
    const std::function<void(const std::vector<link::PeerAdvert>&)> peer_wake;  // wakes the mesh with the new set
    const std::shared_ptr<std::atomic<bool>> relay_stop;
    const std::function<bool()> mesh_finished;

    // Kept by the owner API, each under its own lock: the node's own peer advert with its build
    // time (wall-clock UNIX seconds), and its peer route directory.
    PoisonMutex<std::optional<std::pair<link::Event, std::uint64_t>>> advert_cache;
    PoisonMutex<link::PeerDirectory> directory;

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
    // Last, so it goes first: the node stops while everything above still stands.
    std::unique_ptr<NodeRunning> running_;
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
