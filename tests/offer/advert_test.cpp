// The public offer's pieces without a network: the offer clock, the offer events, one
// publication's decisions, the refresh and withdrawal plan, the offer source, and the advert
// task itself on a clock of the test's own, so that half-hour timers pass in an instant.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>

#include "common/json.hpp"
#include "control/relay_harness.hpp"
#include "link/identity.hpp"
#include "service/offer/advert_plan.hpp"
#include "service/offer/offer_clock.hpp"
#include "service/offer/public_advert.hpp"
#include "service/offer/publish_session.hpp"
#include "service/owner_api/service_state.hpp"
#include "support/fixed_time.hpp"

namespace vemo::offer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using control::RelayItemKind;
using Outcome = PublishStep::Outcome;

// Derived once from a fixed seed and kept static. Every event in the file is therefore signed by
// the same key, and pubkey and signature checks can compare against it.
std::shared_ptr<const link::NodeIdentity> test_identity() {
    static const auto identity = std::make_shared<const link::NodeIdentity>(
        link::derive_identity(as_bytes(std::string_view("0123456789abcdef0123456789abcdef"))).value());
    return identity;
}

// In field order: the credentials URL, two TURN URLs on the same host, and the note. This matches
// the content JSON checked below.
const link::TurnOffer sample_offer{
    "https://relay.example.com/v1/public/credentials",
    {"turn:relay.example.com:3478?transport=udp", "turn:relay.example.com:3478?transport=tcp"},
    "Free for calls"};

// next_offer_time(now, last) gives the larger of now and last+1, saturating at UINT64_MAX. For
// example, now 900 with last 1000 gives 1001, while now 2000 with last 1000 gives 2000.
TEST(OfferClock, EveryOfferIsLaterThanTheOneBefore) {
    struct Row {
        std::uint64_t now, last, expected;
    } rows[] = {
        {1000, 0, 1000},              // first offer: the wall clock
        {1000, 1000, 1001},           // the same second: one more
        {900, 1000, 1001},            // the clock stepped back
        {0, 41, 42},                  // a clock before 1970 reads 0
        {2000, 1000, 2000},           // time went on
        {5, UINT64_MAX, UINT64_MAX},  // saturates
        {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX},
    };
    for (const auto& r : rows) EXPECT_EQ(next_offer_time(r.now, r.last), r.expected) << r.now << " " << r.last;

    // OfferClock applies the same rule, using the last value it handed out.
    OfferClock clock;
    EXPECT_EQ(clock.next(test::fixed_now), test::fixed_now);
    EXPECT_EQ(clock.next(test::fixed_now), test::fixed_now + 1);  // two offers built within the same second
    EXPECT_EQ(clock.last(), test::fixed_now + 1);
}

TEST(OfferEvents, OpenAndWithdrawnOffersCarryTheirTagsAndContent) {
    auto open = build_open_offer(*test_identity(), sample_offer, "GB", "https://example.com/privacy", test::fixed_now);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->kind, 31478);
    EXPECT_EQ(open->created_at, test::fixed_now);
    EXPECT_EQ(open->pubkey, test_identity()->public_key_hex());
    EXPECT_EQ(open->content,
              R"({"credentials":"https://relay.example.com/v1/public/credentials",)"
              R"("urls":["turn:relay.example.com:3478?transport=udp","turn:relay.example.com:3478?transport=tcp"],)"
              R"("note":"Free for calls"})");
    // The expiration is created_at plus 7200. The withdrawal, built a second later, therefore
    // expires at fixed_now+7201.
    EXPECT_EQ(open->tags, (link::Tags{{"d", "vemo-turn"},
                                      {"v", "1"},
                                      {"status", "open"},
                                      {"auth", "public"},
                                      {"expiration", std::to_string(test::fixed_now + 7200)},
                                      {"g", "GB"},
                                      {"privacy", "https://example.com/privacy"}}));
    EXPECT_TRUE(link::verify_event(*open));

    auto withdrawn = build_withdrawn_offer(*test_identity(), test::fixed_now + 1);
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->content, "{}");
    EXPECT_EQ(withdrawn->tags, (link::Tags{{"d", "vemo-turn"},
                                           {"v", "1"},
                                           {"status", "withdrawn"},
                                           {"auth", "public"},
                                           {"expiration", std::to_string(test::fixed_now + 7201)}}));
    EXPECT_TRUE(link::verify_event(*withdrawn));

    // A check, tag or size failure builds nothing.
    auto with_port = sample_offer;
    // A credentials URL with an explicit port, a lowercase region code, and an http privacy link
    // each make the build return nothing.
    with_port.credentials = "https://relay.example.com:8443/v1/public/credentials";
    EXPECT_FALSE(build_open_offer(*test_identity(), with_port, std::nullopt, std::nullopt, 1));
    EXPECT_FALSE(build_open_offer(*test_identity(), sample_offer, "gb", std::nullopt, 1));
    EXPECT_FALSE(build_open_offer(*test_identity(), sample_offer, std::nullopt, "http://example.com/", 1));
}

// One publication, fed message by message. "@auth-ok" / "@auth-no" stand for an OK about the
// authentication event the session sent last; "@ok" / "@no" for an OK about the offer.
struct SessionRun {
    PublishSession session;
    std::string last_auth_id;
    std::vector<std::string> sent;
    Outcome outcome = Outcome::Waiting;

    // The session gets the relay URL, the offer, and a signer for authentication events. The
    // signer signs with the test identity, with empty content and the given tags and time.
    explicit SessionRun(const link::Event& event)
        : session("ws://127.0.0.1:7000/", event, [](link::Tags tags, std::uint64_t created_at) {
              return link::sign_event(*test_identity(), link::kind_relay_auth, std::move(tags), "", created_at);
          }) {}

    // The placeholders are expanded at feed time because the id of an authentication event is only
    // known once the session has sent it.
    void feed(RelayItemKind kind, std::string text, const std::string& event_id) {
        auto fill = [&](const std::string& id, bool ok, const std::string& message) {
            return write_json(json::array({"OK", id, ok, message}));
        };
        if (text == "@auth-ok") text = fill(last_auth_id, true, "");
        if (text == "@auth-no") text = fill(last_auth_id, false, "restricted: no");
        if (text == "@ok") text = fill(event_id, true, "");
        if (text == "@no") text = fill(event_id, false, "blocked: not here");
        if (text == "@auth-required") text = fill(event_id, false, "auth-required: who are you");
        PublishStep step = session.on_item(kind, text, test::fixed_now);
        for (auto& s : step.sends) {
            auto message = json::parse(s);
            // Records the id of each AUTH the session sends, so "@auth-ok" and "@auth-no" answer
            // the latest one.
            if (message[0] == "AUTH") last_auth_id = message[1]["id"];
            sent.push_back(s);
        }
        // Only the last step's outcome is kept; an earlier Accepted would be overwritten by a
        // later item.
        outcome = step.outcome;
    }
};

TEST(PublishSession, DecidesOnTheRelaysAnswers) {
    auto offer = build_withdrawn_offer(*test_identity(), test::fixed_now).value();
    // The session's first message. Resends are counted by exact equality with this text.
    const std::string event_text = R"(["EVENT",)" + write_json(link::event_to_json(offer)) + "]";
    const std::string long_challenge(257, 'c');
    struct Row {
        const char* name;
        std::vector<std::pair<RelayItemKind, std::string>> items;
        Outcome outcome;
        std::size_t sends;    // messages sent after the first EVENT
        std::size_t resends;  // of them, the same EVENT again
    };
    const auto T = RelayItemKind::Text;
    // The rows show several rules. A challenge may come before or after auth-required. Two
    // challenges are answered, and a third fails. A challenge is accepted at 256 bytes and refused
    // at 257. An OK needs a boolean true and the offer's own id, and "auth-required" without its
    // colon is a plain refusal. In the last row, the NOTICE wrapper is 13 characters, so the
    // message is 25089 bytes in all.
    const std::vector<Row> rows = {
        {"accepted", {{T, "@ok"}}, Outcome::Accepted, 0, 0},
        {"refused", {{T, "@no"}}, Outcome::Failed, 0, 0},
        {"auth then accepted",
         {{T, "@auth-required"}, {T, R"(["AUTH","c1"])"}, {T, "@auth-ok"}, {T, "@ok"}},
         Outcome::Accepted,
         2,
         1},
        {"challenge first", {{T, R"(["AUTH","c1"])"}, {T, "@auth-ok"}, {T, "@ok"}}, Outcome::Accepted, 2, 1},
        {"auth refused", {{T, "@auth-required"}, {T, R"(["AUTH","c1"])"}, {T, "@auth-no"}}, Outcome::Failed, 1, 0},
        {"two challenges answered",
         {{T, R"(["AUTH","c1"])"}, {T, R"(["AUTH","c2"])"}, {T, "@auth-ok"}, {T, "@ok"}},
         Outcome::Accepted,
         3,
         1},
        {"third challenge",
         {{T, R"(["AUTH","c1"])"}, {T, R"(["AUTH","c2"])"}, {T, R"(["AUTH","c3"])"}},
         Outcome::Failed,
         2,
         0},
        {"over-long challenge", {{T, R"(["AUTH",")" + long_challenge + R"("])"}}, Outcome::Failed, 0, 0},
        {"256-byte challenge", {{T, R"(["AUTH",")" + std::string(256, 'c') + R"("])"}}, Outcome::Waiting, 1, 0},
        {"challenge not a string", {{T, R"(["AUTH",7])"}}, Outcome::Failed, 0, 0},
        {"ignored messages",
         {{T, "not json"},
          {T, R"({"OK":1})"},
          {T, "[1,2]"},
          {T, R"(["NOTICE","hi"])"},
          {T, R"(["OK","00",false,"x"])"},
          {RelayItemKind::Binary, "\x01"},
          {T, "@ok"}},
         Outcome::Accepted,
         0,
         0},
        {"accepted must be true", {{T, R"(["OK",")" + offer.id + R"(","true",""])"}}, Outcome::Failed, 0, 0},
        {"auth-required needs its colon",
         {{T, R"(["OK",")" + offer.id + R"(",false,"auth-required"])"}},
         Outcome::Failed,
         0,
         0},
        {"close", {{RelayItemKind::Close, ""}}, Outcome::Failed, 0, 0},
        {"end", {{RelayItemKind::End, ""}}, Outcome::Failed, 0, 0},
        {"over-long text", {{T, R"(["NOTICE",")" + std::string(25089 - 13, 'x') + R"("])"}}, Outcome::Failed, 0, 0},
    };
    // Each row starts a fresh session, so rows do not share challenge counts or message counts.
    for (const auto& row : rows) {
        SessionRun run(offer);
        EXPECT_EQ(run.session.event_text(), event_text);
        for (const auto& [kind, text] : row.items) run.feed(kind, text, offer.id);
        EXPECT_EQ(run.outcome, row.outcome) << row.name;
        EXPECT_EQ(run.sent.size(), row.sends) << row.name;
        EXPECT_EQ(std::count(run.sent.begin(), run.sent.end(), event_text), static_cast<long>(row.resends)) << row.name;
    }
}

// The session answers a challenge with one AUTH message. Its event carries the relay URL the
// session was built with and the challenge text as tags, and it is stamped with the time passed to
// on_item.
TEST(PublishSession, AuthenticationEventNamesTheRelayAndTheChallenge) {
    auto offer = build_withdrawn_offer(*test_identity(), test::fixed_now).value();
    SessionRun run(offer);
    run.feed(RelayItemKind::Text, R"(["AUTH","challenge-1"])", offer.id);
    ASSERT_EQ(run.sent.size(), 1u);
    auto message = json::parse(run.sent[0]);
    ASSERT_EQ(message[0], "AUTH");
    auto auth = link::event_from_json(message[1]).value();
    EXPECT_EQ(auth.kind, 22242);
    EXPECT_EQ(auth.content, "");
    EXPECT_EQ(auth.created_at, test::fixed_now);
    EXPECT_EQ(auth.tags, (link::Tags{{"relay", "ws://127.0.0.1:7000/"}, {"challenge", "challenge-1"}}));
    EXPECT_TRUE(link::verify_event(auth));
}

// Counts every message fed, not only unknown ones. Within 64 messages a verdict still counts; 64
// messages without one end in Failed.
TEST(PublishSession, SixtyFourMessagesWithoutAVerdictFail) {
    auto offer = build_withdrawn_offer(*test_identity(), test::fixed_now).value();
    SessionRun waiting(offer);
    for (int i = 0; i < 63; ++i) waiting.feed(RelayItemKind::Text, R"(["NOTICE","n"])", offer.id);
    EXPECT_EQ(waiting.outcome, Outcome::Waiting);
    waiting.feed(RelayItemKind::Text, "@ok", offer.id);  // the 64th decides
    EXPECT_EQ(waiting.outcome, Outcome::Accepted);

    SessionRun chatty(offer);
    for (int i = 0; i < 64; ++i) chatty.feed(RelayItemKind::Text, R"(["NOTICE","n"])", offer.id);
    EXPECT_EQ(chatty.outcome, Outcome::Failed);
}

// Trace: publishing at 1 s and succeeding sets the refresh for 1801 s, so 1800 s still waits. A
// non-ready node that has an offer out withdraws once. Becoming ready again publishes at once,
// ignoring the refresh time.
TEST(AdvertPlan, PublishesRefreshesWithdrawsAndRetriesSooner) {
    using Action = AdvertPlan::Action;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
    AdvertPlan plan;
    EXPECT_EQ(plan.next(false, at(0)), Action::Wait);  // nothing out: nothing to withdraw
    EXPECT_EQ(plan.next(true, at(1)), Action::Publish);
    plan.published(true);
    EXPECT_EQ(plan.next(true, at(2)), Action::Wait);
    EXPECT_EQ(plan.next(true, at(1800)), Action::Wait);
    EXPECT_EQ(plan.next(true, at(0)), Action::Wait);  // a monotonic clock reading earlier
    EXPECT_EQ(plan.next(true, at(1801)), Action::Publish);
    plan.published(true);
    EXPECT_EQ(plan.next(false, at(1802)), Action::Withdraw);
    EXPECT_EQ(plan.next(false, at(1803)), Action::Wait);    // withdrawn once
    EXPECT_EQ(plan.next(true, at(1804)), Action::Publish);  // ready again: at once

    // A publication some relay did not take: tried again after 60 s, then 120 s, 240 s...
    plan.published(false);
    EXPECT_EQ(plan.next(true, at(1863)), Action::Wait);
    EXPECT_EQ(plan.next(true, at(1864)), Action::Publish);
    plan.published(false);
    EXPECT_EQ(plan.next(true, at(1983)), Action::Wait);
    EXPECT_EQ(plan.next(true, at(1984)), Action::Publish);
    plan.published(true);  // every relay took it: back to the refresh period
    EXPECT_EQ(plan.next(true, at(1984 + 1799)), Action::Wait);
    EXPECT_EQ(plan.next(true, at(1984 + 1800)), Action::Publish);

    // The retry delay doubles and never exceeds the refresh period.
    AdvertPlan capped;
    std::vector<int> starts;
    // Asks every second for 10000 s and fails every publication. The gaps double from 60 s, and
    // 960 s doubled is 1920 s, so the cap holds it at 1800 s.
    for (int s = 0; s < 10000; ++s) {
        if (capped.next(true, at(s)) == Action::Publish) {
            starts.push_back(s);
            capped.published(false);
        }
    }
    std::vector<int> spacing;
    for (std::size_t i = 1; i < starts.size(); ++i) spacing.push_back(starts[i] - starts[i - 1]);
    ASSERT_GE(spacing.size(), 7u);
    EXPECT_EQ(std::vector<int>(spacing.begin(), spacing.begin() + 7),
              (std::vector<int>{60, 120, 240, 480, 960, 1800, 1800}));
}

// The source reads the shared service state on each call. It gives nothing until the stored config
// is marked ready, and the note comes from the source's own argument, not from the config.
TEST(TurnOfferSource, OffersOnlyWhileTheNodeIsReady) {
    auto config = AccessConfig::create("https://relay.example.com", "https://app.example.com/j/", std::string(64, 'a'),
                                       Bytes(32, 'k'), std::nullopt);
    ASSERT_TRUE(config);
    config->turn_urls = sample_offer.urls;
    auto state = std::make_shared<ServiceState>(AccessStore(std::move(*config)));
    auto source = make_turn_offer_source(state, std::string("Free for calls"));
    EXPECT_FALSE(source());
    (*state->store.lock())->config.ready = true;
    EXPECT_EQ(source(), sample_offer);
    auto without_note = make_turn_offer_source(state, std::nullopt);
    EXPECT_EQ(without_note()->note, std::nullopt);
    // Throws while holding the guard, so the guard is released during unwinding. The check below
    // expects the source to offer nothing after this.
    try {
        auto guard = state->store.lock();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {}
    EXPECT_FALSE(source());  // a poisoned store offers nothing
}

// A clock that jumps: every sleep moves both clocks on at once. The wall clock can be frozen.
// Past the horizon a sleep never ends (until the task is aborted) and the test is told.
class JumpingClock final : public Clock {
public:
    JumpingClock(std::chrono::seconds horizon, bool wall_frozen) : horizon_(horizon), frozen_(wall_frozen) {}
    // Starts an hour past the steady clock's epoch and moves only when a sleep adds to elapsed_.
    MonoTime monotonic() override { return t0_ + elapsed_; }
    // base_ seconds after the epoch, plus elapsed time unless the clock is frozen. A frozen wall
    // clock leaves the offer clock alone to keep created_at rising.
    WallTime wall() override {
        const WallTime base{std::chrono::seconds(base_)};
        return frozen_ ? base : base + elapsed_;
    }
    // The task's Sleep.
    Sleep sleeper() {
        // Converts the task's steady duration to milliseconds, truncating any remainder.
        return [this](std::chrono::steady_clock::duration d) {
            return sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        };
    }
    asio::awaitable<void> sleep(std::chrono::milliseconds d) {
        auto ex = co_await asio::this_coro::executor;
        // At the horizon, the promise is set once, so the test thread knows. The sleep then waits
        // on a timer set at time_point::max, which only ends when the task is cancelled. elapsed_
        // no longer moves, so the stop's withdrawal is stamped at the horizon.
        if (elapsed_ >= horizon_) {
            if (!told_) {
                told_ = true;
                reached_.set_value();
            }
            asio::steady_timer forever(ex, std::chrono::steady_clock::time_point::max());
            co_await forever.async_wait(asio::use_awaitable);
        }
        // Time jumps by the full sleep at once. The post still hands control back through the
        // executor, so the sleep completes asynchronously, as a real one would.
        elapsed_ += d;
        co_await asio::post(ex, asio::use_awaitable);
    }
    std::chrono::seconds elapsed_seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(elapsed_); }
    std::future<void> reached() { return reached_.get_future(); }
    static constexpr std::uint64_t base_ = test::fixed_now;

private:
    const std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::time_point{} + 1h;
    std::chrono::milliseconds elapsed_{0};
    std::chrono::seconds horizon_;
    bool frozen_;
    // Guards set_value, since a std::promise may be satisfied only once.
    bool told_ = false;
    std::promise<void> reached_;
};

struct Publication {
    std::int64_t at;  // seconds on the test's clock
    std::string status;
    std::uint64_t created_at;
    std::string content;
    // The time limit the task passes with the event. In these tests it is absent for open offers
    // and 5000 ms for withdrawals.
    std::optional<std::chrono::milliseconds> bound;
};

// Records what the task publishes; the first `failures` publications reach no relay.
struct RecordingPublisher {
    std::mutex mutex;
    std::vector<Publication> seen;
    int failures = 0;
    std::shared_ptr<JumpingClock> clock;

    // While failures is above zero, the outcome's second count is 1 rather than 2. The retry test
    // shows the task treats that as a publication some relay did not take. failures drops by one
    // on every call, so failures = 3 affects the first three.
    Publisher publisher() {
        return [this](link::Event event,
                      std::optional<std::chrono::milliseconds> bound) -> asio::awaitable<PublishOutcome> {
            EXPECT_TRUE(link::verify_event(event));
            // Taken because run_advert reads seen from the test thread after the task has run on
            // the runtime's executor.
            std::lock_guard lock(mutex);
            std::string status(link::unique_tag_value(event.tags, "status").value());
            seen.push_back({clock->elapsed_seconds().count(), status, event.created_at, event.content, bound});
            co_return PublishOutcome{2, failures-- > 0 ? 1u : 2u};
        };
    }
};

// Runs the advert task until the clock's horizon, then stops it as the service does.
std::vector<Publication> run_advert(std::shared_ptr<JumpingClock> clock, RecordingPublisher& publisher,
                                    TurnOfferSource source) {
    test::TestRuntime rt;
    publisher.clock = clock;
    PublicAdvertInputs in;
    in.identity = test_identity();
    in.relays = {"ws://127.0.0.1:1/", "ws://127.0.0.1:2/"};
    in.region = "GB";
    in.source = std::move(source);
    in.clock = clock.get();
    in.sleep = clock->sleeper();
    in.publish = publisher.publisher();
    // Starts the advert task. The returned handle's stop() is what the service calls at shutdown.
    auto advert = spawn_public_tasks(rt.executor(), std::move(in));
    auto reached = clock->reached();
    // Waits up to 20 s of real time for the jumping clock to reach its horizon, which takes far
    // less because sleeps do not wait.
    EXPECT_EQ(reached.wait_for(20s), std::future_status::ready);
    // Runs the stop on the same executor. Its withdrawal is recorded at the horizon time, since
    // the clock no longer moves.
    auto stopped = asio::co_spawn(rt.executor(), advert.stop(), asio::use_future);
    EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
    std::lock_guard lock(publisher.mutex);
    return publisher.seen;
}

// Trace: open at 0. The node is not ready from 100 to 200, giving a withdrawal at 100. It opens
// again at 200. The note changes at 500 but waits for the refresh at 200+1800 = 2000. The stop
// then withdraws at 2500.
TEST(PublicAdvertTask, OpenWithdrawnOpenRefreshedAndWithdrawnAtStop) {
    auto clock = std::make_shared<JumpingClock>(2500s, false);
    RecordingPublisher publisher;
    auto source = [clock]() -> std::optional<link::TurnOffer> {
        auto t = clock->elapsed_seconds().count();
        if (t >= 100 && t < 200) return std::nullopt;  // the node cannot serve for a while
        auto offer = sample_offer;
        if (t >= 500) offer.note = "changed";  // a changed offer waits for the refresh
        return offer;
    };
    auto seen = run_advert(clock, publisher, source);
    ASSERT_EQ(seen.size(), 5u);
    const std::uint64_t base = JumpingClock::base_;
    EXPECT_EQ(seen[0].at, 0);
    EXPECT_EQ(seen[0].status, "open");
    EXPECT_EQ(seen[0].created_at, base);
    EXPECT_EQ(seen[0].bound, std::nullopt);
    EXPECT_EQ(seen[1].at, 100);
    EXPECT_EQ(seen[1].status, "withdrawn");
    EXPECT_EQ(seen[1].content, "{}");
    EXPECT_EQ(seen[1].bound, 5000ms);
    EXPECT_EQ(seen[2].at, 200);
    EXPECT_EQ(seen[2].status, "open");
    EXPECT_EQ(seen[3].at, 2000);  // refreshed 1800 s after the last publication started
    EXPECT_EQ(seen[3].status, "open");
    EXPECT_NE(seen[3].content.find("\"note\":\"changed\""), std::string::npos);
    EXPECT_EQ(seen[4].status, "withdrawn");  // the stop's
    EXPECT_EQ(seen[4].at, 2500);
    EXPECT_EQ(seen[4].bound, 5000ms);
    // The wall clock moves with elapsed time, and the offer clock keeps each created_at above the
    // one before.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i].created_at, seen[i - 1].created_at) << i;
}

// Three misses, at 0, 60 and 180, then a success at 420; the refresh follows at 420+1800 = 2220,
// and the stop withdraws at 2300. With the wall clock frozen, each created_at is base_ plus its
// index, set by the offer clock alone.
TEST(PublicAdvertTask, APublicationThatMissedARelayIsTriedAgainSooner) {
    auto clock = std::make_shared<JumpingClock>(2300s, true);  // the wall clock stands still
    RecordingPublisher publisher;
    publisher.failures = 3;
    auto seen = run_advert(clock, publisher, [] { return std::optional<link::TurnOffer>(sample_offer); });
    std::vector<std::int64_t> at;
    for (auto& p : seen) at.push_back(p.at);
    EXPECT_EQ(at, (std::vector<std::int64_t>{0, 60, 180, 420, 2220, 2300}));
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].created_at, JumpingClock::base_ + i) << i;
}

// A node that is never ready is never published. The stop still withdraws, stamped at base_+100
// because the wall clock moved with elapsed time to the 100 s horizon.
TEST(PublicAdvertTask, ANodeThatNeverBecomesReadyOnlyWithdrawsAtStop) {
    auto clock = std::make_shared<JumpingClock>(100s, false);
    RecordingPublisher publisher;
    auto seen = run_advert(clock, publisher, [] { return std::optional<link::TurnOffer>(); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, "withdrawn");
    EXPECT_EQ(seen[0].created_at, JumpingClock::base_ + 100);

    // An offer that fails its check is never published; the stop still withdraws.
    auto bad = sample_offer;
    bad.urls.push_back("turn:other.example.com:3478");
    auto clock2 = std::make_shared<JumpingClock>(4000s, false);
    RecordingPublisher publisher2;
    auto seen2 = run_advert(clock2, publisher2, [bad] { return std::optional<link::TurnOffer>(bad); });
    ASSERT_EQ(seen2.size(), 1u);
    EXPECT_EQ(seen2[0].status, "withdrawn");
}

// The withdrawal is recorded after one second on the jumping clock. It is stamped at that second
// and carries the request's 5000 ms limit.
TEST(WithdrawAfterDelay, OneWithdrawalStampedWithTheTimeAfterASecond) {
    test::TestRuntime rt;
    auto clock = std::make_shared<JumpingClock>(100s, false);
    RecordingPublisher publisher;
    publisher.clock = clock;
    WithdrawRequest request{5000ms, test_identity(), {"ws://127.0.0.1:1/"}, {}, 0, publisher.publisher()};
    auto done = asio::co_spawn(rt.executor(), withdraw_after_delay(std::move(request), *clock, clock->sleeper()),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(publisher.seen.size(), 1u);
    EXPECT_EQ(publisher.seen[0].at, 1);
    EXPECT_EQ(publisher.seen[0].status, "withdrawn");
    EXPECT_EQ(publisher.seen[0].created_at, JumpingClock::base_ + 1);
    EXPECT_EQ(publisher.seen[0].bound, 5000ms);
}

}  // namespace
}  // namespace vemo::offer
