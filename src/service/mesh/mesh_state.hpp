#pragma once
// What one private-node start shares, read-only, with the mesh supervisor and every link,
// receive and bridge task. The shared objects inside carry their own locks.
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/address.hpp"
#include "common/clock.hpp"
#include "link/identity.hpp"
#include "relay/relay_threads.hpp"
#include "service/owner_api/node_handle.hpp"

namespace vemo::mesh {

using namespace std::chrono_literals;

// The mesh's timers, in one place.
inline constexpr auto mesh_tick = 1s;
inline constexpr auto handshake_time = 3s;
inline constexpr auto dial_time = 22s;
inline constexpr auto resolver_answer_time = 8s;
inline constexpr auto connect_time = 10s;
inline constexpr auto accepted_link_wait = 2s;
inline constexpr auto attempt_pause = 300ms;
inline constexpr auto keepalive_interval = 15s;
inline constexpr auto silence_limit = 45s;
inline constexpr auto frame_body_time = 3s;
inline constexpr auto frame_write_time = 2s;

struct MeshState {
    // Both or neither: the private resolver and the peer-name zone.
    std::optional<boost::asio::ip::udp::endpoint> resolver;
    std::optional<std::string> zone;
    std::shared_ptr<const link::NodeIdentity> identity;
    std::shared_ptr<PeerTable> peer_table;
    std::shared_ptr<relay::ActiveRelayPorts> active_relay_ports;
    std::shared_ptr<std::atomic<std::uint64_t>> connected_peers;
    Ipv4Octets own_alias{};
    // Both clocks of the mesh's timers and "now"s: the real ones, or a test's hand-moved clock.
    // Socket deadlines (connect, handshake, frame reads and writes) stay on the steady clock.
    Clock* clock = &real_clock();
};

// The peer's stored advert when the table holds one whose expiration is after `now`; nullopt
// when it holds none, it has expired, or the table's lock is poisoned.
std::optional<link::PeerAdvert> live_advert(PeerTable& table, const std::string& key_hex, std::uint64_t now);

}  // namespace vemo::mesh
