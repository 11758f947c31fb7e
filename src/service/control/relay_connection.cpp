#include "service/control/relay_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <random>

#include "common/clock.hpp"
#include "service/control/channels.hpp"
#include "service/control/relay_session.hpp"
#include "service/service_core.hpp"

namespace vemo::control {

namespace asio = boost::asio;

// The stream cuts a longer message to one byte past its limit for the session to see it is too long.
static_assert(relay_message_max == max_relay_text);

namespace {

// What the reader hands the connection loop. Everything here lives on the connection's strand.
struct Inbox {
    std::shared_ptr<Bell> bell;         // wakes the connection loop
    std::shared_ptr<Bell> reader_bell;  // wakes the reader once its item was taken
    std::deque<RelayItem> items;        // at most one: the reader waits until it is taken
    std::size_t control_frames = 0;     // pings and pongs seen since the last look
    bool stopped = false;
};

// Reads one item at a time, so a relay is never read ahead of the loop's own pace.
asio::awaitable<void> read_items(std::shared_ptr<Inbox> inbox, std::shared_ptr<RelayStream> stream) {
    for (;;) {
        while (!inbox->items.empty() && !inbox->stopped) co_await inbox->reader_bell->wait();
        if (inbox->stopped) co_return;
        RelayItem item = co_await stream->read();
        const bool last = item.kind == RelayItem::Kind::End || item.kind == RelayItem::Kind::Close;
        inbox->items.push_back(std::move(item));
        inbox->bell->ring();
        if (last) co_return;
    }
}

RelayItemKind kind_of(RelayItem::Kind k) {
    switch (k) {
        case RelayItem::Kind::Text: return RelayItemKind::Text;
        case RelayItem::Kind::Binary: return RelayItemKind::Binary;
        case RelayItem::Kind::Close: return RelayItemKind::Close;
        case RelayItem::Kind::End: return RelayItemKind::End;
    }
    return RelayItemKind::End;
}

// One connected relay, from the subscription to the end of the connection.
class Serving {
public:
    Serving(const RelayConnectionInputs& in, std::shared_ptr<RelayStream> stream, asio::any_io_executor strand)
        : in_(in),
          clock_(*in.clock),
          stream_(std::move(stream)),
          inbox_(std::make_shared<Inbox>()),
          rng_(std::random_device{}()) {
        inbox_->bell = std::make_shared<Bell>(strand);
        inbox_->reader_bell = std::make_shared<Bell>(strand);
        replies_ = in.replies->subscribe(inbox_->bell);
    }

    // Whatever ends the connection, an error, a close or an abort, the count goes back and the
    // stream is dropped without a closing handshake.
    ~Serving() {
        if (session_) apply_count(session_->on_end());
        inbox_->stopped = true;
        inbox_->reader_bell->ring();
        stream_->close();
    }

    asio::awaitable<void> run(asio::any_io_executor strand) {
        std::string req_text = subscription_request(in_.identity->public_key_hex(), unix_now());
        if (!co_await send(req_text)) co_return;
        session_.emplace(in_.url, std::move(req_text), signer(in_.identity),
                         SessionLimits{in_.timings.eose, in_.timings.silence_seconds}, unix_now(), clock_.monotonic());

        std::weak_ptr<Inbox> weak = inbox_;
        stream_->set_control_observer([weak, strand] {
            asio::post(strand, [weak] {
                if (auto inbox = weak.lock()) {
                    ++inbox->control_frames;
                    inbox->bell->ring();
                }
            });
        });
        asio::co_spawn(strand, read_items(inbox_, stream_), asio::detached);

        MonoTime next_tick = clock_.monotonic();  // the first tick at once
        enum Source { FromRelay, Reply, Tick, Deadline };
        for (;;) {
            const auto mono = clock_.monotonic();
            const auto deadline = session_->eose_deadline();
            Source ready[4];
            int count = 0;
            if (!inbox_->items.empty() || inbox_->control_frames > 0) ready[count++] = FromRelay;
            if (replies_->ready()) ready[count++] = Reply;
            if (mono >= next_tick) ready[count++] = Tick;
            if (deadline && mono >= *deadline) ready[count++] = Deadline;
            if (count == 0) {
                co_await inbox_->bell->wait_until(deadline ? std::min(next_tick, *deadline) : next_tick, clock_);
                continue;
            }
            // Like a select: of several ready sources, any may go first.
            const Source source = ready[std::uniform_int_distribution<int>(0, count - 1)(rng_)];
            bool go_on = true;
            SessionStep step;
            switch (source) {
                case FromRelay: go_on = co_await take_from_relay(); break;
                case Reply: go_on = co_await take_reply(); break;
                case Tick:
                    next_tick += in_.timings.keepalive;
                    if (next_tick <= mono) next_tick = mono + in_.timings.keepalive;
                    step = session_->on_tick(unix_now());
                    go_on = co_await carry_out(step);
                    break;
                case Deadline:
                    step = session_->on_deadline(mono);
                    go_on = co_await carry_out(step);
                    break;
            }
            if (!go_on) co_return;
        }
    }

private:
    static RelaySession::AuthSigner signer(std::shared_ptr<const link::NodeIdentity> identity) {
        return [identity](link::Tags tags, std::uint64_t created_at) {
            return link::sign_event(*identity, link::kind_relay_auth, std::move(tags), "", created_at);
        };
    }

    std::uint64_t unix_now() const { return unix_seconds(clock_.wall()); }

    void apply_count(const SessionStep& step) {
        if (step.live_change > 0) in_.live_relays->fetch_add(1);
        if (step.live_change < 0) in_.live_relays->fetch_sub(1);
    }

    asio::awaitable<bool> send(std::string text) {
        auto ec = co_await send_with_timeout(*stream_, std::move(text), in_.timings.send);
        co_return !ec;
    }

    // False when the connection ends. Steps are passed as named objects: GCC 12 destroys an
    // aggregate temporary twice when it appears inside a co_await expression.
    asio::awaitable<bool> carry_out(SessionStep& step) {
        apply_count(step);
        if (step.request) in_.requests->try_send(std::move(*step.request));
        for (auto& text : step.sends)
            if (!co_await send(std::move(text))) co_return false;
        if (step.ping && co_await send_ping_with_timeout(*stream_, in_.timings.send)) co_return false;
        co_return step.end == SessionStep::End::No;
    }

    asio::awaitable<bool> take_from_relay() {
        while (inbox_->control_frames > 0) {
            --inbox_->control_frames;
            SessionStep step = session_->on_item(RelayItemKind::Pong, {}, unix_now(), clock_.monotonic());
            if (!co_await carry_out(step)) co_return false;
        }
        if (inbox_->items.empty()) co_return true;
        RelayItem item = std::move(inbox_->items.front());
        inbox_->items.pop_front();
        inbox_->reader_bell->ring();
        SessionStep step = session_->on_item(kind_of(item.kind), item.data, unix_now(), clock_.monotonic());
        co_return co_await carry_out(step);
    }

    asio::awaitable<bool> take_reply() {
        link::Event reply;
        switch (replies_->try_receive(reply)) {
            case ReplyBroadcast::Subscription::Status::Item: {
                SessionStep step = session_->on_reply(reply);
                co_return co_await carry_out(step);
            }
            case ReplyBroadcast::Subscription::Status::Lagged:  // fell behind: carry on with the rest
            case ReplyBroadcast::Subscription::Status::Empty: co_return true;
            case ReplyBroadcast::Subscription::Status::Closed: co_return false;
        }
        co_return true;
    }

    const RelayConnectionInputs& in_;
    Clock& clock_;
    std::shared_ptr<RelayStream> stream_;
    std::shared_ptr<Inbox> inbox_;
    std::unique_ptr<ReplyBroadcast::Subscription> replies_;
    std::optional<RelaySession> session_;
    std::minstd_rand rng_;
};

}  // namespace

asio::awaitable<void> run_relay_connection(RelayConnectionInputs in) {
    auto strand = co_await asio::this_coro::executor;
    Backoff backoff(in.timings.backoff_initial, in.timings.backoff_max);
    const Sleep sleep = steady_sleep();
    for (;;) {
        auto stream = co_await connect_relay(in.url, in.config, in.timings.connect);
        if (stream) {
            backoff.reset();
            Serving serving(in, std::shared_ptr<RelayStream>(std::move(*stream)), strand);
            co_await serving.run(strand);
        }
        co_await sleep(backoff.next());
    }
}

}  // namespace vemo::control
