/*
 * Carries a node's bridged relay traffic to one peer over a TCP link. run_peer_link owns the link
 * to one peer. It opens one UDP bridge socket per bridge port for the peer's alias, and their
 * receive tasks queue local datagrams. It then repeatedly gets a connection, either by dialing and
 * running dial_handshake or by taking one the supervisor accepted through accept_handshake, with
 * the side chosen from the two keys. run_connected_link sends queued datagrams and keepalives as
 * sealed frames, while receive_peer_frames opens incoming frames and sends each datagram on to the
 * own alias. Sender and receiver share the queue's bell, the LinkTimers and an error slot, all on
 * the mesh's strand.
 */
#include "service/mesh/peer_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "link/handshake.hpp"
#include "service/mesh/link_frame.hpp"
#include "service/mesh/link_timers.hpp"
#include "service/mesh/mesh_error.hpp"
#include "service/mesh/resolver_check.hpp"
#include "service/service_core.hpp"
#include "service/task_handle.hpp"

namespace vemo::mesh {
namespace {

// Socket deadlines run on the steady clock; the link's timers and "now"s on the mesh's clock.
using Steady = std::chrono::steady_clock;
using error_code = boost::system::error_code;

asio::awaitable<error_code> write_peer_event(tcp::socket& socket, const link::Event& event, MonoTime deadline) {
    // A handshake event that cannot be encoded refuses the link without writing any byte.
    auto frame = encode_handshake_frame(event);
    if (!frame) co_return peer_link_refused();
    co_return co_await write_all(socket, *frame, deadline);
}

asio::awaitable<Result<link::Event, error_code>> read_peer_event(tcp::socket& socket, MonoTime deadline) {
    // A frame is a two-byte header whose decoded length sizes the body read next; both reads share
    // the caller's deadline, so a slow peer cannot stretch the handshake.
    std::array<std::uint8_t, 2> header{};
    if (auto ec = co_await read_exact(socket, header, deadline)) co_return ec;
    auto n = handshake_frame_length(header);
    if (!n) co_return peer_link_refused();
    Bytes body(*n);
    if (auto ec = co_await read_exact(socket, body, deadline)) co_return ec;
    auto event = read_handshake_body(body);
    if (!event) co_return peer_link_refused();
    co_return std::move(*event);
}

MonoTime earlier(MonoTime a, MonoTime b) { return a < b ? a : b; }

// Raises the connected-peers count for as long as one connection is up.
class ConnectedCount {
public:
    // A null counter is allowed and leaves the count alone in both constructor and destructor.
    explicit ConnectedCount(std::shared_ptr<std::atomic<std::uint64_t>> counter) : counter_(std::move(counter)) {
        if (counter_) counter_->fetch_add(1);
    }
    ~ConnectedCount() {
        if (counter_) counter_->fetch_sub(1);
    }
    ConnectedCount(const ConnectedCount&) = delete;
    ConnectedCount& operator=(const ConnectedCount&) = delete;

private:
    std::shared_ptr<std::atomic<std::uint64_t>> counter_;
};

// Reads the peer's frames until the connection must end. How long the peer may stay silent is
// the sender's to decide (LinkTimers): this task tells it when it waits for the next frame.
asio::awaitable<void> receive_peer_frames(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const MeshState> mesh,
                                          std::shared_ptr<BridgeSockets> sockets, std::string peer_key_hex,
                                          LinkKeys keys, std::size_t receive_budget, std::shared_ptr<LinkTimers> timers,
                                          std::shared_ptr<error_code> result) {
    Clock& clock = *mesh->clock;
    PerSecondByteWindow budget(clock.monotonic(), receive_budget);
    Bytes body;
    const asio::ip::address_v4 own(mesh->own_alias);
    for (;;) {
        // Marks the peer as heard before each header wait, so the sender's timers measure silence
        // from the last frame received.
        timers->heard(clock.monotonic());
        std::array<std::uint8_t, 2> header{};
        // No deadline on the header: the wait for the next frame lasts as long as the sender's
        // timers allow, and the sender's exit closes the socket, which ends this read.
        if (auto ec = co_await read_exact(*socket, header, MonoTime::max())) {
            *result = ec;
            co_return;
        }
        auto n = link_frame_length(header);
        // Over the per-second receive budget the link ends, unlike the sender, which drops only
        // the one datagram.
        if (!n || !budget.count(*n, clock.monotonic())) {
            *result = peer_link_refused();
            co_return;
        }
        body.resize(*n);
        // Once a header has come, its body must follow within frame_body_time.
        if (auto ec = co_await read_exact(*socket, body, Steady::now() + frame_body_time)) {
            *result = ec;
            co_return;
        }
        // The advert is checked again for every frame, so a peer whose advert expired or left the
        // table loses its link at its next frame.
        if (!live_advert(*mesh->peer_table, peer_key_hex, unix_seconds(clock.wall()))) {
            *result = peer_link_refused();
            co_return;
        }
        auto frame = open_link_frame(keys, body);
        if (!frame) {
            *result = peer_link_refused();
            co_return;
        }
        // A keepalive only refreshes the heard time at the top of the loop.
        if (frame->keepalive) continue;
        // A datagram for a port without a live allocation is dropped; the link stays up.
        auto active = mesh->active_relay_ports->contains(frame->destination_port);
        if (!active || !*active) continue;
        auto& from = (*sockets)[frame->source_port - bridge_port_first];
        // The datagram leaves from the bridge socket opened for its source port, addressed to the
        // own alias at its destination port.
        auto [ec, sent] =
            co_await from->async_send_to(asio::buffer(frame->datagram), udp::endpoint(own, frame->destination_port),
                                         asio::as_tuple(asio::use_awaitable));
        // A failed send ends the receiver, and its error becomes the sender's result.
        if (ec) {
            *result = ec;
            co_return;
        }
    }
}

// A connection's sender: what it does next.
enum class SenderEvent { ReceiveEnded, Datagram, Keepalive, Silent };

}  // namespace

// An unreadable table reads as no advert. An advert whose expiration is at or before now is dead:
// expiration 100 at now 100 yields nothing. The advert is returned by value.
std::optional<link::PeerAdvert> live_advert(PeerTable& table, const std::string& key_hex, std::uint64_t now) {
    auto reader = table.read();
    if (!reader) return std::nullopt;
    auto found = (*reader)->find(key_hex);
    if (found == (*reader)->end() || found->second.expiration <= now) return std::nullopt;
    return found->second;
}

asio::awaitable<Result<LinkKeys, error_code>> dial_handshake(tcp::socket& socket, const MeshState& mesh,
                                                             const link::PeerAdvert& advert, MonoTime deadline) {
    const std::string& peer = advert.event.pubkey;
    // The acceptor speaks first, with the fixed hello prefix and then its 32-byte challenge; a
    // wrong prefix refuses the link.
    std::array<std::uint8_t, link_hello_prefix.size()> prefix{};
    if (auto ec = co_await read_exact(socket, prefix, deadline)) co_return ec;
    if (prefix != link_hello_prefix) co_return peer_link_refused();
    Bytes32 challenge{};
    if (auto ec = co_await read_exact(socket, challenge, deadline)) co_return ec;
    Bytes32 nonce{};
    // The dialer's own nonce goes, with the challenge, into the handshake event and later into the
    // link keys, so both sides contribute randomness.
    if (!os_random(nonce)) co_return peer_link_refused();
    auto event = link::build_peer_handshake(*mesh.identity, peer, challenge, nonce, unix_seconds(mesh.clock->wall()));
    if (!event) co_return peer_link_refused();
    if (auto ec = co_await write_peer_event(socket, *event, deadline)) co_return ec;
    auto answer = co_await read_peer_event(socket, deadline);
    if (!answer) co_return answer.error();
    // The answer must come from the expected peer, name this node's key and carry the same
    // challenge and nonce, checked at the current wall time.
    if (!link::check_peer_handshake(*answer, peer, mesh.identity->public_key_hex(), challenge, nonce,
                                    unix_seconds(mesh.clock->wall())))
        co_return peer_link_refused();
    // Both ends derive keys from the same key pair, challenge and nonce, differing only in the
    // role passed.
    auto keys = derive_link_keys(*mesh.identity, peer, challenge, nonce, LinkRole::Dialer);
    if (!keys) co_return peer_link_refused();
    co_return *keys;
}

asio::awaitable<Result<AcceptedHandshake, error_code>> accept_handshake(tcp::socket& socket, const MeshState& mesh,
                                                                        MonoTime deadline,
                                                                        std::function<void()> first_frame) {
    Bytes32 challenge{};
    // A fresh challenge for each accepted connection.
    if (!os_random(challenge)) co_return peer_link_refused();
    auto hello = encode_link_hello(challenge);
    // Only the prefix of the encoded hello is written; the challenge follows in a second write,
    // matching the two reads in dial_handshake.
    if (auto ec = co_await write_all(socket, ByteView(hello).first(link_hello_prefix.size()), deadline)) co_return ec;
    if (auto ec = co_await write_all(socket, challenge, deadline)) co_return ec;
    auto event = co_await read_peer_event(socket, deadline);
    if (!event) co_return event.error();
    // Runs once the dialer's first event has arrived, before that event is checked.
    if (first_frame) first_frame();
    const std::string& own = mesh.identity->public_key_hex();
    const std::uint64_t now = unix_seconds(mesh.clock->wall());
    // The dialer's key is accepted only while it has a live advert, looked up at the same now as
    // the check; a passing check yields the dialer's nonce.
    auto nonce = check_dialer_handshake(*event, own, challenge, now, [&](std::string_view key) {
        auto advert = live_advert(*mesh.peer_table, std::string(key), now);
        return advert ? std::optional<std::uint64_t>(advert->expiration) : std::nullopt;
    });
    if (!nonce) co_return peer_link_refused();
    auto answer =
        link::build_peer_handshake(*mesh.identity, event->pubkey, challenge, *nonce, unix_seconds(mesh.clock->wall()));
    if (!answer) co_return peer_link_refused();
    if (auto ec = co_await write_peer_event(socket, *answer, deadline)) co_return ec;
    auto keys = derive_link_keys(*mesh.identity, event->pubkey, challenge, *nonce, LinkRole::Acceptor);
    if (!keys) co_return peer_link_refused();
    co_return AcceptedHandshake{event->pubkey, *keys};
}

asio::awaitable<error_code> run_connected_link(PeerLink connection, std::shared_ptr<const MeshState> mesh,
                                               std::string peer_key_hex, std::shared_ptr<BridgeSockets> sockets,
                                               std::shared_ptr<DatagramQueue> queue, std::size_t send_budget,
                                               std::size_t receive_budget) {
    // Counts this link as connected for the whole call, through every co_return.
    ConnectedCount connected(mesh->connected_peers);
    Clock& clock = *mesh->clock;
    auto strand = co_await asio::this_coro::executor;
    auto socket = connection.socket;
    auto timers = std::make_shared<LinkTimers>(clock.monotonic());
    auto received = std::make_shared<error_code>();
    auto receive_ended = std::make_shared<bool>(false);
    // When the receiver ends, for any reason, it sets the flag and rings the queue's bell, so a
    // sender waiting on that bell wakes to see it.
    TaskHandle receiver = TaskHandle::spawn(
        strand,
        receive_peer_frames(socket, mesh, sockets, peer_key_hex, connection.keys, receive_budget, timers, received),
        [queue, receive_ended] {
            *receive_ended = true;
            queue->bell.ring();
        });
    // The socket closes whatever way the sender leaves; the receive task is aborted first.
    struct Close {
        TaskHandle& receiver;
        std::shared_ptr<tcp::socket> socket;
        // Declared after receiver, so it is destroyed first: the receive task is aborted, then the
        // socket closed, on every exit path.
        ~Close() {
            receiver.abort();
            boost::system::error_code ignored;
            socket->close(ignored);
        }
    } close{receiver, socket};

    LinkKeys& keys = connection.keys;
    PerSecondByteWindow budget(clock.monotonic(), send_budget);
    // A non-cryptographic draw, used only to rotate which source is looked at first.
    std::minstd_rand draw(std::random_device{}());
    for (;;) {
        const MonoTime now = clock.monotonic();
        std::optional<SenderEvent> event;
        // Starting at a random one of the three sources keeps a busy queue from always winning
        // over the timers or the receiver's end: with start 2 the order is timers, receiver end,
        // queue.
        const int start = static_cast<int>(draw() % 3);
        for (int i = 0; i < 3 && !event; ++i) {
            switch ((start + i) % 3) {
                case 0:
                    if (*receive_ended) event = SenderEvent::ReceiveEnded;
                    break;
                case 1:
                    if (!queue->items.empty()) event = SenderEvent::Datagram;
                    break;
                case 2:
                    switch (timers->next(now)) {
                        case LinkTimers::Action::End: event = SenderEvent::Silent; break;
                        case LinkTimers::Action::Keepalive: event = SenderEvent::Keepalive; break;
                        case LinkTimers::Action::Wait: break;
                    }
                    break;
            }
        }
        if (!event) {
            // Nothing to do: sleep until the timers' next moment or until the bell rings.
            co_await queue->bell.wait_until(timers->wake_at(), clock);
            continue;
        }
        // Returns the receiver's recorded error when it has one, else a refusal.
        if (*event == SenderEvent::ReceiveEnded) co_return *received ? *received : peer_link_refused();
        if (*event == SenderEvent::Silent) co_return peer_link_refused();

        BridgeDatagram datagram;
        if (*event == SenderEvent::Datagram) {
            datagram = std::move(queue->items.front());
            queue->items.pop_front();
        } else {
            // A keepalive seals a default-built datagram and is recorded with the timers before it
            // is sent.
            timers->keepalive_sent(now);
        }
        Bytes32 nonce{};
        if (!os_random(nonce)) co_return peer_link_refused();
        // Saved before sealing so that a frame dropped by the budget can give its sequence number
        // back below.
        const std::uint64_t seq = keys.send_seq;
        auto frame = seal_link_frame(keys, datagram.source_port, datagram.destination_port, datagram.payload, nonce);
        if (!frame) co_return peer_link_refused();
        // Over this second's budget the datagram is dropped and the link kept: ending it would
        // cut every call between the two nodes for the sake of one busy one.
        if (!budget.admit(frame->size() - 2, clock.monotonic())) {
            // Puts send_seq back to its value before sealing, so the dropped frame leaves no gap
            // in the sent sequence.
            keys.send_seq = seq;
            continue;
        }
        // Each frame must be fully written within frame_write_time; a failed or late write ends
        // the link with that error.
        if (auto ec = co_await write_all(*socket, *frame, Steady::now() + frame_write_time)) co_return ec;
    }
}

asio::awaitable<void> receive_bridge_datagrams(std::shared_ptr<udp::socket> socket, std::uint16_t port,
                                               std::shared_ptr<const MeshState> mesh,
                                               std::shared_ptr<DatagramQueue> queue) {
    // One byte larger than the largest bridge datagram, so an oversized datagram is told apart by
    // its length and dropped.
    std::array<std::uint8_t, max_bridge_datagram + 1> buffer{};
    const asio::ip::address_v4 own(mesh->own_alias);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] =
            co_await socket->async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
        // Any receive error ends the task, its abort included.
        if (ec) co_return;
        // Only datagrams from the own alias, sent from a port with a live allocation, are queued;
        // all others are ignored.
        if (!from.address().is_v4() || from.address().to_v4() != own) continue;
        if (n == 0 || n > max_bridge_datagram) continue;
        auto active = mesh->active_relay_ports->contains(from.port());
        if (!active || !*active) continue;
        // Queued with the sender's port as source and this socket's port as destination.
        queue->offer(BridgeDatagram{from.port(), port, Bytes(buffer.begin(), buffer.begin() + n)});
    }
}

asio::awaitable<void> run_peer_link(link::PeerAdvert advert, std::shared_ptr<const MeshState> mesh,
                                    std::shared_ptr<AcceptedSlot> accepted) {
    auto strand = co_await asio::this_coro::executor;
    const std::string peer = advert.event.pubkey;
    // Which side dials is decided from the two keys alone.
    const LinkRole role = link_role(mesh->identity->public_key_hex(), peer);

    auto sockets = std::make_shared<BridgeSockets>();
    auto queue = std::make_shared<DatagramQueue>(strand);
    std::vector<TaskHandle> receivers;
    // One bridge socket and receive task per bridge port, all opened for the peer's alias and
    // feeding the one queue.
    for (std::uint16_t port = bridge_port_first; port <= bridge_port_last; ++port) {
        auto socket = open_bridge_socket(strand, advert.alias, port);
        if (!socket) co_return;  // the supervisor starts a new task at its next replan
        sockets->push_back(*socket);
        receivers.push_back(TaskHandle::spawn(strand, receive_bridge_datagrams(*socket, port, mesh, queue)));
    }

    const Sleep pause = steady_sleep();
    // Each attempt but the first waits attempt_pause, so repeated failures do not spin.
    for (bool first = true;; first = false) {
        if (!first) co_await pause(attempt_pause);
        auto stored = live_advert(*mesh->peer_table, peer, unix_seconds(mesh->clock->wall()));
        // Before each attempt the stored advert is read again; the task ends once it expires,
        // leaves the table or changes its address or name.
        if (!stored || stored->address != advert.address || stored->name != advert.name) co_return;

        std::optional<PeerLink> connection;
        if (role == LinkRole::Dialer) {
            // One overall deadline for the attempt, with each step also capped by its own time,
            // whichever comes first.
            const MonoTime deadline = Steady::now() + dial_time;
            // With a private resolver and zone set, the route is checked before connecting, and a
            // failed check starts a new attempt.
            if (mesh->resolver && mesh->zone) {
                auto ec = co_await check_private_route(advert, *mesh->resolver, *mesh->zone,
                                                       earlier(deadline, Steady::now() + resolver_answer_time));
                if (ec) continue;
            }
            auto socket = std::make_shared<tcp::socket>(strand);
            if (co_await connect_peer(*socket, advert.address, earlier(deadline, Steady::now() + connect_time)))
                continue;
            auto keys =
                co_await dial_handshake(*socket, *mesh, advert, earlier(deadline, Steady::now() + handshake_time));
            if (!keys) continue;
            connection = PeerLink{socket, *keys};
        } else {
            // As acceptor it waits, up to accepted_link_wait, for the supervisor to place an
            // accepted connection in the slot and ring its bell.
            if (!accepted->link)
                co_await accepted->bell.wait_until(mesh->clock->monotonic() + accepted_link_wait, *mesh->clock);
            if (!accepted->link) continue;
            // The connection is taken out of the slot and the slot emptied, so one accepted
            // connection is used once.
            connection = std::move(accepted->link);
            accepted->link.reset();
        }
        // The link's ending error is dropped; the loop pauses and tries again.
        co_await run_connected_link(std::move(*connection), mesh, peer, sockets, queue);
    }
}

}  // namespace vemo::mesh
