#include "service/mesh/mesh_supervisor.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>

#include "common/address_asio.hpp"
#include "common/clock.hpp"
#include "service/mesh/peer_link.hpp"

namespace vemo::mesh {
namespace {

using Clock = std::chrono::steady_clock;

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

struct LinkEntry {
    std::optional<std::string> name;
    SocketAddress address;
    std::shared_ptr<AcceptedSlot> accepted;
    std::shared_ptr<MeshTask> task;

    LinkEntry() = default;
    LinkEntry(LinkEntry&&) = default;
    LinkEntry& operator=(LinkEntry&&) = default;
    ~LinkEntry() {
        if (task) task->abort();
        if (accepted) {
            accepted->closed = true;
            accepted->link.reset();
        }
    }
};

asio::awaitable<void> accept_peer_link(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const MeshState> mesh,
                                       std::shared_ptr<AcceptedQueue> queue, [[maybe_unused]] HandshakePermit permit) {
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    auto done = co_await accept_handshake(*socket, *mesh, Clock::now() + handshake_time);
    if (!done) co_return;
    queue->offer(done->peer_key_hex, PeerLink{socket, done->keys});
}

class Supervisor {
public:
    Supervisor(asio::any_io_executor strand, std::shared_ptr<const MeshState> mesh, std::shared_ptr<MeshWake> wake)
        : strand_(std::move(strand)),
          mesh_(std::move(mesh)),
          accepted_(std::make_shared<AcceptedQueue>(std::move(wake))) {}

    std::shared_ptr<AcceptedQueue> accepted() const { return accepted_; }

    // Closed at once when all sixteen permits are held or its source holds its four: one host
    // holding connections open leaves the other twelve to the peers.
    void start_handshake(tcp::socket connection) {
        boost::system::error_code ec;
        auto peer = connection.remote_endpoint(ec);
        auto permit = ec ? std::nullopt : permits_->try_take(from_asio_address(peer.address()));
        if (!permit) {
            connection.close(ec);
            return;
        }
        // Records of ended handshakes go here too: a failed one never reaches deliver_accepted.
        std::erase_if(acceptors_, [](const std::shared_ptr<MeshTask>& t) { return t->done(); });
        auto socket = std::make_shared<tcp::socket>(std::move(connection));
        acceptors_.push_back(MeshTask::spawn(strand_, accept_peer_link(socket, mesh_, accepted_, std::move(*permit))));
    }

    void deliver_accepted() {
        while (!accepted_->items.empty()) {
            auto [key, link] = std::move(accepted_->items.front());
            accepted_->items.pop_front();
            auto found = links_.find(key);
            // Without a task for that peer, or with one that has a link waiting, the link is
            // dropped and its connection closes.
            if (found != links_.end()) found->second.accepted->offer(std::move(link));
        }
        std::erase_if(acceptors_, [](const std::shared_ptr<MeshTask>& t) { return t->done(); });
    }

    // False when the peer table's lock is poisoned: the mesh ends.
    bool replan() {
        std::map<std::string, link::PeerAdvert> copy;
        {
            auto table = mesh_->peer_table->write();
            if (!table) return false;
            const std::uint64_t now = now_unix();
            std::erase_if(**table, [now](const auto& item) { return item.second.expiration <= now; });
            copy = **table;
        }
        std::erase_if(links_, [&](const auto& item) {
            auto found = copy.find(item.first);
            return found == copy.end() || found->second.address != item.second.address ||
                   found->second.name != item.second.name || item.second.task->done();
        });
        for (auto& [key, advert] : copy) {
            if (links_.contains(key)) continue;
            LinkEntry entry;
            entry.name = advert.name;
            entry.address = advert.address;
            entry.accepted = std::make_shared<AcceptedSlot>(strand_);
            entry.task = MeshTask::spawn(strand_, run_peer_link(advert, mesh_, entry.accepted));
            links_.emplace(key, std::move(entry));
        }
        return true;
    }

    ~Supervisor() {
        for (auto& task : acceptors_) task->abort();
    }

private:
    asio::any_io_executor strand_;
    std::shared_ptr<const MeshState> mesh_;
    std::shared_ptr<AcceptedQueue> accepted_;
    std::shared_ptr<HandshakePermits> permits_ = HandshakePermits::create();
    std::vector<std::shared_ptr<MeshTask>> acceptors_;
    std::map<std::string, LinkEntry> links_;
};

}  // namespace

asio::awaitable<void> accept_peer_connections(std::shared_ptr<tcp::acceptor> listener,
                                              std::function<bool(tcp::socket)> on_accept, TickWait pause) {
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
    TaskGuard accepting(MeshTask::spawn(strand, accept_peer_connections(acceptor, hand_over)));
    struct CloseListener {
        std::shared_ptr<tcp::acceptor> acceptor;
        ~CloseListener() {
            boost::system::error_code ignored;
            acceptor->close(ignored);
        }
    } close_listener{acceptor};

    auto next_tick = Clock::now();  // the first plan is made at once
    for (;;) {
        if (wake->closed) co_return;
        if (!accepted->items.empty()) supervisor->deliver_accepted();
        bool plan = false;
        if (wake->changed) {
            wake->changed = false;
            plan = true;
        }
        if (Clock::now() >= next_tick) {
            next_tick = Clock::now() + mesh_tick;
            plan = true;
        }
        if (plan) {
            if (stop->load(std::memory_order_acquire)) co_return;
            if (!supervisor->replan()) co_return;
            continue;
        }
        // Wake, accepted links and the tick all ring the same bell.
        co_await wake->bell.wait_until(next_tick);
    }
}

}  // namespace vemo::mesh
