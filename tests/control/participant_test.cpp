// A call's participant over the control channel, against a real Nostr relay on loopback: the app
// (nostr-tools) is a member of a sealed grant, neither an owner nor a paired device, while fresh
// stranger keys keep asking the node.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <algorithm>

#include "common/clock.hpp"
#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "paired_state.hpp"
#include "relay_harness.hpp"
#include "service/control/signalling.hpp"
#include "stranger_flood.hpp"

namespace vemo::control {
namespace {

using namespace std::chrono_literals;

// The node's control channel with supervised mode's handler on a blocking pool, as in the node.
// The channel ends before the pool its handler runs on, however the test ends.
struct SupervisedChannel {
    SupervisedChannel(boost::asio::any_io_executor runtime, std::shared_ptr<link::NodeIdentity> node,
                      std::shared_ptr<ServiceState> state) {
        ControlClientConfig client;
        client.local_test = true;
        signalling.emplace(Signalling::start(std::move(runtime), node, std::make_shared<SupervisedHandler>(state, node),
                                             client, ControlTimings{},
                                             boost::asio::any_io_executor(pool.get_executor())));
    }
    ~SupervisedChannel() {
        signalling.reset();
        pool.join();
    }
    boost::asio::thread_pool pool{2};
    std::optional<Signalling> signalling;
};

// The caller table is full of keys that are nobody's (256 of them asked within the minute), and
// more fresh keys keep arriving through the relay, ten a second. The member's requests for TURN
// credentials are answered; the strangers' keys take no slot past the cap.
TEST(Participant, GrantMemberGetsCredentialsWhileFreshStrangerKeysKeepArriving) {
    if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relay and app need it";
    test::TempDir dir;
    test::TestRuntime runtime;
    auto node = std::make_shared<link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    test::JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started()) << relay.log_text();

    // The paired device is another phone; the app is only a member of its sealed grant.
    const std::string device(64, 'b');
    const std::uint64_t start = now_unix();
    auto paired = test::paired_state(device, start);
    ASSERT_FALSE(paired.grant_token.empty());
    const std::string token = paired.grant_token;
    std::string pairing;
    {
        auto store = paired.state->store.lock();
        ASSERT_TRUE(store);
        ASSERT_EQ((*store)->pairs.size(), 1u);
        pairing = (*store)->pairs.begin()->first;
    }
    auto added = handle_control_request(*paired.state, device, "/v1/grants/devices",
                                        json{{"v", 1},
                                             {"pairing", pairing},
                                             {"grant", token},
                                             {"revision", 1},
                                             {"add", {test::app_public_hex()}},
                                             {"seal", true}},
                                        start);
    ASSERT_TRUE(added) << added.error().message;
    int refused_busy = 0;
    for (int i = 0; i < 256; ++i) {
        auto r = handle_control_request(*paired.state, sha256_hex("fresh " + std::to_string(i)), "/v1/credentials",
                                        json{{"grant", token}}, start);
        ASSERT_FALSE(r);
        if (r.error().status == 429) ++refused_busy;
    }
    ASSERT_EQ(refused_busy, 1);  // the device holds one of the 256 slots

    SupervisedChannel channel(runtime.executor(), node, paired.state);
    Signalling& signalling = *channel.signalling;
    auto set = link::check_relay_set(node->public_key_hex(), {relay.url()}, true);
    ASSERT_TRUE(set);
    signalling.set_relays(*set);
    ASSERT_TRUE(test::wait_until([&] { return signalling.live_relays() == 1; }, 30s));

    std::optional<test::StrangerFlood> flood;
    flood.emplace(relay.url() + "stranger", node->public_key_hex(),
                  test::FloodPlan{.per_second = 10, .signed_every = 1, .keys = 200});
    ASSERT_TRUE(flood->wait_running());
    const auto began = std::chrono::steady_clock::now();
    auto run = test::run_app(relay.app_url(), node->public_key_hex(),
                             {"--path=/v1/credentials", R"(--body={"grant":")" + token + R"("})", "--count=5",
                              "--interval-ms=300", "--resend-ms=3000", "--wait-ms=20000"},
                             120s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::size_t flooded = flood->sent();
    flood.reset();

    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.sent.size(), 5u);
    // Counted where the node published its replies, not where the app read them.
    const test::Answers answers = test::answers_at(relay, run.sent);
    const auto with_credentials = std::count_if(answers.succeeded.begin(), answers.succeeded.end(),
                                                [](const json& c) { return c["body"].contains("credential"); });
    std::size_t slots = 0;
    {
        auto store = paired.state->store.lock();
        ASSERT_TRUE(store);
        slots = (*store)->caller_windows.size();
    }
    std::cout << flooded << " requests from fresh stranger keys in " << seconds << " s; of 5 member requests "
              << answers << ", " << with_credentials << " with credentials (published " << run.resent
              << " again); " << slots << " caller slots\n";
    EXPECT_GE(flooded, 10u) << "the flood ran";
    EXPECT_EQ(with_credentials, 5) << run.out;
    EXPECT_EQ(answers.handled_twice, 0u) << run.out;
    EXPECT_EQ(slots, 257u);  // the 256 of before and the member's
}

}  // namespace
}  // namespace vemo::control
