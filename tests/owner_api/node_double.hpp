#pragma once
// A running private node as the owner API sees it, without a mesh or a relay thread: the wake-ups
// and relay sets it is handed are recorded, and the test sets how many control relays are live.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "link/advert.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "service/owner_api/node_handle.hpp"

namespace vemo::test {

// The 32 seed bytes are all equal to seed. Failure throws, so every caller gets a non-null
// identity, and different seeds give the distinct node keys the tests compare.
inline std::shared_ptr<const link::NodeIdentity> identity_from_seed(std::uint8_t seed) {
    auto identity = link::derive_identity(Bytes(32, seed));
    if (!identity) throw std::runtime_error("identity");
    return std::make_shared<const link::NodeIdentity>(*identity);
}

// An fd-prefixed unique local IPv6 address, all zero except the last byte, on the peer link port.
inline SocketAddress peer_socket(std::uint8_t last) {
    Ipv6Octets a{};
    a[0] = 0xfd;
    a[15] = last;
    return SocketAddress::v6(a, link::peer_link_port);
}

struct NodeDouble {
    std::shared_ptr<NodeHandle> handle;
    std::shared_ptr<std::atomic<std::uint64_t>> live = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> mesh_done = std::make_shared<std::atomic<bool>>(false);

    struct Record {
        std::mutex mutex;
        std::vector<std::vector<link::PeerAdvert>> wakes;
        std::vector<link::RelaySet> relay_sets;
    };
    std::shared_ptr<Record> record = std::make_shared<Record>();

    // Passing with_control false leaves the control link unset, for tests of a node whose control
    // channel has not started.
    explicit NodeDouble(std::uint8_t seed = 0x51, bool with_control = true, SocketAddress address = peer_socket(1)) {
        NodeParts parts;
        parts.identity = identity_from_seed(seed);
        parts.control_relays = {"wss://relay.example.com"};
        parts.peer_table = std::make_shared<PeerTable>();
        parts.connected_peers = std::make_shared<std::atomic<std::uint64_t>>(3);
        parts.relay_stop = std::make_shared<std::atomic<bool>>(false);
        parts.mesh_finished = [done = mesh_done] { return done->load(); };
        parts.peer_address = address;
        parts.peer_wake = [r = record](const std::vector<link::PeerAdvert>& peers) {
            std::lock_guard lock(r->mutex);
            r->wakes.push_back(peers);
        };
        handle = std::make_shared<NodeHandle>(std::move(parts));
        if (with_control) connect_control();
    }

    void connect_control() {
        ControlLink link;
        link.set_relays = [r = record](const link::RelaySet& set) {
            std::lock_guard lock(r->mutex);
            r->relay_sets.push_back(set);
        };
        link.live_relays = [l = live] { return l->load(); };
        handle->set_control(std::move(link));
    }

    std::size_t wake_count() {
        std::lock_guard lock(record->mutex);
        return record->wakes.size();
    }
    std::vector<link::PeerAdvert> last_wake() {
        std::lock_guard lock(record->mutex);
        // An empty list stands for "no wake yet" rather than failing.
        return record->wakes.empty() ? std::vector<link::PeerAdvert>{} : record->wakes.back();
    }
    std::vector<link::RelaySet> relay_sets() {
        std::lock_guard lock(record->mutex);
        return record->relay_sets;
    }
    std::size_t peer_table_size() {
        // A failed read counts as an empty table.
        auto table = handle->peer_table->read();
        return table ? (*table)->size() : 0;
    }
};

}  // namespace vemo::test
