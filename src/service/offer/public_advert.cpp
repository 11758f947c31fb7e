/*
 * Keeps the node's signed TURN offer on the public relays. The advert loop looks at the offer
 * source, asks AdvertPlan what to do with the monotonic time, stamps each event with the shared
 * OfferClock and hands it to a Publisher, which by default is publish_to_relays over the
 * configured relays. PublicAdvert keeps the inputs and the task, and its stop() publishes the
 * final withdrawal only after the task has ended, so the task and the stop path never draw from
 * the offer clock at once. PublicRelaying picks between that advert, a one-shot withdrawal, and
 * nothing.
 */
#include "service/offer/public_advert.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock.hpp"
#include "service/owner_api/service_state.hpp"
#include "service/runtime.hpp"

namespace vemo::offer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The lambda owns copies of the relays, config, identity and timings, so each call builds a fresh
// PublishRequest around one event and passes the caller's bound through to publish_to_relays.
Publisher relays_publisher(std::vector<std::string> relays, control::ControlClientConfig config,
                           std::shared_ptr<const link::NodeIdentity> identity, PublishTimings timings) {
    return [relays = std::move(relays), config = std::move(config), identity = std::move(identity), timings](
               link::Event event, std::optional<std::chrono::milliseconds> bound) {
        PublishRequest request{relays, config, identity, std::move(event), timings};
        return publish_to_relays(std::move(request), bound);
    };
}

// Only null members are filled, so the second call from run_public_advert keeps what
// make_public_advert set, above all the offer clock that the task's copy of the inputs shares with
// stop().
void fill_defaults(PublicAdvertInputs& in) {
    if (!in.offer_clock) in.offer_clock = std::make_shared<OfferClock>();
    if (!in.publish) in.publish = relays_publisher(in.relays, in.config, in.identity, in.publish_timings);
}

// The source may wait on the store's lock, so with a pool it runs there and the coroutine resumes
// afterwards; with no pool it runs inline on the task's strand.
asio::awaitable<std::optional<link::TurnOffer>> look_at_source(const PublicAdvertInputs& in) {
    if (!in.blocking) co_return in.source();
    co_return co_await run_blocking(*in.blocking, in.source);
}

}  // namespace

// The lambda keeps the service state alive. The offer is built while `store` is still held, so its
// endpoint and TURN URLs come from one reading of the configuration.
TurnOfferSource make_turn_offer_source(std::shared_ptr<ServiceState> state, std::optional<std::string> note) {
    return [state = std::move(state), note = std::move(note)]() -> std::optional<link::TurnOffer> {
        auto store = state->store.lock();
        if (!store) return std::nullopt;
        const AccessConfig& config = (*store)->config;
        if (!config.ready) return std::nullopt;
        return link::TurnOffer{config.endpoint + "/v1/public/credentials", config.turn_urls, note};
    };
}

// The steps run in order and the first failure is returned: offer check, content, tags, signature,
// then size, which can only be measured on the signed event.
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

// The same chain as the open offer without the offer check, since the content is the fixed
// withdrawn text.
link::LinkResult<link::Event> build_withdrawn_offer(const link::NodeIdentity& identity, std::uint64_t created_at) {
    auto tags = link::build_turn_offer_tags(link::OfferStatus::Withdrawn, std::nullopt, std::nullopt, created_at);
    if (!tags) return tags.error();
    auto event = link::sign_event(identity, link::kind_turn_offer, std::move(*tags),
                                  std::string(link::withdrawn_offer_content), created_at);
    if (!event) return event.error();
    if (auto size = link::check_event_size(*event); !size) return size.error();
    return event;
}

// Worked retry trace with the defaults: a publication at t=0 that misses a relay sets due to
// min(60,1800)=60s and retry to 120s. A second miss at t=60 sets due to 120s and retry to 240s, so
// the delays double until they reach 1800s. A publication that reaches every relay resets both
// values.
asio::awaitable<void> run_public_advert(PublicAdvertInputs in) {
    fill_defaults(in);
    AdvertPlan plan(in.timings);
    for (;;) {
        std::optional<link::TurnOffer> offer = co_await look_at_source(in);
        // A Publish does not sleep. The loop goes straight back to the source, and because the
        // plan has just recorded this start it answers Wait, which then sleeps for one poll.
        switch (plan.next(offer.has_value(), in.clock->monotonic())) {
            case AdvertPlan::Action::Wait: co_await in.sleep(in.timings.poll); break;
            // The withdrawal's created_at comes from the same offer clock, so it is later than the
            // open offer it replaces. The loop awaits the withdrawal for up to withdraw_bound
            // before it polls again.
            case AdvertPlan::Action::Withdraw: {
                WithdrawRequest request{in.timings.withdraw_bound,
                                        in.identity,
                                        in.relays,
                                        in.config,
                                        in.offer_clock->next(unix_seconds(in.clock->wall())),
                                        in.publish};
                co_await withdraw_public_advert(std::move(request));
                co_await in.sleep(in.timings.poll);
                break;
            }
            case AdvertPlan::Action::Publish: {
                // The clock advances even when the build below fails. It stays strictly
                // increasing, so this costs nothing.
                const std::uint64_t created_at = in.offer_clock->next(unix_seconds(in.clock->wall()));
                auto event = build_open_offer(*in.identity, *offer, in.region, in.privacy, created_at);
                // The plan has already recorded this start with due set to the refresh period, and
                // published() is not called, so the retry delay keeps its value.
                if (!event) break;  // this publication is skipped; the refresh tries again
                // No overall bound: the call ends when every relay's attempt has ended, and each
                // attempt is capped by PublishTimings::whole.
                PublishOutcome outcome = co_await in.publish(std::move(*event), std::nullopt);
                plan.published(outcome.everywhere());
                break;
            }
        }
    }
}

// A build failure ends the request silently. The deadline becomes publish_to_relays' bound, and
// the outcome is thrown away.
asio::awaitable<void> withdraw_public_advert(WithdrawRequest request) {
    auto event = build_withdrawn_offer(*request.identity, request.created_at);
    if (!event) co_return;
    Publisher publish =
        request.publish ? request.publish : relays_publisher(request.relays, request.config, request.identity, {});
    co_await publish(std::move(*event), request.deadline);
}

// The created_at passed in is replaced after the sleep, so the 0 given by PublicRelaying::start
// never goes out.
asio::awaitable<void> withdraw_after_delay(WithdrawRequest request, Clock& clock, Sleep sleep) {
    co_await sleep(1s);
    request.created_at = unix_seconds(clock.wall());
    co_await withdraw_public_advert(std::move(request));
}

// Nothing runs yet: task_ stays an empty handle and task_taken_ stays false, so take_task hands
// out the loop exactly once.
PublicAdvert make_public_advert(asio::any_io_executor executor, PublicAdvertInputs inputs) {
    PublicAdvert advert;
    fill_defaults(inputs);
    advert.executor_ = executor;
    advert.inputs_ = std::move(inputs);
    return advert;
}

// The spawned loop gets a copy of the inputs whose offer_clock pointer is the same object that
// stop() uses later.
PublicAdvert spawn_public_tasks(asio::any_io_executor executor, PublicAdvertInputs inputs) {
    PublicAdvert advert = make_public_advert(executor, std::move(inputs));
    advert.task_taken_ = true;
    advert.task_ = TaskHandle::spawn(asio::make_strand(executor), run_public_advert(advert.inputs_));
    return advert;
}

// Each call of run_public_advert takes the inputs by value, so the returned coroutine does not
// depend on this object's lifetime.
std::optional<asio::awaitable<void>> PublicAdvert::take_task() {
    if (task_taken_) return std::nullopt;
    task_taken_ = true;
    return run_public_advert(inputs_);
}

// The task is aborted and awaited first; only then is next() called on the offer clock, so the
// withdrawal's time follows the last open offer. The withdrawal runs on a fresh strand, and stop()
// waits for it to finish.
asio::awaitable<void> PublicAdvert::stop() {
    task_.abort();
    co_await task_.ended();
    // The task has ended: the offer clock is ours alone now.
    WithdrawRequest request{inputs_.timings.withdraw_bound,
                            inputs_.identity,
                            inputs_.relays,
                            inputs_.config,
                            inputs_.offer_clock->next(unix_seconds(inputs_.clock->wall())),
                            inputs_.publish};
    co_await asio::co_spawn(asio::make_strand(executor_), withdraw_public_advert(std::move(request)),
                            asio::use_awaitable);
}

// With no relays, no control config or no identity, the result holds neither an advert nor a
// withdrawal: advert_task() yields nothing and stop() only aborts an empty handle.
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
        // created_at 0 is overwritten by withdraw_after_delay, and the empty publisher falls back
        // to relays_publisher.
        WithdrawRequest request{AdvertTimings{}.withdraw_bound, std::move(identity), settings.relays, *config, 0, {}};
        relaying.withdrawal_ = TaskHandle::spawn(asio::make_strand(executor), withdraw_after_delay(std::move(request)));
    }
    return relaying;
}

std::optional<asio::awaitable<void>> PublicRelaying::advert_task() {
    if (!advert_) return std::nullopt;
    return advert_->take_task();
}

// The advert's final withdrawal is awaited first; a one-shot withdrawal, which exists only when
// there is no advert, is aborted afterwards.
asio::awaitable<void> PublicRelaying::stop() {
    if (advert_) co_await advert_->stop();
    withdrawal_.abort();
}

}  // namespace vemo::offer
