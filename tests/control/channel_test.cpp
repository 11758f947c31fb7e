// The control channel against a real Nostr relay on loopback (tests/js/control/relay.mjs,
// built on the ws package), with the app played by nostr-tools (tests/js/control/app.mjs).
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>
#include <set>

#include "common/clock.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "app_side.hpp"
#include "paired_state.hpp"
#include "relay_harness.hpp"
#include "service/control/relay_session.hpp"
#include "service/control/request_limits.hpp"
#include "service/control/signalling.hpp"
#include "stranger_flood.hpp"
#include "support/ports.hpp"

namespace vemo::control {
namespace {

using namespace std::chrono_literals;
using test::Answers;
using test::JsRelay;
using test::answers_at;
using test::TempDir;

ControlTimings fast_timings() {
    ControlTimings t;
    // Limits that only a misbehaving relay should reach: kept well above what a loaded machine
    // may take, since a drop in the middle of a test changes what the app sees.
    t.connect.whole = 10s;
    t.connect.tcp_attempt = 5s;
    t.send = 5s;
    t.backoff_initial = 100ms;
    t.backoff_max = 800ms;
    t.eose = 5s;
    t.keepalive = 200ms;
    // Quiet time is counted in whole seconds, so 2 would drop a connection after just over
    // 1 s of stall on a loaded machine.
    t.silence_seconds = 3;
    return t;
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relay and app need it";
        node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
        handler = std::make_shared<test::RecordingHandler>();
    }

    void start(ControlTimings timings = fast_timings()) {
        ControlClientConfig config;
        config.local_test = true;
        signalling.emplace(Signalling::start(runtime.executor(), node, handler, config, timings));
    }

    link::RelaySet set_of(const std::vector<std::string>& urls) {
        auto set = link::check_relay_set(node->public_key_hex(), urls, true);
        EXPECT_TRUE(set) << "relay set refused";
        return set ? *set : link::RelaySet{};
    }

    bool wait_live(std::size_t n, std::chrono::milliseconds limit = 10s) {
        return test::wait_until([&] { return signalling->live_relays() == n; }, limit);
    }

    test::AppRun ask(const std::string& relays, std::vector<std::string> args = {},
                     std::chrono::milliseconds limit = 20s) {
        return test::run_app(relays, node->public_key_hex(), args, limit);
    }

    TempDir dir;
    test::TestRuntime runtime;
    std::shared_ptr<link::NodeIdentity> node;
    std::shared_ptr<test::RecordingHandler> handler;
    std::optional<Signalling> signalling;
};

TEST_F(Channel, AnswersTheAppsRequestsThroughTheRelay) {
    JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started()) << relay.log_text();
    start();
    EXPECT_EQ(signalling->live_relays(), 0u);
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));

    // The subscription the node asked for.
    auto reqs = relay.events("req");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["sub"], "vemo-control-v1");
    const json& filter = reqs[0]["filters"][0];
    EXPECT_EQ(filter["#p"], json::array({node->public_key_hex()}));
    EXPECT_EQ(filter["kinds"], json::array({24181}));
    EXPECT_EQ(filter["limit"], 64);

    auto run = ask(relay.app_url(), {"--path=/v1/grants", R"(--body={"scope":"call"})", "--count=2"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.sent.size(), 2u);
    ASSERT_EQ(run.replies.size(), 2u) << run.out;
    for (const auto& reply : run.replies) {
        EXPECT_TRUE(reply["verified"].get<bool>());
        EXPECT_EQ(reply["pubkey"], node->public_key_hex());
        EXPECT_EQ(reply["p"], test::app_public_hex());
        EXPECT_NE(std::find(run.sent.begin(), run.sent.end(), reply["e"].get<std::string>()), run.sent.end());
        EXPECT_EQ(std::stoull(reply["expiration"].get<std::string>()), reply["created_at"].get<std::uint64_t>() + 30);
        EXPECT_EQ(reply["content"]["v"], 1);
        EXPECT_EQ(reply["content"]["status"], 200);
        EXPECT_EQ(reply["content"]["body"]["path"], "/v1/grants");
        EXPECT_EQ(reply["content"]["body"]["body"]["scope"], "call");
    }
    auto calls = handler->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sender, test::app_public_hex());
    EXPECT_EQ(calls[0].path, "/v1/grants");
}

TEST_F(Channel, RepeatedRequestIsAnsweredFromTheCache) {
    JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started());
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));

    auto run = ask(relay.app_url(), {"--same=2", "--expect=2"});
    ASSERT_EQ(run.status, 0) << run.err << relay.log_text();
    ASSERT_EQ(run.replies.size(), 2u) << run.out << relay.log_text();
    EXPECT_EQ(run.replies[0]["id"], run.replies[1]["id"]) << "the identical reply event twice";
    EXPECT_EQ(handler->count(), 1u);
}

TEST_F(Channel, TwoRelaysDeliveringTheSameRequestCallTheHandlerOnce) {
    JsRelay a(dir, "a", {});
    JsRelay b(dir, "b", {});
    ASSERT_TRUE(a.started() && b.started());
    start();
    signalling->set_relays(set_of({a.url(), b.url()}));
    ASSERT_TRUE(wait_live(2));

    // Each relay carries the reply twice: once answered, once replayed for the second copy.
    auto run = ask(a.app_url() + "," + b.app_url(), {"--expect=4", "--wait-ms=5000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(handler->count(), 1u);
    ASSERT_GE(run.replies.size(), 2u) << run.out;
    std::set<std::string> relays_seen;
    for (const auto& r : run.replies) {
        EXPECT_EQ(r["id"], run.replies[0]["id"]);
        relays_seen.insert(r["relay"].get<std::string>());
    }
    EXPECT_EQ(relays_seen.size(), 2u) << "every reply is published on every connected relay";
}

TEST_F(Channel, AuthenticatesWhenTheRelayAsks) {
    JsRelay relay(dir, "relay", {"--auth=required"});
    ASSERT_TRUE(relay.started());
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1)) << relay.log_text();

    auto auths = relay.events("auth");
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_TRUE(auths[0]["ok"].get<bool>());
    EXPECT_EQ(auths[0]["pubkey"], node->public_key_hex());
    EXPECT_EQ(auths[0]["relay"], relay.url());
    // REQ (refused: auth-required), AUTH, OK, then the same REQ again.
    auto reqs = relay.events("req");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0]["filters"], reqs[1]["filters"]) << "the same REQ, same since";

    auto run = ask(relay.app_url(), {"--auth=1"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 1u) << run.out;
    EXPECT_TRUE(run.replies[0]["verified"].get<bool>());
}

TEST_F(Channel, ReconnectsWithBackoffAfterFailuresAndDrops) {
    // Three refused handshakes, then connections that the relay drops 300 ms after EOSE.
    JsRelay relay(dir, "relay", {"--reject-first=3", "--drop-after-eose=300"});
    ASSERT_TRUE(relay.started());
    auto timings = fast_timings();
    start(timings);
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1)) << relay.log_text();

    auto rejected = relay.events("rejected");
    ASSERT_EQ(rejected.size(), 3u);
    auto first = relay.node_connects().at(0);
    std::vector<std::int64_t> t = {rejected[0]["t"], rejected[1]["t"], rejected[2]["t"], first["t"]};
    // The delay doubles after each failure: at least 100, 200 and 400 ms between attempts.
    EXPECT_GE(t[1] - t[0], 100);
    EXPECT_GE(t[2] - t[1], 200);
    EXPECT_GE(t[3] - t[2], 400);

    // The relay drops the connection; the node comes back, live again, after the reset delay.
    ASSERT_TRUE(relay.wait_connects(2)) << relay.log_text();
    ASSERT_TRUE(wait_live(1));
    auto connects = relay.node_connects();
    auto drops = relay.events("drop");
    ASSERT_GE(drops.size(), 1u);
    EXPECT_GE(connects[1]["t"].get<std::int64_t>() - drops[0]["t"].get<std::int64_t>(), 100);

    auto run = ask(relay.app_url(), {"--wait-ms=3000"});
    EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(Channel, SetRelaysReplacesTheWholeSet) {
    JsRelay a(dir, "a", {});
    JsRelay b(dir, "b", {});
    JsRelay c(dir, "c", {});
    ASSERT_TRUE(a.started() && b.started() && c.started());
    start();

    // Another node's key starts nothing.
    auto other = *link::derive_identity(as_bytes(std::string(32, 'o')));
    signalling->set_relays(*link::check_relay_set(other.public_key_hex(), {a.url()}, true));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.connects(), 0u);

    signalling->set_relays(set_of({a.url(), b.url()}));
    ASSERT_TRUE(wait_live(2));
    EXPECT_EQ(a.connects(), 1u);

    // The same set again keeps every connection open.
    signalling->set_relays(set_of({a.url(), b.url()}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.closes(), 0u);
    EXPECT_EQ(b.closes(), 0u);
    EXPECT_EQ(signalling->live_relays(), 2u);

    // [A, B] to [A, C]: both old connections end, then A and C open.
    signalling->set_relays(set_of({a.url(), c.url()}));
    ASSERT_TRUE(c.wait_connects(1));
    ASSERT_TRUE(a.wait_connects(2));
    ASSERT_TRUE(wait_live(2));
    EXPECT_TRUE(a.closed(1));
    EXPECT_TRUE(b.closed(1));
    EXPECT_EQ(b.connects(), 1u);

    auto run = ask(c.app_url());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.replies.size(), 1u) << run.out;

    // A second sender (as the private node's handle keeps) steers the same channel.
    RelaySender copy = signalling->relay_sender();
    copy.set_relays(set_of({b.url()}));
    ASSERT_TRUE(b.wait_connects(2));
    ASSERT_TRUE(wait_live(1));

    // A set that cannot be reached: the connection to the old one no longer counts as live from
    // the moment the set is handed over, before the old connection has ended.
    std::string unreachable = "ws://127.0.0.1:" + std::to_string(test::free_port(SOCK_STREAM));
    for (std::size_t round = 0; round < 5; ++round) {
        if (round > 0) {
            signalling->set_relays(set_of({b.url()}));
            ASSERT_TRUE(wait_live(1)) << "round " << round;
        }
        signalling->set_relays(set_of({unreachable}));
        EXPECT_EQ(signalling->live_relays(), 0u) << "round " << round;
        ASSERT_TRUE(test::wait_until([&] { return b.closed(round + 2); })) << "round " << round;
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(signalling->live_relays(), 0u);
}

TEST_F(Channel, DroppingTheHandleEndsEverything) {
    JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started());
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));
    auto counter = signalling->live_relays_counter();

    signalling.reset();
    ASSERT_TRUE(test::wait_until([&] { return relay.closed(1); }));
    EXPECT_TRUE(test::wait_until([&] { return counter->load() == 0; }));
    EXPECT_TRUE(runtime.drain(5s)) << "a task kept running after the handle was dropped";

    auto run = ask(relay.app_url(), {"--wait-ms=500"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.replies.empty());
    EXPECT_EQ(handler->count(), 0u);
    EXPECT_EQ(relay.connects(), 1u);
}

TEST_F(Channel, RelayAnsweringOnlyPingsStaysConnected) {
    JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started());
    start();  // silence limit 3 s, a ping every 200 ms
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));
    std::this_thread::sleep_for(4000ms);
    EXPECT_EQ(relay.closes(), 0u);
    EXPECT_EQ(relay.connects(), 1u);
    EXPECT_GE(relay.count("ping"), 5u);
    EXPECT_EQ(signalling->live_relays(), 1u);
}

// Watches the live-relays count every 5 ms from a thread of its own, for as long as it lives.
class LiveWatch {
public:
    explicit LiveWatch(const Signalling& signalling)
        : thread_([this, &signalling] {
              std::size_t last = signalling.live_relays();
              lowest_ = last;
              while (!stop_) {
                  const std::size_t now = signalling.live_relays();
                  if (now != last) ++changes_;
                  lowest_ = std::min<std::size_t>(lowest_, now);
                  last = now;
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~LiveWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::size_t changes() const { return changes_; }
    std::size_t lowest() const { return lowest_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> changes_{0};
    std::atomic<std::size_t> lowest_{0};
    std::thread thread_;
};

std::set<std::string> answered(const test::AppRun& run) {
    std::set<std::string> ids;
    for (const auto& r : run.replies)
        if (r["content"].is_object() && r["content"]["status"] == 200) ids.insert(r["e"].get<std::string>());
    return ids;
}

// The floods and loads below need the machine's cores to themselves: ctest runs each of them
// with no other test beside it (tests/control/CMakeLists.txt). Their pass rules are what the
// node controls, counted where it published a reply or handed a request to its handler: its
// connection stays and the live-relay count holds, every request the app asks through ask_all
// is answered with success, no request is handled twice, and the strangers stay within their
// shares; never the rate or the delay a loaded machine manages. Through ask_all the app
// publishes again what its relay does not acknowledge in time, and a request left without a
// reply for 3 s, as a real app does, and publishes its first request twice, so that a copy
// always reaches the node. How often it had to publish again is only reported: the node drops
// requests by design when a relay sends more than it reads, and a slow machine answers late, so
// that count measures the machine, not the node.
class ChannelFlood : public Channel {
protected:
    // The node's own limits on silence, sends and the end of stored events: a process held up
    // for seconds on a loaded machine must not end a connection here, which no flood did.
    static ControlTimings flood_timings() {
        ControlTimings t = fast_timings();
        t.send = std::chrono::milliseconds(15000);
        t.eose = ControlTimings{}.eose;
        t.silence_seconds = ControlTimings{}.silence_seconds;
        return t;
    }
    void start() { Channel::start(flood_timings()); }
    bool wait_live(std::size_t n) { return Channel::wait_live(n, 30s); }
    // The app, for requests that must all be answered: it publishes its first request twice,
    // publishes a request again after 3 s without a reply, and waits up to 20 s for the last
    // reply (it ends as soon as every request has one).
    test::AppRun ask_all(const std::string& relays, std::vector<std::string> args) {
        args.insert(args.end(), {"--same=2", "--resend-ms=3000", "--wait-ms=20000"});
        return ask(relays, std::move(args), 120s);
    }
};

// Replies the node published to the relay for the request `id`, copies included.
std::size_t replies_to(const JsRelay& relay, const std::string& id) {
    const auto replies = relay.replies();
    const auto it = replies.find(id);
    return it == replies.end() ? 0 : it->second.size();
}

// Waits (bounded) until the handler has seen no new call for a second: what was on its way to
// the node when a flood stopped has been taken or dropped, on a loaded machine too.
void wait_until_quiet(const test::RecordingHandler& handler) {
    std::size_t last = handler.count();
    auto since = std::chrono::steady_clock::now();
    test::wait_until(
        [&] {
            const std::size_t now = handler.count();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - since >= 1s;
        },
        30s);
}

// How many times the handler was called for each of `ids`: the requests it took, and how many
// of them it took more than once.
struct Taken {
    std::size_t taken = 0;
    std::size_t more_than_once = 0;
};
Taken taken_by(const test::RecordingHandler& handler, const std::vector<std::string>& ids) {
    std::map<std::string, std::size_t> calls;
    for (const auto& id : ids) calls[id] = 0;
    for (const auto& call : handler.calls())
        if (auto it = calls.find(call.id); it != calls.end()) ++it->second;
    Taken t;
    for (const auto& [id, n] : calls) {
        t.taken += n > 0;
        t.more_than_once += n > 1;
    }
    return t;
}

// Seconds since `since`.
double seconds_since(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Seventy made-up request events at the start of every second, through a relay that forwards
// without checking signatures: they cost the node a signature check each and nothing more, and
// every request the app sends later in the second is answered.
TEST_F(ChannelFlood, JunkAtTheStartOfEverySecondLeavesTheAppAnswered) {
    JsRelay relay(dir, "relay", {"--lax"});
    ASSERT_TRUE(relay.started()) << relay.log_text();
    handler = std::make_shared<test::RecordingHandler>(test::app_public_hex());
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));
    LiveWatch watch(*signalling);

    test::StrangerFlood flood(relay.url() + "stranger", node->public_key_hex(),
                              {.per_second = 70, .at_second_start = true, .signed_every = 0});
    ASSERT_TRUE(flood.wait_running());
    const std::size_t before = flood.sent();
    auto run = ask_all(relay.app_url(), {"--count=15", "--interval-ms=200", "--avoid-ms=150"});
    const std::size_t during = flood.sent() - before;
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.sent.size(), 15u);
    const Answers answers = answers_at(relay, run.sent);
    wait_until_quiet(*handler);
    const Taken taken = taken_by(*handler, run.sent);
    std::cout << "junk at the start of every second: of 15 requests " << answers << " (the app read "
              << answered(run).size() << ", published " << run.resent << " again), " << during
              << " junk events sent meanwhile\n";
    EXPECT_EQ(answers.succeeded.size(), 15u) << run.out;
    EXPECT_EQ(answers.handled_twice, 0u) << run.out;
    EXPECT_EQ(taken.more_than_once, 0u);
    EXPECT_GE(during, 70u) << "a second's junk came while the app asked";
    watch.stop();
    EXPECT_EQ(watch.changes(), 0u);
    EXPECT_EQ(relay.connects(), 1u);
    EXPECT_EQ(relay.closes(), 0u);
}

// 300 events a second, spread out, most made up and one in sixteen a validly signed request
// from one of four stranger keys. The flooded relay's connection stays up throughout, and
// through a second relay the app is fully answered. Through the flooded relay alone the node
// takes what its share of the relay allows (256 events a second of the ~300 it forwards, fewer
// when a loaded machine reads them in bunches); it cannot tell whose an event is before it has
// read it, so the app's requests fare as the strangers' signed ones, whose every one the node
// takes reaches the handler (5 a second per key, well within every share): that is the
// measure the app is held to, both counted at the handler.
TEST_F(ChannelFlood, FloodOfThreeHundredEventsASecondKeepsTheConnectionAndTheApp) {
    JsRelay flooded(dir, "flooded", {"--lax"});
    JsRelay quiet(dir, "quiet", {});
    ASSERT_TRUE(flooded.started() && quiet.started());
    handler = std::make_shared<test::RecordingHandler>(test::app_public_hex());
    start();
    signalling->set_relays(set_of({flooded.url(), quiet.url()}));
    ASSERT_TRUE(wait_live(2));
    LiveWatch watch(*signalling);
    const auto began = std::chrono::steady_clock::now();

    constexpr int keys = 4, signed_every = 16;  // not a multiple of the 3 sent each 10 ms
    std::optional<test::StrangerFlood> flood;
    flood.emplace(flooded.url() + "stranger", node->public_key_hex(),
                  test::FloodPlan{.per_second = 300, .at_second_start = false, .signed_every = signed_every,
                                  .keys = keys});
    ASSERT_TRUE(flood->wait_running());
    std::this_thread::sleep_for(500ms);

    const std::size_t one_from = flood->sent();
    auto one = ask(flooded.app_url(), {"--count=40", "--interval-ms=125", "--wait-ms=1500"}, 120s);
    const std::size_t one_to = flood->sent();
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.sent.size(), 40u);
    auto both = ask_all(flooded.app_url() + "," + quiet.app_url(), {"--count=15", "--interval-ms=200"});
    ASSERT_EQ(both.status, 0) << both.err;
    ASSERT_EQ(both.sent.size(), 15u) << "each request published on both relays";
    const std::size_t flooded_events = flood->sent();
    flood.reset();
    wait_until_quiet(*handler);
    // The time in which the node took requests: from before the flood until the handler fell quiet.
    const double seconds = seconds_since(began);
    watch.stop();

    // The strangers' signed requests published while the app asked through the flooded relay
    // alone, and those of them that reached the handler; the app's requests that reached it.
    std::set<std::string> stranger_keys;
    for (int k = 0; k < keys; ++k) stranger_keys.insert(test::StrangerFlood::stranger_key(k));
    const std::size_t probes = one_to / signed_every - one_from / signed_every;
    std::size_t taken = 0, stranger_calls = 0;
    for (const auto& call : handler->calls()) {
        if (!stranger_keys.count(call.sender)) continue;
        ++stranger_calls;
        const std::uint64_t n = call.body.value("flood", std::uint64_t{0});
        taken += n > one_from && n <= one_to;
    }
    const double share = probes > 0 ? static_cast<double>(taken) / static_cast<double>(probes) : 0.0;
    const Taken app_one = taken_by(*handler, one.sent);
    const Taken app_both = taken_by(*handler, both.sent);
    const Answers through_both = answers_at(quiet, both.sent);
    std::cout << "flood of 300 a second (" << flooded_events << " events), the node taking requests for " << seconds
              << " s: the handler took " << app_one.taken << " of the app's 40 requests through the flooded relay "
              << "(the app read " << answered(one).size() << "), and " << taken << " of the " << probes
              << " signed stranger requests published meanwhile; through both relays, of 15 requests "
              << through_both << " (the app read " << answered(both).size() << ", published " << both.resent
              << " again); the strangers reached the handler " << stranger_calls << " times; live-count changes "
              << watch.changes() << "\n";
    EXPECT_EQ(through_both.succeeded.size(), 15u) << both.out;
    EXPECT_EQ(through_both.handled_twice, 0u) << both.out;
    EXPECT_EQ(app_one.more_than_once + app_both.more_than_once, 0u) << "a request of the app handled twice";
    // The strangers' signed requests reach the handler within their share, 32 a second at most.
    EXPECT_LE(stranger_calls, static_cast<std::size_t>(stranger_requests_per_second * (seconds + 2)));
    EXPECT_EQ(watch.changes(), 0u) << "the live-relays count never flapped";
    EXPECT_EQ(watch.lowest(), 2u);
    EXPECT_EQ(flooded.connects(), 1u);
    EXPECT_EQ(flooded.closes(), 0u);

    // The node took a measured share of the strangers' requests from the flooded relay, large
    // enough to hold the app to, and the app fared as well as that share. The room is for
    // chance: four standard deviations of the difference between the app's 40 draws and the
    // strangers' draws at one share, and two more. By design the node reads 256 of the ~300
    // events a second, a share near 0.85; below a share of about 0.4 (0.6 with only 20 probes)
    // the room would leave the app nothing to be held to.
    ASSERT_GE(probes, 20u) << "too few signed stranger requests to measure the node's share";
    const double expected = 40.0 * share;
    const double room = 4.0 * std::sqrt(expected * (1.0 - share) * (1.0 + 40.0 / static_cast<double>(probes))) + 2.0;
    ASSERT_GE(expected - room, 1.0) << "the node took too small a share of the strangers' requests (" << taken
                                    << " of " << probes << ") to hold the app to";
    EXPECT_GE(static_cast<double>(app_one.taken), expected - room) << one.out;
}

// Right after a start nothing has been answered yet, so the app is known only from the access
// store (supervised mode's one pairing), and the handler runs on a blocking pool as in the node.
// Four stranger keys publish fifteen validly signed requests each at the start of every second:
// each key stays within its own 16, together they fill the strangers' 32 and more. The app's
// requests, later in each second, are answered.
TEST_F(ChannelFlood, FreshNodeAnswersThePairedAppThroughAFloodOfStrangerKeys) {
    JsRelay relay(dir, "relay", {"--lax"});
    ASSERT_TRUE(relay.started()) << relay.log_text();
    auto paired = test::paired_state(test::app_public_hex(), now_unix());
    ASSERT_FALSE(paired.grant_token.empty());
    const std::string token = paired.grant_token;

    boost::asio::thread_pool blocking(2);
    struct StopFirst {  // the channel ends before the pool its handler runs on, however the test ends
        std::optional<Signalling>& channel;
        ~StopFirst() { channel.reset(); }
    } stop_first{signalling};
    ControlClientConfig client;
    client.local_test = true;
    signalling.emplace(Signalling::start(runtime.executor(), node,
                                         std::make_shared<SupervisedHandler>(paired.state, node), client,
                                         flood_timings(), boost::asio::any_io_executor(blocking.get_executor())));
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));

    constexpr int keys = 4;
    const auto began = std::chrono::steady_clock::now();
    std::optional<test::StrangerFlood> flood;
    flood.emplace(relay.url() + "stranger", node->public_key_hex(),
                  test::FloodPlan{.per_second = 15 * keys, .at_second_start = true, .signed_every = 1, .keys = keys});
    ASSERT_TRUE(flood->wait_running());
    const std::size_t before = flood->sent();
    auto run = ask_all(relay.app_url(), {"--path=/v1/credentials", R"(--body={"grant":")" + token + R"("})",
                                         "--count=15", "--interval-ms=200", "--avoid-ms=150"});
    const std::size_t flooded = flood->sent() - before;
    flood.reset();
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.sent.size(), 15u);
    const Answers answers = answers_at(relay, run.sent);
    // No reply is published once the channel is gone: the time in which the node answered ends here.
    signalling.reset();
    const double seconds = seconds_since(began);
    std::set<std::string> stranger_keys;
    for (int k = 0; k < keys; ++k) stranger_keys.insert(test::StrangerFlood::stranger_key(k));
    std::size_t stranger_replies = 0;
    for (const auto& l : relay.events("event"))
        if (l.value("kind", 0) == 24182)
            for (const auto& t : l["tags"])
                if (t.size() == 2 && t[0] == "p" && stranger_keys.count(t[1].get<std::string>())) ++stranger_replies;
    blocking.join();

    std::cout << keys << " stranger keys, " << flooded << " signed requests at the start of every second while the "
              << "app asked; of 15 app requests " << answers << " (the app read " << answered(run).size()
              << " with status 200, published " << run.resent << " again, " << run.publish_retries
              << " publications made again); " << stranger_replies << " replies to the strangers in " << seconds
              << " s\n";
    EXPECT_GE(flooded, static_cast<std::size_t>(15 * keys)) << "a second's flood came while the app asked";
    EXPECT_EQ(answers.succeeded.size(), 15u) << run.out;
    EXPECT_EQ(answers.handled_twice, 0u) << run.out;
    EXPECT_LE(stranger_replies, static_cast<std::size_t>(stranger_requests_per_second * (seconds + 2)));
}

// Relays keep no copy of the app's requests but pass on every one they are sent, so anyone can
// publish one again. One of the app's requests, refused with 400, published again 100 times a
// second: it is handled and answered once, and the app's new requests meanwhile are all
// answered (the copies never count against its share).
TEST_F(ChannelFlood, CopiesOfTheAppsRefusedRequestLeaveItsNewRequestsAnswered) {
    JsRelay relay(dir, "relay", {"--lax"});
    ASSERT_TRUE(relay.started()) << relay.log_text();
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));

    const link::Event refused = test::control_request(test::app_identity(), node->public_key_hex(), now_unix(),
                                                      "/v1/credentials", json{{"status", 400}});
    auto calls_for_refused = [&] {
        auto calls = handler->calls();
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.id == refused.id; });
    };
    std::optional<test::StrangerFlood> copies;
    copies.emplace(relay.url() + "stranger", node->public_key_hex(),
                   test::FloodPlan{.per_second = 100, .copy_of = event_message(refused)});
    ASSERT_TRUE(copies->wait_running());
    ASSERT_TRUE(test::wait_until([&] { return replies_to(relay, refused.id) > 0; }, 60s)) << "the first one answered";

    const std::size_t before = copies->sent();
    auto run = ask_all(relay.app_url(), {"--count=15", "--interval-ms=200"});
    const std::size_t during = copies->sent() - before;
    copies.reset();
    wait_until_quiet(*handler);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.sent.size(), 15u);
    const Answers answers = answers_at(relay, run.sent);
    const Taken taken = taken_by(*handler, run.sent);
    std::cout << during << " copies of a refused request while the app asked: of 15 new requests " << answers
              << " (the app read " << answered(run).size() << ", published " << run.resent
              << " again); the refused one handled " << calls_for_refused() << " time(s), answered "
              << replies_to(relay, refused.id) << " time(s)\n";
    EXPECT_EQ(calls_for_refused(), 1);
    EXPECT_EQ(replies_to(relay, refused.id), 1u);
    EXPECT_EQ(answers.succeeded.size(), 15u) << run.out;
    EXPECT_EQ(answers.handled_twice, 0u) << run.out;
    EXPECT_EQ(taken.more_than_once, 0u);
    EXPECT_GT(during, static_cast<std::size_t>(requests_per_sender_per_second)) << "more copies than the app's share";
}

// A relay that stalls and then catches up: it holds its OKs for what the node publishes until it
// holds 300, more than the relay may send of its own in a second, and then sends them all at
// once. The node keeps the connection, and the app is answered before and after.
TEST_F(ChannelFlood, RelaySendingItsHeldOksAllAtOnceKeepsTheConnection) {
    JsRelay relay(dir, "relay", {"--lax", "--hold-oks=300"});
    ASSERT_TRUE(relay.started()) << relay.log_text();
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));
    LiveWatch watch(*signalling);

    // Replies for the relay to owe OKs for, about 80 a second: strangers' requests (all answered
    // with success here), and copies of one of them replayed from the cache (at most 64 a
    // second), which cost the node far less than a request handled, so that a slow machine
    // keeps up.
    const auto other = *link::derive_identity(as_bytes(std::string(32, 'c')));
    const link::Event answered_once =
        test::control_request(other, node->public_key_hex(), now_unix(), "/v1/credentials", json{{"once", true}});
    std::optional<test::StrangerFlood> requests, copies;
    requests.emplace(relay.url() + "stranger", node->public_key_hex(),
                     test::FloodPlan{.per_second = 16, .signed_every = 1, .keys = 4});
    copies.emplace(relay.url() + "stranger-copies", node->public_key_hex(),
                   test::FloodPlan{.per_second = 80, .copy_of = event_message(answered_once)});
    ASSERT_TRUE(requests->wait_running() && copies->wait_running());

    auto during = ask_all(relay.app_url(), {"--count=15", "--interval-ms=200"});
    ASSERT_TRUE(relay.wait_count("oks-released", 1, 60s)) << "the relay never held 300 OKs";
    auto after = ask_all(relay.app_url(), {"--count=5", "--interval-ms=100"});
    requests.reset();
    copies.reset();
    wait_until_quiet(*handler);
    watch.stop();

    ASSERT_EQ(during.status, 0) << during.err;
    ASSERT_EQ(after.status, 0) << after.err;
    const Answers answers_during = answers_at(relay, during.sent);
    const Answers answers_after = answers_at(relay, after.sent);
    const auto released = relay.events("oks-released");
    std::cout << released.size() << " bunch(es) of " << released.at(0)["count"] << " held OKs sent at once: of 15 "
              << "requests before " << answers_during << ", of 5 after " << answers_after << " (published "
              << during.resent + after.resent << " again); live-count changes " << watch.changes() << "\n";
    EXPECT_EQ(relay.connects(), 1u);
    EXPECT_EQ(relay.closes(), 0u);
    EXPECT_EQ(watch.changes(), 0u);
    EXPECT_EQ(answers_during.succeeded.size(), 15u) << during.out;
    EXPECT_EQ(answers_after.succeeded.size(), 5u) << after.out;
    EXPECT_EQ(answers_during.handled_twice + answers_after.handled_twice, 0u);
    EXPECT_EQ(taken_by(*handler, during.sent).more_than_once + taken_by(*handler, after.sent).more_than_once, 0u);
}

// A message above the size limit, which a relay may send when it forwards one big event, is
// dropped; the connection stays and goes on answering.
TEST_F(Channel, MessageAboveTheSizeLimitIsDroppedAndTheConnectionStays) {
    JsRelay relay(dir, "relay", {"--oversize"});
    ASSERT_TRUE(relay.started());
    start();
    signalling->set_relays(set_of({relay.url()}));
    ASSERT_TRUE(wait_live(1));
    std::this_thread::sleep_for(500ms);
    auto run = ask(relay.app_url());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.replies.size(), 1u) << run.out;
    EXPECT_EQ(relay.connects(), 1u);
    EXPECT_EQ(relay.closes(), 0u);
    EXPECT_EQ(signalling->live_relays(), 1u);
}

// Each way a relay can misbehave ends the connection; the node then connects again.
struct Misbehaviour {
    const char* name;
    std::vector<std::string> options;
    bool ever_live;
};

void PrintTo(const Misbehaviour& m, std::ostream* os) { *os << m.name; }

class Misbehaving : public Channel, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(Misbehaving, EndsTheConnectionAndReconnects) {
    const auto& m = GetParam();
    JsRelay relay(dir, "relay", m.options);
    ASSERT_TRUE(relay.started());
    auto timings = fast_timings();
    timings.eose = 500ms;
    start(timings);
    signalling->set_relays(set_of({relay.url()}));

    ASSERT_TRUE(relay.wait_connects(1));
    EXPECT_TRUE(test::wait_until([&] { return relay.closed(1); }, 10s)) << m.name << "\n" << relay.log_text();
    EXPECT_TRUE(relay.wait_connects(2)) << "connects again after its delay";
    if (!m.ever_live) {
        EXPECT_EQ(signalling->live_relays(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Relays, Misbehaving,
                         ::testing::Values(Misbehaviour{"five authentication challenges", {"--challenges=5"}, false},
                                           Misbehaviour{
                                               "closed for another reason", {"--closed=error: not today"}, false},
                                           Misbehaviour{"silent past the limit", {"--silent-after-eose"}, true},
                                           Misbehaviour{"no end of stored events", {"--no-eose"}, false},
                                           // The relay's own messages, not events it forwards.
                                           Misbehaviour{"flood of messages", {"--flood=2000"}, true}),
                         [](const auto& info) {
                             std::string n;
                             for (char ch : std::string(info.param.name))
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

}  // namespace
}  // namespace vemo::control
