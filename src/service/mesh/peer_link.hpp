#pragma once
// One peer link: the dialer's and the acceptor's handshakes, the connected link (sender,
// keepalives, receive task) and the link task that owns the bridge sockets and keeps
// reconnecting. Everything runs on the mesh's strand.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "service/bell.hpp"
#include "service/mesh/link_handshake.hpp"
#include "service/mesh/mesh_state.hpp"
#include "service/mesh/peer_socket.hpp"

namespace vemo::mesh {

// A connected and authenticated link, handed from whoever completed the handshake to the link
// task that runs it.
struct PeerLink {
    std::shared_ptr<tcp::socket> socket;
    LinkKeys keys;
};

// A relay datagram on its way from a bridge socket to the peer.
struct BridgeDatagram {
    std::uint16_t source_port = 0;       // the own relay allocation's port
    std::uint16_t destination_port = 0;  // the bridge socket's port
    Bytes payload;
};

inline constexpr std::size_t datagram_queue_capacity = 32;

// The link task's datagram queue: 32 bridge receivers in, the current connection's sender out.
// It outlives the connections, so datagrams queued while the peer is away go out on the next.
struct DatagramQueue {
    explicit DatagramQueue(asio::any_io_executor strand) : bell(std::move(strand)) {}
    std::deque<BridgeDatagram> items;
    Bell bell;
    // Never waits; false when full.
    bool offer(BridgeDatagram d) {
        if (items.size() >= datagram_queue_capacity) return false;
        items.push_back(std::move(d));
        bell.ring();
        return true;
    }
};

// Capacity-one slot through which the supervisor hands a link task the link its peer opened.
struct AcceptedSlot {
    explicit AcceptedSlot(asio::any_io_executor strand) : bell(std::move(strand)) {}
    std::optional<PeerLink> link;
    bool closed = false;
    Bell bell;
    // False (the link is dropped, closing its connection) when full or closed.
    bool offer(PeerLink l) {
        if (link || closed) return false;
        link = std::move(l);
        bell.ring();
        return true;
    }
};

using BridgeSockets = std::vector<std::shared_ptr<udp::socket>>;

// The dialer's side on a connected socket: hello, handshake events, keys.
asio::awaitable<Result<LinkKeys, boost::system::error_code>> dial_handshake(tcp::socket& socket, const MeshState& mesh,
                                                                            const link::PeerAdvert& advert,
                                                                            MonoTime deadline);
// The acceptor's side: the dialer's key hex and the keys. `first_frame`, when given, is called
// once the dialer's handshake event has arrived with a valid signature.
struct AcceptedHandshake {
    std::string peer_key_hex;
    LinkKeys keys;
};
asio::awaitable<Result<AcceptedHandshake, boost::system::error_code>> accept_handshake(
    tcp::socket& socket, const MeshState& mesh, MonoTime deadline, std::function<void()> first_frame = {});

// Runs a connected link until it ends, with its cause. The budgets are bytes per second in each
// direction (smaller only in tests).
asio::awaitable<boost::system::error_code> run_connected_link(
    PeerLink connection, std::shared_ptr<const MeshState> mesh, std::string peer_key_hex,
    std::shared_ptr<BridgeSockets> sockets, std::shared_ptr<DatagramQueue> queue, std::size_t send_budget = 4'000'000,
    std::size_t receive_budget = 4'000'000);

// Receives relay datagrams on one bridge socket and queues those of live own allocations.
asio::awaitable<void> receive_bridge_datagrams(std::shared_ptr<udp::socket> socket, std::uint16_t port,
                                               std::shared_ptr<const MeshState> mesh,
                                               std::shared_ptr<DatagramQueue> queue);

// The link task of one peer.
asio::awaitable<void> run_peer_link(link::PeerAdvert advert, std::shared_ptr<const MeshState> mesh,
                                    std::shared_ptr<AcceptedSlot> accepted);

}  // namespace vemo::mesh
