// The private-node start, run in-process inside a network namespace of the test's own (an
// interface with a unique-local address, its own loopback): when the node is not ready, what a
// started node publishes, the tick that starts an ended node again, and the waiting state. And
// the relay thread's stop when the node goes on a runtime worker.
#include "service/mesh/private_node.hpp"

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/turn_credential.hpp"
#include "link/relay_set.hpp"
#include "mesh_fixture.hpp"
#include "netns_rig.hpp"
#include "service/mesh/node_plan.hpp"
#include "service/owner_api/node_handle.hpp"
#include "turn_test_client.hpp"

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

const std::string secret(40, 'k');

// Threads of this process with the relay thread's name.
int forwarding_threads() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "vemo-forwarding") ++count;
        }
        closedir(d);
    }
    return count;
}

std::shared_ptr<ServiceState> service_state() {
    auto config = AccessConfig::create("https://node.example", "https://gallivon.app/j/", std::string(64, 'a'),
                                       as_bytes(secret), std::nullopt)
                      .value();
    config.status = "Waiting for your node\u2019s network.";
    return std::make_shared<ServiceState>(AccessStore(std::move(config)));
}

std::string ip_json(const std::vector<std::string>& locals) {
    std::string info;
    for (const auto& l : locals) info += std::string(info.empty() ? "" : ",") + R"({"local":")" + l + R"("})";
    return R"([{"ifname":"x","addr_info":[)" + info + "]}]";
}

class PrivateNodeStart : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        rig.emplace(1);
        if (!rig->usable()) GTEST_SKIP() << "cannot make network namespaces: " << rig->why();
        settings.turn_secret = secret;
        settings.peer_interface = rig->node(1).interface;
        host.host_addresses = [this] { return std::optional<std::string>(ip_json({"127.0.0.1", rig->node(1).v4})); };
        // /proc/net follows the process's main thread; this test's node lives on another thread.
        host.interfaces = [] {
            std::ifstream in("/proc/thread-self/net/if_inet6");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            return std::optional<std::string>(text);
        };
    }
    // Runs the body on a thread inside the node's namespace, with its own io_context and pool.
    template <class F>
    void inside(F body) {
        test::in_namespace(rig->node(1).ns, [&] {
            asio::io_context io;
            asio::thread_pool pool(2);
            body(io, pool);
            io.restart();
            io.run_for(50ms);
            pool.join();
            return 0;
        });
    }
    std::optional<test::NetnsRig> rig;
    PrivateNodeSettings settings;
    NodeHost host;
};

TEST_F(PrivateNodeStart, NotReadyCases) {
    inside([&](asio::io_context& io, asio::thread_pool& pool) {
        struct Case {
            const char* what;
            std::function<void(PrivateNodeSettings&, NodeHost&)> change;
        };
        const Case cases[] = {
            {"no fc00::/7 address on the interface", [](auto& s, auto&) { s.peer_interface = "lo"; }},
            {"no interface and no bind address", [](auto& s, auto&) { s.peer_interface.reset(); }},
            {"only loopback and link-local host addresses",
             [](auto&, auto& h) {
                 h.host_addresses = [] { return std::optional(ip_json({"127.0.0.1", "169.254.1.1"})); };
             }},
            {"ip failed", [](auto&, auto& h) { h.host_addresses = [] { return std::optional<std::string>(); }; }},
            {"a resolver without a peer name",
             [](auto& s, auto&) {
                 s.resolver = PeerResolver{*SocketAddress::parse_scoped("127.0.0.1:53"), "peers.test"};
             }},
        };
        for (const auto& c : cases) {
            auto s = settings;
            auto h = host;
            c.change(s, h);
            auto state = service_state();
            auto r = test::run(io, start_node(io, pool, s, false, state, h));
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_FALSE(*r) << c.what;
            EXPECT_FALSE(*state->node()) << c.what;
            EXPECT_EQ(forwarding_threads(), 0) << c.what;
        }
    });
}

TEST_F(PrivateNodeStart, StartedNodeRelaysAndIsRestartedOnTheTick) {
    host.tls_gate = "true";
    inside([&](asio::io_context& io, asio::thread_pool& pool) {
        auto state = service_state();
        std::optional<control::Signalling> signalling;
        test::run(io, tend_node(io, pool, settings, false, state, host, signalling));
        ASSERT_TRUE(signalling);
        auto first = *state->node();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->peer_address.to_string(), "[" + rig->node(1).v6 + "]:3745");
        EXPECT_EQ(forwarding_threads(), 1);
        {
            auto store = state->store.lock();
            EXPECT_TRUE((*store)->config.ready);
            const std::string host_port = rig->node(1).v4 + ":3478";
            EXPECT_EQ((*store)->config.turn_urls, (std::vector<std::string>{"turn:" + host_port + "?transport=udp",
                                                                            "turn:" + host_port + "?transport=tcp",
                                                                            "turns:node.example:5349?transport=tcp"}));
        }
        // The bridged relay listens on the host address and relays from the node's own alias.
        relay::test::RemoteServer server{*SocketAddress::parse(rig->node(1).v4 + ":3478"),
                                         *SocketAddress::parse(rig->node(1).v4 + ":3478"),
                                         {},
                                         {},
                                         {},
                                         0};
        relay::test::TurnTestClient client(server, relay::test::TurnTestClient::Transport::Udp, rig->node(1).v4);
        std::string username = std::to_string(now_unix() + 300) + ":" + std::string(24, 'c');
        client.set_credentials(username, turn_password(as_bytes(secret), username));
        auto allocation = client.allocate();
        ASSERT_TRUE(allocation);
        ASSERT_EQ(allocation->error_code(), 0) << allocation->reason();
        auto relayed = allocation->address(0x0016).value();
        EXPECT_EQ(relayed.ip.v4_octets(), link::peer_alias_ipv4(first->identity->public_key_hex()).value());
        EXPECT_GE(relayed.port, 49160);
        EXPECT_LE(relayed.port, 49191);

        // The relay thread ends (its flag is set): the next tick marks the node waiting and
        // starts a new one.
        first->relay_stop->store(true);
        io.restart();
        io.run_for(1200ms);  // the mesh notices at its next 1-second tick
        EXPECT_TRUE(first->mesh_ended());
        first.reset();
        test::run(io, tend_node(io, pool, settings, false, state, host, signalling));
        auto second = *state->node();
        ASSERT_TRUE(second);
        EXPECT_FALSE(second->relay_stopped());
        EXPECT_EQ(forwarding_threads(), 1);
        EXPECT_TRUE((*state->store.lock())->config.ready);

        // Marked waiting: out of the slot, not ready, the relay thread gone.
        second.reset();
        signalling.reset();
        mark_node_waiting(*state);
        EXPECT_FALSE(*state->node());
        auto store = state->store.lock();
        EXPECT_FALSE((*store)->config.ready);
        EXPECT_EQ((*store)->config.status, "Waiting for your node\u2019s network.");
        EXPECT_EQ(forwarding_threads(), 0);
    });
}

TEST_F(PrivateNodeStart, SavedUriOfAnotherKeyStopsTheStart) {
    inside([&](asio::io_context& io, asio::thread_pool& pool) {
        auto state = service_state();
        auto other = test::random_identity();
        auto uri =
            link::node_uri(link::check_relay_set(other.public_key_hex(), {"wss://relay.example.com"}, false).value());
        (*state->store.lock())->config.transport_endpoint = uri.value();
        auto r = test::run(io, start_node(io, pool, settings, false, state, host));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The pairing identity has changed.");
        io.restart();
        io.run_for(50ms);
        EXPECT_FALSE(*state->node());
        EXPECT_EQ(forwarding_threads(), 0);

        (*state->store.lock())->config.transport_endpoint = "vemo://not-a-key";
        auto unreadable = test::run(io, start_node(io, pool, settings, false, state, host));
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error(), "Relay settings are unavailable.");
    });
}

// A node slot that cannot be written fails the start at its last step: everything started before
// is undone (no relay thread is left, the TURN port is free) and the node is not ready.
TEST_F(PrivateNodeStart, PoisonedNodeSlotUndoesTheStart) {
    inside([&](asio::io_context& io, asio::thread_pool& pool) {
        auto state = service_state();
        try {
            auto slot = state->node_slot.write();
            throw std::runtime_error("a writer failed half-way");
        } catch (const std::runtime_error&) {}
        ASSERT_TRUE(state->node_slot.poisoned());
        auto r = test::run(io, start_node(io, pool, settings, false, state, host));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Unavailable.");
        io.restart();
        io.run_for(50ms);
        EXPECT_EQ(forwarding_threads(), 0);
        EXPECT_FALSE((*state->store.lock())->config.ready);

        // The same start with a usable slot binds the same ports again.
        auto fresh = service_state();
        std::optional<control::Signalling> signalling;
        test::run(io, tend_node(io, pool, settings, false, fresh, host, signalling));
        EXPECT_TRUE(signalling);
        EXPECT_EQ(forwarding_threads(), 1);
        signalling.reset();
        mark_node_waiting(*fresh);
        EXPECT_EQ(forwarding_threads(), 0);
    });
}

// A peer table whose read the test can hold: the bridged relay thread then stays in its step,
// like a thread that has not yet seen its stop flag.
class HeldPeerTable final : public relay::PeerTableView {
public:
    std::optional<std::vector<relay::PeerAliasEntry>> read_aliases() const override {
        std::unique_lock lock(mutex_);
        reading_held_ = held_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        reading_held_ = false;
        return std::vector<relay::PeerAliasEntry>{};
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // True once the relay thread waits in a held read (bounded wait).
    bool wait_until_reading_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return reading_held_; });
    }
    bool reading_held() const {
        std::lock_guard lock(mutex_);
        return reading_held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool held_ = false;
    mutable bool reading_held_ = false;
};

// A bridged relay thread on loopback that reads its peers from the table. The thread's body holds
// the table until it has ended, so the table's use count tells whether the body still runs.
relay::RelayThread bridged_thread(std::shared_ptr<const relay::PeerTableView> table) {
    auto server = relay::TurnServer::create(bridged_turn_config(secret, {127, 0, 0, 1}, 0, {127, 64, 0, 1}));
    if (!server) throw std::runtime_error(server.error().text());
    auto thread = relay::spawn_relay_thread(
        relay::BridgedRelayWorker{std::move(*server), std::make_shared<relay::RelayStopFlag>(false), std::move(table),
                                  std::make_shared<relay::ActiveRelayPorts>()});
    if (!thread) throw std::runtime_error(thread.error().message());
    return std::move(*thread);
}

TEST(RelayThreadStop, OnARuntimeWorkerTheJoinIsLeftToTheBlockingPool) {
    auto table = std::make_shared<HeldPeerTable>();
    auto thread = bridged_thread(table);
    auto stop = thread.stop_flag();
    table->hold();
    ASSERT_TRUE(table->wait_until_reading_held());

    asio::io_context io;
    asio::thread_pool pool(1);
    std::atomic<bool> returned{false};
    asio::post(io, [&, thread = std::move(thread)]() mutable {
        stop_relay_thread_off_worker(std::move(thread), io, pool);
        returned = true;
    });
    std::thread worker([&io] { io.run(); });
    // Bounded: a stop that joined on the worker would wait here until the read is released below.
    for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned) << "the worker waited for the relay thread";
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(table->reading_held());
    EXPECT_GT(table.use_count(), 1);  // the relay thread's body still runs

    table->release();
    worker.join();
    pool.join();  // the join handed to the pool is done
    EXPECT_EQ(table.use_count(), 1);
}

TEST(RelayThreadStop, OffTheRuntimeTheThreadIsJoinedAtOnce) {
    auto table = std::make_shared<HeldPeerTable>();
    auto thread = bridged_thread(table);
    asio::io_context io;
    asio::thread_pool pool(1);
    stop_relay_thread_off_worker(std::move(thread), io, pool);  // this thread runs no io_context
    EXPECT_EQ(table.use_count(), 1);
    pool.join();
}

}  // namespace
}  // namespace vemo::mesh
