#include "service/offer/public_advert.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "service/owner_api/service_state.hpp"
#include "service/runtime.hpp"

namespace vemo::offer {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

class SystemAdvertClock final : public AdvertClock {
public:
    std::chrono::steady_clock::time_point mono_now() override { return std::chrono::steady_clock::now(); }
    std::uint64_t unix_now() override { return now_unix(); }
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

Publisher relays_publisher(std::vector<std::string> relays, control::ControlClientConfig config,
                           std::shared_ptr<const link::NodeIdentity> identity, PublishTimings timings) {
    return [relays = std::move(relays), config = std::move(config), identity = std::move(identity), timings](
               link::Event event, std::optional<std::chrono::milliseconds> bound) {
        PublishRequest request{relays, config, identity, std::move(event), timings};
        return publish_to_relays(std::move(request), bound);
    };
}

void fill_defaults(PublicAdvertInputs& in) {
    if (!in.offer_clock) in.offer_clock = std::make_shared<OfferClock>();
    if (!in.clock) in.clock = system_advert_clock();
    if (!in.publish) in.publish = relays_publisher(in.relays, in.config, in.identity, in.publish_timings);
}

asio::awaitable<std::optional<link::TurnOffer>> look_at_source(const PublicAdvertInputs& in) {
    if (!in.blocking) co_return in.source();
    co_return co_await run_blocking(*in.blocking, in.source);
}

}  // namespace

std::shared_ptr<AdvertClock> system_advert_clock() {
    static const auto clock = std::make_shared<SystemAdvertClock>();
    return clock;
}

TurnOfferSource make_turn_offer_source(std::shared_ptr<ServiceState> state, std::optional<std::string> note) {
    return [state = std::move(state), note = std::move(note)]() -> std::optional<link::TurnOffer> {
        auto store = state->store.lock();
        if (!store) return std::nullopt;
        const AccessConfig& config = (*store)->config;
        if (!config.ready) return std::nullopt;
        return link::TurnOffer{config.endpoint + "/v1/public/credentials", config.turn_urls, note};
    };
}

link::LinkResult<link::Event> build_open_offer(const link::NodeIdentity& identity, const link::TurnOffer& offer,
                                               const std::optional<std::string>& region,
                                               const std::optional<std::string>& privacy, std::uint64_t created_at) {
    if (auto checked = link::check_turn_offer(offer); !checked) return checked.error();
    std::string content = link::turn_offer_content(offer);
    auto tags = link::build_turn_offer_tags(link::OfferStatus::Open, region, privacy, created_at);
    if (!tags) return tags.error();
    auto event = link::sign_event(identity, link::kind_turn_offer, std::move(*tags), std::move(content), created_at);
    if (!event) return event.error();
    if (auto size = link::check_event_size(*event); !size) return size.error();
    return event;
}

link::LinkResult<link::Event> build_withdrawn_offer(const link::NodeIdentity& identity, std::uint64_t created_at) {
    auto tags = link::build_turn_offer_tags(link::OfferStatus::Withdrawn, std::nullopt, std::nullopt, created_at);
    if (!tags) return tags.error();
    auto event = link::sign_event(identity, link::kind_turn_offer, std::move(*tags),
                                  std::string(link::withdrawn_offer_content), created_at);
    if (!event) return event.error();
    if (auto size = link::check_event_size(*event); !size) return size.error();
    return event;
}

asio::awaitable<void> run_public_advert(PublicAdvertInputs in) {
    fill_defaults(in);
    AdvertPlan plan(in.timings);
    for (;;) {
        std::optional<link::TurnOffer> offer = co_await look_at_source(in);
        switch (plan.next(offer.has_value(), in.clock->mono_now())) {
            case AdvertPlan::Action::Wait: co_await in.clock->sleep(in.timings.poll); break;
            case AdvertPlan::Action::Withdraw: {
                WithdrawRequest request{in.timings.withdraw_bound,
                                        in.identity,
                                        in.relays,
                                        in.config,
                                        in.offer_clock->next(in.clock->unix_now()),
                                        in.publish};
                co_await withdraw_public_advert(std::move(request));
                co_await in.clock->sleep(in.timings.poll);
                break;
            }
            case AdvertPlan::Action::Publish: {
                const std::uint64_t created_at = in.offer_clock->next(in.clock->unix_now());
                auto event = build_open_offer(*in.identity, *offer, in.region, in.privacy, created_at);
                if (!event) break;  // this publication is skipped; the refresh tries again
                PublishOutcome outcome = co_await in.publish(std::move(*event), std::nullopt);
                plan.published(outcome.everywhere());
                break;
            }
        }
    }
}

asio::awaitable<void> withdraw_public_advert(WithdrawRequest request) {
    auto event = build_withdrawn_offer(*request.identity, request.created_at);
    if (!event) co_return;
    Publisher publish =
        request.publish ? request.publish : relays_publisher(request.relays, request.config, request.identity, {});
    co_await publish(std::move(*event), request.deadline);
}

asio::awaitable<void> withdraw_after_delay(WithdrawRequest request, std::shared_ptr<AdvertClock> clock) {
    co_await clock->sleep(1s);
    request.created_at = clock->unix_now();
    co_await withdraw_public_advert(std::move(request));
}

using Ended = asio::experimental::concurrent_channel<void(error_code)>;

struct AbortableTask::State {
    State(asio::any_io_executor s) : strand(std::move(s)), channel(strand, 1) {}
    asio::any_io_executor strand;
    asio::cancellation_signal signal;  // strand only
    Ended channel;
    std::atomic<bool> done{false};
};

AbortableTask AbortableTask::spawn(asio::any_io_executor strand, asio::awaitable<void> task) {
    AbortableTask t;
    t.state_ = std::make_shared<State>(strand);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(t.state_->signal.slot(), [state = t.state_](std::exception_ptr) {
                       state->done.store(true);
                       state->channel.try_send(error_code{});
                   }));
    return t;
}

void AbortableTask::abort() const {
    if (!state_) return;
    // Delivered on the task's strand: it ends at its next suspension point.
    asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool AbortableTask::running() const { return state_ && !state_->done.load(); }

asio::awaitable<void> AbortableTask::ended() const {
    if (!state_ || state_->done.load()) co_return;
    co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

PublicAdvert make_public_advert(asio::any_io_executor executor, PublicAdvertInputs inputs) {
    PublicAdvert advert;
    fill_defaults(inputs);
    advert.executor_ = executor;
    advert.inputs_ = std::move(inputs);
    return advert;
}

PublicAdvert spawn_public_tasks(asio::any_io_executor executor, PublicAdvertInputs inputs) {
    PublicAdvert advert = make_public_advert(executor, std::move(inputs));
    advert.task_taken_ = true;
    advert.task_ = AbortableTask::spawn(asio::make_strand(executor), run_public_advert(advert.inputs_));
    return advert;
}

std::optional<asio::awaitable<void>> PublicAdvert::take_task() {
    if (task_taken_) return std::nullopt;
    task_taken_ = true;
    return run_public_advert(inputs_);
}

PublicAdvert::~PublicAdvert() { task_.abort(); }

asio::awaitable<void> PublicAdvert::stop() {
    task_.abort();
    co_await task_.ended();
    // The task has ended: the offer clock is ours alone now.
    WithdrawRequest request{inputs_.timings.withdraw_bound,
                            inputs_.identity,
                            inputs_.relays,
                            inputs_.config,
                            inputs_.offer_clock->next(inputs_.clock->unix_now()),
                            inputs_.publish};
    co_await asio::co_spawn(asio::make_strand(executor_), withdraw_public_advert(std::move(request)),
                            asio::use_awaitable);
}

PublicRelaying PublicRelaying::start(asio::any_io_executor executor, asio::thread_pool& blocking,
                                     const PublicAdvertSettings& settings,
                                     std::shared_ptr<const link::NodeIdentity> identity,
                                     const std::optional<control::ControlClientConfig>& config,
                                     std::shared_ptr<ServiceState> state) {
    PublicRelaying relaying;
    if (settings.relays.empty() || !config || !identity) return relaying;
    if (settings.enabled) {
        PublicAdvertInputs in;
        in.identity = std::move(identity);
        in.relays = settings.relays;
        in.config = *config;
        in.region = settings.region;
        in.privacy = settings.privacy_url;
        in.source = make_turn_offer_source(std::move(state), settings.note);
        in.blocking = &blocking;
        relaying.advert_.emplace(make_public_advert(executor, std::move(in)));
    } else {
        WithdrawRequest request{AdvertTimings{}.withdraw_bound, std::move(identity), settings.relays, *config, 0, {}};
        relaying.withdrawal_ = AbortableTask::spawn(asio::make_strand(executor),
                                                    withdraw_after_delay(std::move(request), system_advert_clock()));
    }
    return relaying;
}

PublicRelaying::~PublicRelaying() { withdrawal_.abort(); }

std::optional<asio::awaitable<void>> PublicRelaying::advert_task() {
    if (!advert_) return std::nullopt;
    return advert_->take_task();
}

asio::awaitable<void> PublicRelaying::stop() {
    if (advert_) co_await advert_->stop();
    withdrawal_.abort();
}

}  // namespace vemo::offer
