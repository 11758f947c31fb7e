// Publishing the offer to real relays on loopback (the JavaScript relay of the control tests,
// which checks every event with nostr-tools): a plain relay, one that wants NIP-42
// authentication before it takes an event, a silent one and one that sends three challenges.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "common/clock.hpp"
#include "control/relay_harness.hpp"
#include "link/identity.hpp"
#include "offer/offer_events.hpp"
#include "service/offer/public_advert.hpp"
#include "support/fixed_time.hpp"

namespace vemo::offer {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using test::status_of;
using test::taken_offers;

// Built once on first call and shared by every request and input in these tests, so each event is
// signed with the same key, derived from a fixed seed string.
std::shared_ptr<const link::NodeIdentity> test_identity() {
    static const auto identity = std::make_shared<const link::NodeIdentity>(
        link::derive_identity(as_bytes(std::string_view("0123456789abcdef0123456789abcdef"))).value());
    return identity;
}

// Default client settings with only local_test switched on, used for every publication and
// withdrawal against the loopback relays.
control::ControlClientConfig loopback_config() {
    control::ControlClientConfig config;
    config.local_test = true;
    return config;
}

// A credentials URL, a single TURN URL over UDP, and no value for the third field; the same offer
// is published in every test.
const link::TurnOffer sample_offer{
    "https://relay.example.com/v1/public/credentials", {"turn:relay.example.com:3478?transport=udp"}, std::nullopt};

// Each test starts its own JavaScript relays, named apart, inside the one temporary directory held
// here.
class OfferRelays : public ::testing::Test {
protected:
    void SetUp() override {
        // Every relay runs under node, so without it the whole fixture is skipped rather than
        // failed.
        if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relays need it";
    }
    test::TempDir dir;
};

TEST_F(OfferRelays, EachRelayIsPublishedToOnItsOwnAndAuthenticationIsAnswered) {
    test::JsRelay plain(dir, "plain", {});
    test::JsRelay auth(dir, "auth", {"--auth=events"});
    test::JsRelay silent(dir, "silent", {"--silent"});
    test::JsRelay three(dir, "three", {"--auth=events", "--challenges=3"});
    ASSERT_TRUE(plain.started() && auth.started() && silent.started() && three.started());

    auto event = build_open_offer(*test_identity(), sample_offer, "GB", std::nullopt, now_unix()).value();
    // One signed event goes to all four relays, and the relay order is the order used to start
    // them above.
    PublishRequest request{{plain.url(), auth.url(), silent.url(), three.url()},
                           loopback_config(),
                           test_identity(),
                           event,
                           PublishTimings{8000ms, 5000ms, 2000ms, 4000ms}};
    test::TestRuntime rt;
    const auto start = Clock::now();
    auto done = asio::co_spawn(rt.executor(), publish_to_relays(std::move(request)), asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    const auto took = Clock::now() - start;
    auto outcome = done.get();
    // Four relays were tried; only plain and auth took the event, since silent never answers and
    // three gives up after its challenges, as the checks below show.
    EXPECT_EQ(outcome.relays, 4u);
    EXPECT_EQ(outcome.accepted, 2u);
    // The silent relay costs its answer limit, no more.
    EXPECT_GE(took, 3900ms);
    // Staying under 8 s shows that the silent relay's wait did not run on top of the time spent on
    // the others.
    EXPECT_LT(took, 8000ms);

    ASSERT_EQ(taken_offers(plain).size(), 1u);
    EXPECT_EQ(taken_offers(plain)[0]["id"], event.id);
    // Refused first, then authenticated, then the same event again and taken.
    EXPECT_EQ(auth.count("event-refused"), 1u);
    ASSERT_EQ(auth.count("auth"), 1u);
    EXPECT_TRUE(auth.events("auth")[0]["ok"].get<bool>());
    EXPECT_EQ(auth.events("auth")[0]["relay"], auth.url());
    ASSERT_EQ(taken_offers(auth).size(), 1u);
    EXPECT_EQ(taken_offers(auth)[0]["id"], event.id);
    // The silent relay got the EVENT; the three-challenge relay got two answers and no event.
    ASSERT_EQ(silent.count("silent"), 1u);
    EXPECT_EQ(silent.events("silent")[0]["type"], "EVENT");
    EXPECT_TRUE(taken_offers(three).empty());
    // The third challenge goes unanswered, so at most two authentications are logged.
    EXPECT_LE(three.count("auth"), 2u);
    // Every connection was closed by the node.
    for (auto* relay : {&plain, &auth, &silent, &three})
        EXPECT_TRUE(test::wait_until([&] { return relay->closes() == 1; }, 5s)) << relay->log_text();
}

TEST_F(OfferRelays, AWithdrawalEndsAtItsDeadline) {
    test::JsRelay plain(dir, "plain", {});
    test::JsRelay silent(dir, "silent", {"--silent"});
    ASSERT_TRUE(plain.started() && silent.started());
    // The clock is test::fixed_now, so the withdrawal's created_at can be checked for an exact
    // value below; 5000ms is the deadline the timing checks hold it to.
    WithdrawRequest request{5000ms, test_identity(), {plain.url(), silent.url()}, loopback_config(), test::fixed_now,
                            {}};
    test::TestRuntime rt;
    const auto start = Clock::now();
    auto done = asio::co_spawn(rt.executor(), withdraw_public_advert(std::move(request)), asio::use_future);
    ASSERT_EQ(done.wait_for(15s), std::future_status::ready);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 4900ms);  // the silent relay would hold it for 10 s
    EXPECT_LT(took, 6500ms);
    ASSERT_EQ(taken_offers(plain).size(), 1u);
    EXPECT_EQ(status_of(taken_offers(plain)[0]), "withdrawn");
    // A withdrawal carries an empty JSON object as its content.
    EXPECT_EQ(taken_offers(plain)[0]["content"], "{}");
    EXPECT_EQ(taken_offers(plain)[0]["created_at"], test::fixed_now);
    // Once the deadline passes, the connection the silent relay still held is closed by the node.
    EXPECT_TRUE(test::wait_until([&] { return silent.closes() == 1; }, 3s));
}

TEST_F(OfferRelays, OpenWithdrawnAndOpenAgainWithLaterTimes) {
    test::JsRelay plain(dir, "plain", {});
    test::JsRelay auth(dir, "auth", {"--auth=events"});
    ASSERT_TRUE(plain.started() && auth.started());
    // Written by the test thread and read by the source on the runtime's threads, hence atomic;
    // the shared_ptr keeps it alive as long as the lambda that captures it.
    auto ready = std::make_shared<std::atomic<bool>>(true);
    PublicAdvertInputs in;
    in.identity = test_identity();
    in.relays = {plain.url(), auth.url()};
    in.config = loopback_config();
    // nullopt means the node cannot serve and leads to a withdrawal; an offer leads to an open
    // event again.
    in.source = [ready]() -> std::optional<link::TurnOffer> {
        if (!ready->load()) return std::nullopt;
        return sample_offer;
    };
    test::TestRuntime rt;
    auto advert = spawn_public_tasks(rt.executor(), std::move(in));
    // The status tag of each taken offer, in the order the relay logged them.
    auto statuses = [&](const test::JsRelay& r) {
        std::vector<std::string> out;
        for (auto& e : taken_offers(r)) out.push_back(status_of(e));
        return out;
    };
    using Seq = std::vector<std::string>;
    ASSERT_TRUE(
        test::wait_until([&] { return taken_offers(plain).size() == 1 && taken_offers(auth).size() == 1; }, 5s));
    ready->store(false);  // the node can no longer serve: withdrawn within about a second
    const auto lost = Clock::now();
    ASSERT_TRUE(
        test::wait_until([&] { return taken_offers(plain).size() == 2 && taken_offers(auth).size() == 2; }, 5s));
    EXPECT_LT(Clock::now() - lost, 3500ms);
    ready->store(true);
    ASSERT_TRUE(
        test::wait_until([&] { return taken_offers(plain).size() == 3 && taken_offers(auth).size() == 3; }, 5s));
    // The stop adds the fourth event, a final withdrawal, to each relay.
    auto stopped = asio::co_spawn(rt.executor(), advert.stop(), asio::use_future);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    for (auto* relay : {&plain, &auth}) {
        EXPECT_EQ(statuses(*relay), (Seq{"open", "withdrawn", "open", "withdrawn"}));
        auto offers = taken_offers(*relay);
        // created_at must rise strictly from each event to the next, so a later status is never
        // dated at or before the one it follows.
        for (std::size_t i = 1; i < offers.size(); ++i)
            EXPECT_GT(offers[i]["created_at"].get<std::uint64_t>(), offers[i - 1]["created_at"].get<std::uint64_t>());
    }
    // Index 2 is the reopened offer; equal times on both relays show that a single event was built
    // and sent to every relay.
    EXPECT_EQ(taken_offers(plain)[2]["created_at"], taken_offers(auth)[2]["created_at"]);  // one event for every relay
}

TEST_F(OfferRelays, AStopCutsOffAPublicationInProgress) {
    test::JsRelay plain(dir, "plain", {});
    test::JsRelay silent(dir, "silent", {"--silent"});
    ASSERT_TRUE(plain.started() && silent.started());
    PublicAdvertInputs in;
    in.identity = test_identity();
    in.relays = {plain.url(), silent.url()};
    in.config = loopback_config();
    in.source = [] { return std::optional<link::TurnOffer>(sample_offer); };
    test::TestRuntime rt;
    auto advert = spawn_public_tasks(rt.executor(), std::move(in));
    // The open offer is out on one relay while the silent one holds the publication open.
    ASSERT_TRUE(test::wait_until([&] { return taken_offers(plain).size() == 1 && silent.count("silent") == 1; }, 5s));
    const auto start = Clock::now();
    auto stopped = asio::co_spawn(rt.executor(), advert.stop(), asio::use_future);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    // The open offer's attempt was cut at once; the withdrawal waited its 5 s for the silent relay.
    EXPECT_LT(Clock::now() - start, 6500ms);
    // Two closes: the cut open attempt's connection and the withdrawal's.
    EXPECT_TRUE(test::wait_until([&] { return silent.closes() == 2; }, 3s)) << silent.log_text();
    ASSERT_EQ(taken_offers(plain).size(), 2u);
    EXPECT_EQ(status_of(taken_offers(plain)[1]), "withdrawn");
    // The withdrawal is dated after the open it replaces.
    EXPECT_GT(taken_offers(plain)[1]["created_at"].get<std::uint64_t>(),
              taken_offers(plain)[0]["created_at"].get<std::uint64_t>());
}

}  // namespace
}  // namespace vemo::offer
