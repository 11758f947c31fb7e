/*
 * Wires up the control channel. start builds a request queue, a reply broadcast and a relay watch,
 * then spawns the control task on one strand and the relay-set task on another. The relay-set task
 * reads the watch and, when the set carries this node's key, spawns one connection task per
 * checked relay URL. On any later change it aborts them all and waits until each has reported its
 * end before starting the next round. It publishes the version it serves, so live_relays can
 * ignore counts left over from an older set.
 */
#include "service/control/signalling.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <vector>

#include "service/control/control_task.hpp"
#include "service/task_handle.hpp"

namespace vemo::control {

namespace asio = boost::asio;

namespace {

struct RelaySetState {
    asio::any_io_executor executor;  // the runtime's, for the connections' own strands
    std::shared_ptr<Bell> bell;      // the relay-set task's strand
    ControlClientConfig config;
    std::shared_ptr<const link::NodeIdentity> identity;
    std::shared_ptr<RelayWatch> watch;
    std::shared_ptr<RequestSender> requests;
    std::shared_ptr<ReplyBroadcast> replies;
    std::shared_ptr<std::atomic<std::size_t>> live_relays;
    // The watch version whose connections are the running ones (every older one has ended).
    std::shared_ptr<std::atomic<std::uint64_t>> serving;
    ControlTimings timings;
    Clock* clock = nullptr;

    // The task set; strand only.
    std::vector<TaskHandle> connections;
    // Connections spawned but not yet reported ended; it is touched only on the bell's strand, so
    // a plain counter is enough.
    std::size_t running = 0;
};

// Dropping a connection's handle aborts it.
void abort_connections(RelaySetState& st) { st.connections.clear(); }

asio::awaitable<void> run_relay_set_task(std::shared_ptr<RelaySetState> st) {
    // However this task ends, its connections end with it.
    struct AbortOnExit {
        RelaySetState& st;
        ~AbortOnExit() { abort_connections(st); }
    } abort_on_exit{*st};

    // An abort ends the task in the bell's wait, before it could start another round.
    for (;;) {
        const RelayWatch::Seen seen = st->watch->read();
        // Connections start only for a set under this node's own key that passes check_relay_set;
        // any other set leaves none running, yet its version is still marked as served below.
        if (seen.value && seen.value->key == st->identity->public_key_hex()) {
            auto checked = link::check_relay_set(seen.value->key, seen.value->relays, st->config.local_test);
            if (checked) {
                for (const auto& url : checked->relays) {
                    RelayConnectionInputs in{url,         st->config,      st->identity, st->requests,
                                             st->replies, st->live_relays, st->timings,  st->clock};
                    ++st->running;
                    // The completion holds only a weak reference, so a finished connection does
                    // not keep the state alive; the decrement and ring are posted to the bell's
                    // strand, where running is owned.
                    std::weak_ptr<RelaySetState> weak = st;
                    st->connections.push_back(
                        TaskHandle::spawn(asio::make_strand(st->executor), run_relay_connection(std::move(in)), [weak] {
                            auto s = weak.lock();
                            if (!s) return;
                            asio::post(s->bell->executor(), [s] {
                                --s->running;
                                s->bell->ring();
                            });
                        }));
                }
            }
        }
        // Stored after the spawns, so live_relays reports this version's count only once its
        // connections have been started.
        st->serving->store(seen.version);

        while (!st->watch->closed() && !st->watch->changed_since(seen.version)) co_await st->bell->wait();
        // A closed watch ends the task, and AbortOnExit then drops whatever connections are left.
        if (st->watch->closed()) co_return;
        // Aborting and then waiting for running to reach zero keeps the old set's connections from
        // overlapping the new set's.
        abort_connections(*st);
        while (st->running > 0) co_await st->bell->wait();
    }
}

}  // namespace

struct Signalling::Impl {
    std::shared_ptr<RelayWatch> watch;
    std::optional<RelaySender> sender;
    std::shared_ptr<ReplyBroadcast> replies;
    std::shared_ptr<std::atomic<std::size_t>> live_relays;
    std::shared_ptr<std::atomic<std::uint64_t>> serving;
    TaskHandle relay_set_task;
    TaskHandle control_task;

    ~Impl() {
        relay_set_task.abort();
        control_task.abort();
        // The control task ends at its next suspension; closing the broadcast now makes sure
        // no reply leaves after the handle is gone.
        replies->close();
        sender.reset();
    }
};

Signalling Signalling::start(asio::any_io_executor executor, std::shared_ptr<const link::NodeIdentity> identity,
                             std::shared_ptr<link::ControlHandler> handler, ControlClientConfig config,
                             ControlTimings timings, std::optional<asio::any_io_executor> handler_executor,
                             Clock& clock) {
    auto impl = std::make_unique<Impl>();
    impl->watch = std::make_shared<RelayWatch>();
    impl->sender.emplace(impl->watch);
    impl->replies = std::make_shared<ReplyBroadcast>(reply_broadcast_capacity);
    impl->live_relays = std::make_shared<std::atomic<std::size_t>>(0);
    impl->serving = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Connections push requests into this queue through RequestSender, and the control task drains
    // it when control_bell rings.
    auto queue = std::make_shared<RequestQueue>(request_queue_capacity);

    auto control_strand = asio::make_strand(executor);
    auto control_bell = std::make_shared<Bell>(control_strand);
    queue->set_waker(control_bell);
    auto processor = std::make_shared<ControlProcessor>(identity, std::move(handler));

    auto st = std::make_shared<RelaySetState>();
    st->executor = executor;
    st->bell = std::make_shared<Bell>(asio::make_strand(executor));
    st->config = std::move(config);
    st->identity = std::move(identity);
    st->watch = impl->watch;
    st->requests = std::make_shared<RequestSender>(queue);
    st->replies = impl->replies;
    st->live_relays = impl->live_relays;
    st->serving = impl->serving;
    st->timings = timings;
    st->clock = &clock;
    // Each change to the watch rings the relay-set bell, which wakes the waiting loop in
    // run_relay_set_task.
    impl->watch->set_waker(st->bell);

    impl->control_task = TaskHandle::spawn(
        control_strand,
        run_control_task(processor, queue, impl->replies, control_bell, std::move(handler_executor), clock));
    auto relay_strand = st->bell->executor();
    // Spawned only after the state is fully filled in; st is moved into the task.
    impl->relay_set_task = TaskHandle::spawn(relay_strand, run_relay_set_task(std::move(st)));
    return Signalling(std::move(impl));
}

Signalling::Signalling(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Signalling::Signalling(Signalling&&) noexcept = default;
Signalling& Signalling::operator=(Signalling&&) noexcept = default;
Signalling::~Signalling() = default;

void Signalling::set_relays(link::RelaySet set) const { impl_->sender->set_relays(std::move(set)); }

RelaySender Signalling::relay_sender() const { return *impl_->sender; }

std::size_t Signalling::live_relays() const {
    // Right after set_relays the old set's connections may still be up: until the relay-set
    // task has ended them and started the new set, none of them counts.
    if (impl_->serving->load() != impl_->watch->version()) return 0;
    return impl_->live_relays->load();
}

std::shared_ptr<const std::atomic<std::size_t>> Signalling::live_relays_counter() const { return impl_->live_relays; }

}  // namespace vemo::control
