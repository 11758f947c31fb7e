#include "service/control/control_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "service/control/channels.hpp"

namespace vemo::control {

ControlProcessor::ControlProcessor(std::shared_ptr<const link::NodeIdentity> identity,
                                   std::shared_ptr<link::ControlHandler> handler, RandomSource random)
    : identity_(std::move(identity)), handler_(std::move(handler)), random_(std::move(random)) {}

std::optional<link::Event> ControlProcessor::process(const link::Event& event, std::uint64_t now) {
    cache_.purge(now);
    handled_.purge(now);

    // Cheap checks first, so a flood of stale or repeated events costs little.
    const std::uint64_t skew = now > event.created_at ? now - event.created_at : event.created_at - now;
    if (skew > control_clock_window) return std::nullopt;
    if (const link::Event* cached = cache_.find(event.id)) {
        if (!limits_.admit_replay(now)) return std::nullopt;
        return *cached;
    }
    // A copy of a request handled already and not answered with success: answered once, it is
    // dropped like the copies past the replays' budget, and never counted again.
    if (handled_.contains(event.id)) return std::nullopt;

    // Only a request that is addressed here and signed by its sender is counted, and against
    // that sender's share: what anyone can forge must not use up what the app needs. The
    // handler is asked each time whether the sender is the owner's own (a new pairing counts
    // at once); it may wait on the store's lock, which is why process runs where handle does.
    // Once this second's bound is used up nothing can be admitted: neither the signature is
    // checked nor the handler (and the store's lock) asked.
    if (limits_.node_full(now)) return std::nullopt;
    if (!link::check_addressed_event(event, identity_->public_key_hex(), link::kind_control_request, now))
        return std::nullopt;
    const std::optional<bool> own = handler_->is_known_sender(event.pubkey);
    if (!(own ? limits_.admit(event.pubkey, *own, now) : limits_.admit(event.pubkey, now))) return std::nullopt;

    auto request = link::open_addressed_request(*identity_, event);
    if (!request) return std::nullopt;
    // Busy is no answer: the same event sent again is still handled once there is room.
    const bool busy = cache_.full() || handled_.full();
    const link::ControlReply reply = busy ? link::busy_reply() : handler_->handle(*request, now);
    if (!busy) handled_.add(request->id, request->expiration);
    if (reply.status >= 200 && reply.status <= 299) limits_.answered(request->sender, now);
    auto sealed = link::seal_control_reply(*identity_, *request, reply, now, random_);
    if (!sealed) return std::nullopt;
    cache_.store(request->id, *sealed, reply.status, request->expiration);
    return std::move(*sealed);
}

boost::asio::awaitable<void> run_control_task(std::shared_ptr<ControlProcessor> processor,
                                              std::shared_ptr<RequestQueue> queue,
                                              std::shared_ptr<ReplyBroadcast> replies, std::shared_ptr<Bell> bell,
                                              std::optional<boost::asio::any_io_executor> handler_executor,
                                              Clock& clock) {
    // However the task ends (queue closed or aborted), the connections learn it.
    struct CloseReplies {
        std::shared_ptr<ReplyBroadcast> replies;
        ~CloseReplies() { replies->close(); }
    } close_on_exit{replies};

    // An abort ends the task in the bell's wait, before any request queued meanwhile.
    for (;;) {
        while (auto event = queue->try_receive()) {
            std::optional<link::Event> reply;
            if (handler_executor) {
                // Named, not written inside the co_await (GCC 12 destroys such a lambda twice).
                // The work cannot be cancelled half way: the wait takes no cancellation slot.
                auto work = [processor, event = std::move(*event),
                             &clock]() -> boost::asio::awaitable<std::optional<link::Event>> {
                    co_return processor->process(event, unix_seconds(clock.wall()));
                };
                reply = co_await boost::asio::co_spawn(
                    *handler_executor, std::move(work),
                    boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
            } else {
                reply = processor->process(*event, unix_seconds(clock.wall()));
            }
            if (reply) replies->publish(std::move(*reply));
        }
        if (queue->finished()) co_return;
        co_await bell->wait();
    }
}

}  // namespace vemo::control
