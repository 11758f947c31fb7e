#include "service/mesh/mesh_supervisor.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>

#include "common/address_asio.hpp"
#include "common/clock.hpp"
#include "service/mesh/link_map.hpp"
#include "service/mesh/peer_link.hpp"
#include "service/task_handle.hpp"

namespace vemo::mesh {
namespace {

// Finished acceptor handshakes on their way to the supervisor.
// It rings the wake's bell, which the supervisor waits on for every event.
struct AcceptedQueue {
    explicit AcceptedQueue(std::shared_ptr<MeshWake> w) : wake(std::move(w)) {}
    std::deque<std::pair<std::string, PeerLink>> items;
    std::shared_ptr<MeshWake> wake;
    bool offer(std::string key, PeerLink link) {
        if (items.size() >= accepted_queue_capacity) return false;
        items.emplace_back(std::move(key), std::move(link));
        wake->bell.ring();
        return true;
    }
};

asio::awaitable<void> accept_peer_link(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const MeshState> mesh,
                                       std::shared_ptr<AcceptedQueue> queue, HandshakePermit permit) {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    auto done = co_await accept_handshake(*socket, *mesh, std::chrono::steady_clock::now() + handshake_time,
                                          [&permit] { permit.completing(); });
    if (!done) co_return;
    queue->offer(done->peer_key_hex, PeerLink{socket, done->keys});
}

class Supervisor {
public:
    Supervisor(asio::any_io_executor strand, std::shared_ptr<const MeshState> mesh, std::shared_ptr<MeshWake> wake)
        : strand_(strand),
          mesh_(mesh),
          accepted_(std::make_shared<AcceptedQueue>(std::move(wake))),
          links_(strand, [strand, mesh](const link::PeerAdvert& advert, std::shared_ptr<AcceptedSlot> slot) {
              return TaskHandle::spawn(strand, run_peer_link(advert, mesh, std::move(slot)));
          }) {}

    std::shared_ptr<AcceptedQueue> accepted() const { return accepted_; }

    // Closed at once when the permits refuse it (see HandshakePermits); when it takes the permit
    // of another handshake, that one's connection is closed and its task ends.
    void start_handshake(tcp::socket connection) {
        boost::system::error_code ec;
        auto peer = connection.remote_endpoint(ec);
        auto admitted = ec ? std::nullopt : permits_->try_take(from_asio_address(peer.address()));
        if (!admitted) {
            connection.close(ec);
            return;
        }
        if (admitted->evicted) evict(*admitted->evicted);
        // Records of ended handshakes go here too: a failed one never reaches deliver_accepted.
        forget_ended_acceptors();
        auto socket = std::make_shared<tcp::socket>(std::move(connection));
        const HandshakeId id = admitted->permit.id();
        acceptors_.push_back(
            {id, socket,
             TaskHandle::spawn(strand_, accept_peer_link(socket, mesh_, accepted_, std::move(admitted->permit)))});
    }

    void deliver_accepted() {
        while (!accepted_->items.empty()) {
            auto [key, link] = std::move(accepted_->items.front());
            accepted_->items.pop_front();
            links_.deliver(key, std::move(link));
        }
        forget_ended_acceptors();
    }

    // False when the peer table's lock is poisoned: the mesh ends.
    bool replan() {
        PeerAdverts copy;
        {
            auto table = mesh_->peer_table->write();
            if (!table) return false;
            prune_expired(**table, unix_seconds(mesh_->clock->wall()));
            copy = **table;
        }
        links_.replan(copy);
        return true;
    }

private:
    // A running acceptor task and the connection it owns (held weakly: it closes when the task
    // ends).
    struct Acceptor {
        HandshakeId permit;
        std::weak_ptr<tcp::socket> socket;
        TaskHandle task;
    };

    void forget_ended_acceptors() {
        std::erase_if(acceptors_, [](const Acceptor& a) { return !a.task.running(); });
    }

    // The handshake lost its permit to a newcomer: its connection closes now, which also ends
    // the read it waits on, and the task is aborted. Its permit gives nothing back when it goes.
    void evict(HandshakeId id) {
        auto found =
            std::find_if(acceptors_.begin(), acceptors_.end(), [id](const Acceptor& a) { return a.permit == id; });
        if (found == acceptors_.end()) return;
        if (auto socket = found->socket.lock()) {
            boost::system::error_code ignored;
            socket->close(ignored);
        }
        found->task.abort();
    }

    asio::any_io_executor strand_;
    std::shared_ptr<const MeshState> mesh_;
    std::shared_ptr<AcceptedQueue> accepted_;
    std::shared_ptr<HandshakePermits> permits_ = HandshakePermits::create();
    LinkMap links_;
    std::vector<Acceptor> acceptors_;  // dropped first: the handshakes still running are aborted
};

}  // namespace

asio::awaitable<void> accept_peer_connections(std::shared_ptr<tcp::acceptor> listener,
                                              std::function<bool(tcp::socket)> on_accept, Sleep pause) {
    for (;;) {
        auto [ec, connection] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        if (ec) {
            if (is_accept_shortage(ec)) co_await pause(accept_shortage_pause);
            continue;
        }
        if (!on_accept(std::move(connection))) co_return;
    }
}

asio::awaitable<void> run_mesh(tcp::acceptor listener, std::shared_ptr<const MeshState> mesh,
                               std::shared_ptr<MeshWake> wake, std::shared_ptr<relay::RelayStopFlag> stop) {
    // However the supervisor ends, the bridged relay thread ends with it.
    struct SetStop {
        std::shared_ptr<relay::RelayStopFlag> stop;
        ~SetStop() { stop->store(true, std::memory_order_release); }
    } set_stop{stop};

    auto strand = co_await asio::this_coro::executor;
    auto supervisor = std::make_shared<Supervisor>(strand, mesh, wake);
    auto acceptor = std::make_shared<tcp::acceptor>(std::move(listener));
    auto accepted = supervisor->accepted();
    // The accept loop only hands connections to the supervisor, on the same strand. It holds the
    // supervisor weakly: an accept that completes after the supervisor has gone closes its connection.
    auto hand_over = [owner = std::weak_ptr<Supervisor>(supervisor)](tcp::socket connection) {
        auto held = owner.lock();
        if (!held) return false;
        held->start_handshake(std::move(connection));
        return true;
    };
    TaskHandle accepting = TaskHandle::spawn(strand, accept_peer_connections(acceptor, hand_over));
    struct CloseListener {
        std::shared_ptr<tcp::acceptor> acceptor;
        ~CloseListener() {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    } close_listener{acceptor};

    Clock& clock = *mesh->clock;
    auto next_tick = clock.monotonic();  // the first plan is made at once
    for (;;) {
        if (wake->closed) co_return;
        if (!accepted->items.empty()) supervisor->deliver_accepted();
        bool plan = false;
        if (wake->changed) {
            wake->changed = false;
            plan = true;
        }
        const MonoTime now = clock.monotonic();
        if (now >= next_tick) {
            next_tick = now + mesh_tick;
            plan = true;
        }
        if (plan) {
            if (stop->load(std::memory_order_acquire)) co_return;
            if (!supervisor->replan()) co_return;
            continue;
        }
        // Wake, accepted links and the tick all ring the same bell.
        co_await wake->bell.wait_until(next_tick, clock);
    }
}

}  // namespace vemo::mesh
