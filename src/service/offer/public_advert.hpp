#pragma once
// Public relaying: the node's public TURN offer kept on the configured public relays. The
// advert task publishes an open offer while the node is ready, refreshes it, and withdraws it
// when the node stops being ready; the service withdraws it at stop. With relays configured
// but public relaying off, one withdrawal goes out shortly after start.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "link/identity.hpp"
#include "link/turn_offer.hpp"
#include "service/control/client_config.hpp"
#include "service/offer/advert_plan.hpp"
#include "service/offer/offer_clock.hpp"
#include "service/offer/offer_settings.hpp"
#include "service/offer/publish.hpp"
#include "service/service_core.hpp"
#include "service/task_handle.hpp"

namespace vemo {
class ServiceState;
}  // namespace vemo

namespace vemo::offer {

// What the node offers right now, or nothing while it cannot serve.
using TurnOfferSource = std::function<std::optional<link::TurnOffer>()>;

// Reads the access configuration under the store's lock (so it may wait on a save: call it
// off the runtime's workers): nothing when the lock is poisoned or the node is not ready;
// else its endpoint + "/v1/public/credentials", its TURN URLs and the note.
TurnOfferSource make_turn_offer_source(std::shared_ptr<ServiceState> state, std::optional<std::string> note);

// The open offer signed with created_at, or why it cannot go out (a failed check, tag,
// signature or size).
link::LinkResult<link::Event> build_open_offer(const link::NodeIdentity& identity, const link::TurnOffer& offer,
                                               const std::optional<std::string>& region,
                                               const std::optional<std::string>& privacy, std::uint64_t created_at);
// The withdrawn offer: status "withdrawn", content "{}", no region or privacy link.
link::LinkResult<link::Event> build_withdrawn_offer(const link::NodeIdentity& identity, std::uint64_t created_at);

// Publishes one signed offer to every relay, within `bound` when one is given.
using Publisher =
    std::function<boost::asio::awaitable<PublishOutcome>(link::Event, std::optional<std::chrono::milliseconds>)>;

struct PublicAdvertInputs {
    std::shared_ptr<const link::NodeIdentity> identity;
    std::vector<std::string> relays;
    control::ControlClientConfig config;
    std::optional<std::string> region;
    std::optional<std::string> privacy;
    TurnOfferSource source;
    std::shared_ptr<OfferClock> offer_clock;  // null: a new one
    // The task's time and its sleeps; tests pass a clock of their own and a sleep that moves it,
    // so half-hour timers pass in an instant. The clock must outlive the task.
    Clock* clock = &real_clock();
    Sleep sleep = steady_sleep();
    Publisher publish;                             // null: publish_to_relays over `relays`
    boost::asio::thread_pool* blocking = nullptr;  // where the source is called; null: inline
    AdvertTimings timings;
    PublishTimings publish_timings;
};

// The long-running advert task; it never ends by itself. Spawn it on a strand of its own.
boost::asio::awaitable<void> run_public_advert(PublicAdvertInputs inputs);

struct WithdrawRequest {
    std::chrono::milliseconds deadline{5000};
    std::shared_ptr<const link::NodeIdentity> identity;
    std::vector<std::string> relays;
    control::ControlClientConfig config;
    std::uint64_t created_at = 0;
    Publisher publish;  // null: publish_to_relays over `relays`
};

// Builds, signs and publishes a withdrawn offer; ends when publishing has ended or the
// deadline has passed. Reports nothing.
boost::asio::awaitable<void> withdraw_public_advert(WithdrawRequest request);

// The one-shot withdrawal: one second after start, a withdrawn offer stamped with the current
// time (the offer clock is not used). The clock must outlive the task.
boost::asio::awaitable<void> withdraw_after_delay(WithdrawRequest request, Clock& clock = real_clock(),
                                                  Sleep sleep = steady_sleep());

// The service's public advert handle: the task, and what the final withdrawal needs. The task
// is either spawned on a strand of its own or handed to the caller's task group.
class PublicAdvert {
public:
    PublicAdvert(PublicAdvert&&) = default;
    PublicAdvert& operator=(PublicAdvert&&) = default;
    ~PublicAdvert() = default;  // aborts a spawned task; no withdrawal

    // The advert task for the caller's task group, once (nothing when it was spawned or already
    // taken). The group must have ended it, and waited for it, before stop().
    std::optional<boost::asio::awaitable<void>> take_task();

    // The service's stop: aborts a spawned task and waits until it has ended, then publishes
    // the withdrawal (created_at from the offer clock) within the withdrawal bound.
    boost::asio::awaitable<void> stop();

    const std::shared_ptr<OfferClock>& offer_clock() const { return inputs_.offer_clock; }

private:
    friend PublicAdvert make_public_advert(boost::asio::any_io_executor executor, PublicAdvertInputs inputs);
    friend PublicAdvert spawn_public_tasks(boost::asio::any_io_executor executor, PublicAdvertInputs inputs);
    PublicAdvert() = default;
    boost::asio::any_io_executor executor_;
    TaskHandle task_;
    bool task_taken_ = false;
    PublicAdvertInputs inputs_;
};

// Creates the offer clock (unless given) and the advert task, not yet running (take_task).
PublicAdvert make_public_advert(boost::asio::any_io_executor executor, PublicAdvertInputs inputs);

// The same, with the task spawned on a strand of the executor.
PublicAdvert spawn_public_tasks(boost::asio::any_io_executor executor, PublicAdvertInputs inputs);

// What the standard service runs for its public advert settings: the advert task (public
// relaying on, with relays; run in the service's task group), the one-shot withdrawal (relays
// but public relaying off; spawned at once), or nothing.
class PublicRelaying {
public:
    PublicRelaying() = default;
    static PublicRelaying start(boost::asio::any_io_executor executor, boost::asio::thread_pool& blocking,
                                const PublicAdvertSettings& settings,
                                std::shared_ptr<const link::NodeIdentity> identity,
                                const std::optional<control::ControlClientConfig>& config,
                                std::shared_ptr<ServiceState> state);
    PublicRelaying(PublicRelaying&&) = default;
    PublicRelaying& operator=(PublicRelaying&&) = default;
    ~PublicRelaying() = default;  // aborts whatever runs; no withdrawal

    // The advert task for the service's task group, once; nothing when public relaying is off.
    std::optional<boost::asio::awaitable<void>> advert_task();

    // The stop sequence's part, after the task group has ended: the final withdrawal when the
    // advert task exists, then the abort of a one-shot withdrawal that still runs.
    boost::asio::awaitable<void> stop();

private:
    std::optional<PublicAdvert> advert_;
    TaskHandle withdrawal_;
};

}  // namespace vemo::offer
