/*
 * Publishes one signed event to many relays at once, each relay handled by its own publish_attempt
 * coroutine. The coroutine connects, hands the connection to a shared Attempt and lets
 * PublishSession turn relay messages into sends and a verdict. A Watchdog timer and
 * publish_to_relays' CutOff both reach the same Attempt and cut it off, which closes the
 * connection and makes any pending read or send fail. Completions are counted through an atomic
 * and a channel. The caller waits for them all or until the bound, whichever comes first.
 */
#include "service/offer/publish.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/clock.hpp"
#include "service/offer/publish_session.hpp"

namespace vemo::offer {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Every failure of an attempt, whether connecting, sending, timing out or a refusal, collapses
// into this single code.
const error_code unavailable = control::RelayErrc::unavailable;

// One relay's attempt as publish_to_relays sees it: cutting it off drops its connection, so a
// read or send in progress fails at once, and a connection made afterwards is dropped unused.
class Attempt {
public:
    // False (and the stream dropped) when the attempt was cut off meanwhile.
    bool hold(std::shared_ptr<control::RelayStream> stream) {
        // The mutex makes the check of cut_ and the storing of the stream one step against cut_off
        // on another strand or timer. Either cut_off finds the stream and closes it, or hold sees
        // cut_ and closes it, so no connection is missed.
        std::lock_guard lock(mutex_);
        if (cut_) {
            stream->close();
            return false;
        }
        stream_ = std::move(stream);
        return true;
    }
    // After release, a later cut_off only sets the flag and leaves the finished connection alone.
    void release() {
        std::lock_guard lock(mutex_);
        stream_.reset();
    }
    // The flag never clears; any later hold closes its stream at once.
    void cut_off() {
        std::lock_guard lock(mutex_);
        cut_ = true;
        if (stream_) stream_->close();
    }
    bool cut() const {
        std::lock_guard lock(mutex_);
        return cut_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<control::RelayStream> stream_;
    bool cut_ = false;
};

// The return after the switch is reached only for a value outside the four listed; End makes the
// session fail.
control::RelayItemKind kind_of(control::RelayItem::Kind k) {
    switch (k) {
        case control::RelayItem::Kind::Text: return control::RelayItemKind::Text;
        case control::RelayItem::Kind::Binary: return control::RelayItemKind::Binary;
        case control::RelayItem::Kind::Close: return control::RelayItemKind::Close;
        case control::RelayItem::Kind::End: return control::RelayItemKind::End;
    }
    return control::RelayItemKind::End;
}

// The signer shares ownership of the identity and signs a relay-auth event with empty content for
// each challenge.
control::RelaySession::AuthSigner signer(std::shared_ptr<const link::NodeIdentity> identity) {
    return [identity](link::Tags tags, std::uint64_t created_at) {
        return link::sign_event(*identity, link::kind_relay_auth, std::move(tags), "", created_at);
    };
}

// Cuts the attempt off when its time is up; re-armed for the wait for the verdict.
class Watchdog {
public:
    // The timer's handler captures only the attempt. The destructor cancels the wait, so the
    // handler sees an error and does not cut off an attempt that has already finished.
    Watchdog(asio::any_io_executor ex, std::shared_ptr<Attempt> attempt)
        : timer_(std::make_shared<asio::steady_timer>(ex)), attempt_(std::move(attempt)) {}
    ~Watchdog() { timer_->cancel(); }
    // expires_at cancels a pending wait, so re-arming replaces the earlier deadline instead of
    // adding a second one.
    void arm(MonoTime when) {
        timer_->expires_at(when);
        timer_->async_wait([attempt = attempt_](error_code ec) {
            if (!ec) attempt->cut_off();
        });
    }

private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<Attempt> attempt_;
};

// Deadlines with the defaults: the attempt ends by whole=20s after its start, and connecting may
// take min(10s,20s)=10s. If the EVENT is sent at 3s, the verdict must arrive by min(20s,
// 3s+10s)=13s.
asio::awaitable<error_code> publish_attempt(std::string url, control::ControlClientConfig config,
                                            std::shared_ptr<const link::NodeIdentity> identity, link::Event event,
                                            PublishTimings timings, std::shared_ptr<Attempt> attempt) {
    auto ex = co_await asio::this_coro::executor;
    const auto end = std::chrono::steady_clock::now() + timings.whole;
    control::ConnectLimits limits;
    limits.whole = std::min(timings.connect, timings.whole);
    auto connected = co_await control::connect_relay(url, std::move(config), limits);
    // A failed connect and an attempt cut off before its connection arrived both report
    // unavailable.
    if (!connected) co_return unavailable;
    std::shared_ptr<control::RelayStream> stream(std::move(*connected));
    if (!attempt->hold(stream)) co_return unavailable;
    // However the attempt ends, its connection goes with it, without a closing handshake.
    struct Release {
        Attempt& attempt;
        ~Release() { attempt.release(); }
    } release{*attempt};
    // Declared after `release`, the watchdog is destroyed first, so its timer is cancelled before
    // the stream reference is dropped.
    Watchdog watchdog(ex, attempt);
    watchdog.arm(end);

    PublishSession session(url, event, signer(identity));
    if (co_await control::send_with_timeout(*stream, session.event_text(), timings.send)) co_return unavailable;
    watchdog.arm(std::min(end, std::chrono::steady_clock::now() + timings.answer));
    for (;;) {
        control::RelayItem item = co_await stream->read();
        // A cut-off closes the stream, which ends the read. The flag is checked before the item is
        // used, so such an ending is never read as the relay's answer.
        if (attempt->cut()) co_return unavailable;
        PublishStep step = session.on_item(kind_of(item.kind), item.data, now_unix());
        // These sends are the answer to an auth challenge and the event sent again after
        // authentication succeeds.
        for (auto& text : step.sends)
            if (co_await control::send_with_timeout(*stream, std::move(text), timings.send)) co_return unavailable;
        if (step.outcome == PublishStep::Outcome::Accepted) co_return error_code{};
        if (step.outcome == PublishStep::Outcome::Failed) co_return unavailable;
    }
}

using Done = asio::experimental::concurrent_channel<void(error_code)>;

}  // namespace

asio::awaitable<error_code> publish_to_relay(std::string url, control::ControlClientConfig config,
                                             std::shared_ptr<const link::NodeIdentity> identity, link::Event event,
                                             PublishTimings timings) {
    co_return co_await publish_attempt(std::move(url), std::move(config), std::move(identity), std::move(event),
                                       timings, std::make_shared<Attempt>());
}

// Completions arrive from several strands, so the accepted count is atomic.
asio::awaitable<PublishOutcome> publish_to_relays(PublishRequest request,
                                                  std::optional<std::chrono::milliseconds> bound) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = request.relays.size();
    // The channel holds one slot per relay (one when there are none), so each completion's
    // try_send fits even after this coroutine has stopped receiving.
    auto done = std::make_shared<Done>(ex, n == 0 ? 1 : n);
    auto accepted = std::make_shared<std::atomic<std::size_t>>(0);
    std::vector<std::shared_ptr<Attempt>> attempts;

    // Whether every attempt ended, the bound passed or the caller was aborted: nothing of
    // this publication goes on afterwards.
    struct CutOff {
        std::vector<std::shared_ptr<Attempt>>& attempts;
        // This runs on return, on an exception and when the coroutine is destroyed on abort.
        // Cutting off an attempt that has already ended only sets its flag.
        ~CutOff() {
            for (auto& a : attempts) a->cut_off();
        }
    } cut_off{attempts};

    for (const auto& url : request.relays) {
        auto attempt = std::make_shared<Attempt>();
        attempts.push_back(attempt);
        asio::co_spawn(asio::make_strand(ex),
                       publish_attempt(url, request.config, request.identity, request.event, request.timings, attempt),
                       [done, accepted](std::exception_ptr e, error_code ec) {
                           if (!e && !ec) accepted->fetch_add(1);
                           done->try_send(error_code{});
                       });
    }

    // The timer is started once and never reset, so the bound covers the whole wait, not each
    // completion.
    std::optional<asio::steady_timer> timer;
    if (bound) timer.emplace(ex, *bound);
    // With no relays the loop is skipped and the result is {0,0}, for which everywhere() is true.
    for (std::size_t ended = 0; ended < n; ++ended) {
        if (timer) {
            auto first = co_await (done->async_receive(asio::use_awaitable) || timer->async_wait(asio::use_awaitable));
            // When the timer fires, the loop stops; attempts still running count as failed and are
            // cut off by CutOff on return.
            if (first.index() == 1) break;
        } else {
            co_await done->async_receive(asio::use_awaitable);
        }
    }
    // The count is read here, so attempts that end later cannot change the outcome.
    co_return PublishOutcome{n, accepted->load()};
}

}  // namespace vemo::offer
