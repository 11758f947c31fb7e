// The private node's control channel, against the loopback Nostr relay and app of the control
// tests: its handler (the service state, which saves the state file) runs on the blocking pool,
// never on a runtime worker.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "link/identity.hpp"
#include "link/relay_set.hpp"
#include "relay_harness.hpp"
#include "service/mesh/private_node.hpp"

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;

// Answers every request and records the thread it ran on.
class ThreadRecorder final : public link::ControlHandler {
public:
    link::ControlReply handle(const link::ControlRequest&, std::uint64_t) override {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::this_thread::get_id());
        return {200, json{{"ok", true}}};
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

TEST(NodeControlChannel, HandlerRunsOnTheBlockingPool) {
    if (!test::find_node()) GTEST_SKIP() << "node is not installed; the relay and app need it";
    test::TempDir dir;
    test::JsRelay relay(dir, "relay", {});
    ASSERT_TRUE(relay.started()) << relay.log_text();

    test::TestRuntime runtime;
    boost::asio::thread_pool pool(1);
    std::promise<std::thread::id> pool_thread;
    boost::asio::post(pool, [&pool_thread] { pool_thread.set_value(std::this_thread::get_id()); });
    const auto blocking_thread = pool_thread.get_future().get();

    auto identity = std::make_shared<const link::NodeIdentity>(*link::derive_identity(as_bytes(std::string(32, 'n'))));
    auto handler = std::make_shared<ThreadRecorder>();
    control::ControlClientConfig config;
    config.local_test = true;
    {
        auto channel = start_control_channel(runtime.io(), pool, identity, handler, config);
        channel.set_relays(*link::check_relay_set(identity->public_key_hex(), {relay.url()}, true));
        ASSERT_TRUE(test::wait_until([&] { return channel.live_relays() == 1; }));

        auto run = test::run_app(relay.app_url(), identity->public_key_hex(), {"--path=/v1/grants", "--count=2"});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.replies.size(), 2u) << run.out;
    }
    auto threads = handler->threads();
    ASSERT_EQ(threads.size(), 2u);
    for (auto id : threads) EXPECT_EQ(id, blocking_thread) << "the handler ran on a runtime worker";
    pool.join();
}

}  // namespace
}  // namespace vemo::mesh
