// The relay thread bodies with a real server on loopback: the supervised body's statistics and
// stop, the bridged body's peer aliases, published ports and its own end.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "net/socket.hpp"
#include "relay/relay_threads.hpp"
#include "support/ports.hpp"
#include "support/turn_test_client.hpp"

namespace vemo::relay::test {
namespace {

using namespace std::chrono_literals;
using Transport = TurnTestClient::Transport;

const std::string secret = "0123456789abcdef0123456789abcdef-threads";

// Waits (bounded) until the condition holds; the loops under test run on their own thread.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    // Polls every 2 ms and gives up at the deadline, returning false rather than failing the test
    // itself.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Fills the server's bound UDP and TCP addresses and leaves the remaining three fields empty.
RemoteServer remote(const TurnServer& server) { return {server.udp_address(), server.tcp_address(), {}, {}, {}}; }

std::unique_ptr<TurnTestClient> make_client(const RemoteServer& server, const std::string& name = "tester") {
    auto c = std::make_unique<TurnTestClient>(server, Transport::Udp);
    c->set_credentials(rest_credential_from_now(secret, 1h, name));
    return c;
}

// Binds a fresh IPv4 UDP socket to learn whether the address is still held. Any bind failure reads
// as not free.
bool udp_port_free(const SocketAddress& address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(address, ss);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    return ok;
}

// A readiness queue whose wait fails, as an exhausted or broken epoll would.
class FailingPoller final : public Poller {
public:
    // Registrations succeed so that TurnServer::create passes; only wait fails, and it fails on
    // every call.
    std::error_code add(int, std::uint64_t) override { return {}; }
    std::error_code set_write_interest(int, std::uint64_t, bool) override { return {}; }
    void remove(int) override {}
    Result<std::size_t, std::error_code> wait(std::span<ReadyEvent>, std::chrono::nanoseconds) override {
        return std::make_error_code(std::errc::bad_file_descriptor);
    }
};

// bytes_relayed starts from the carried 1000 and adds 300 bytes sent to the peer and 200 received
// from it, giving 1500.
TEST(SupervisedRelayLoop, PublishesCarriedTotalsAndStopsWhenAsked) {
    auto config = default_turn_server_config(secret);
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    config.allow_loopback_peers = true;
    auto created = TurnServer::create(config);
    ASSERT_TRUE(created) << created.error().text();
    RemoteServer server = remote(**created);

    // The stop flag and the stats are shared by the test thread and the relay thread, hence
    // shared_ptr.
    auto stop = std::make_shared<RelayStopFlag>(false);
    auto stats = std::make_shared<RelayStats>();
    stats->carried_bytes = 1000;
    stats->carried_last_allocation = 1234;
    // A failed check below still stops and joins the thread (the handle does), so the failure
    // is reported.
    auto thread = spawn_relay_thread(SupervisedRelayWorker{std::move(*created), stop, stats});
    ASSERT_TRUE(thread) << thread.error().message();

    auto c = make_client(server);
    UdpPeer peer("127.0.0.1");
    auto a = c->allocate();
    ASSERT_TRUE(a && a->error_code() == 0);
    SocketAddress relayed = *a->address(0x0016);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    c->send_channel_data(0x4000, Bytes(300, 7), false);
    ASSERT_TRUE(peer.receive());
    peer.send_to(relayed, Bytes(200, 9));
    ASSERT_TRUE(c->receive());

    // The counters are updated on the relay thread, so the test polls rather than reading once.
    EXPECT_TRUE(eventually([&] { return stats->bytes_relayed.load() == 1500; })) << stats->bytes_relayed.load();
    EXPECT_EQ(stats->allocations.load(), 1u);
    // A loopback client is not an outside client: the carried time stands.
    EXPECT_EQ(stats->last_allocation.load(), 1234u);

    // This flag is the only stop request here, so join returns only after the loop notices it.
    stop->store(true, std::memory_order_release);
    thread->join();
    EXPECT_TRUE(stop->load());
    // Both the listener and the relayed port can be bound again, which shows the server's sockets
    // were closed.
    EXPECT_TRUE(udp_port_free(server.udp)) << "the thread dropped the server and its sockets";
    EXPECT_TRUE(udp_port_free(relayed));
}

// The body ends on its own when wait fails, and it leaves the stop flag clear.
TEST(SupervisedRelayLoop, AFailingWaitEndsItWithoutSettingTheFlag) {
    auto config = default_turn_server_config(secret);
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    TurnServerEnv env;
    env.make_poller = [] {
        return Result<std::unique_ptr<Poller>, std::error_code>(std::make_unique<FailingPoller>());
    };
    auto created = TurnServer::create(config, std::move(env));
    ASSERT_TRUE(created) << created.error().text();
    auto stop = std::make_shared<RelayStopFlag>(false);
    auto stats = std::make_shared<RelayStats>();
    auto thread = spawn_relay_thread(SupervisedRelayWorker{std::move(*created), stop, stats});
    ASSERT_TRUE(thread) << thread.error().message();
    thread->join();  // ends by itself
    // The stats stay at zero because no carried totals were given and nothing was relayed.
    EXPECT_FALSE(stop->load());
    EXPECT_EQ(stats->bytes_relayed.load(), 0u);
}

// ---- the handle ------------------------------------------------------------------------------

// The names of this process's threads.
std::vector<std::string> thread_names() {
    // Reads the comm file of each task under /proc/self/task. Returns an empty list if the
    // directory cannot be opened.
    std::vector<std::string> names;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* e = ::readdir(dir)) {
        // Skips the . and .. entries of the directory.
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool relay_thread_running() {
    auto names = thread_names();
    // Looks for the relay thread by the name it is given.
    return std::find(names.begin(), names.end(), "vemo-forwarding") != names.end();
}

TEST(RelayThread, SpawnsANamedThreadWithCarriedTotalsAndDroppingItStopsAndJoins) {
    auto config = default_turn_server_config(secret);
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    config.allow_loopback_peers = true;
    SocketAddress udp;
    {
        // Carried totals of 1000 bytes and last allocation 1234; with the 500 bytes sent below,
        // bytes_relayed reaches 1500.
        auto thread = spawn_relay_thread(config, {1000, 1234});
        ASSERT_TRUE(thread) << thread.error().text();
        udp = thread->listeners().udp;
        EXPECT_NE(udp.port, 0) << "the listener's bound port is known before the thread runs";
        EXPECT_FALSE(thread->listeners().tls);
        EXPECT_TRUE(relay_thread_running());
        EXPECT_FALSE(thread->finished());
        EXPECT_FALSE(thread->stop_flag()->load());

        auto c = make_client({thread->listeners().udp, thread->listeners().tcp, {}, {}, {}});
        UdpPeer peer("127.0.0.1");
        auto a = c->allocate();
        ASSERT_TRUE(a && a->error_code() == 0);
        ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
        c->send_channel_data(0x4000, Bytes(500, 7), false);
        ASSERT_TRUE(peer.receive());
        const auto& stats = thread->stats();
        // Reads the stats through the handle while the thread runs, polling because the relay
        // thread writes them.
        EXPECT_TRUE(eventually([&] { return stats->bytes_relayed.load() == 1500; })) << stats->bytes_relayed.load();
        EXPECT_EQ(stats->last_allocation.load(), 1234u);
    }
    // The handle went out of scope at the closing brace, and no thread of that name is left.
    EXPECT_FALSE(relay_thread_running()) << "dropping the handle joined the thread";
    EXPECT_TRUE(udp_port_free(udp)) << "and the server went with it";
}

TEST(RelayThread, ReportsAThreadThatEndedByItselfAndStartsNothingWhenTheServerCannotBeBuilt) {
    auto config = default_turn_server_config(secret);
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    RelayThreadSetup setup;
    setup.env.make_poller = [] {
        return Result<std::unique_ptr<Poller>, std::error_code>(std::make_unique<FailingPoller>());
    };
    // Spawning succeeds because the server builds; the thread then ends on its first failing wait.
    auto failing = spawn_relay_thread(config, {}, std::move(setup));
    ASSERT_TRUE(failing) << failing.error().text();
    EXPECT_TRUE(eventually([&] { return failing->finished(); })) << "a failed wait ends the thread";
    EXPECT_FALSE(failing->stop_flag()->load()) << "without setting the flag";
    failing->join();
    EXPECT_TRUE(failing->finished());

    // A secret this short fails the config check, so spawning returns an error and no relay thread
    // appears.
    auto refused = spawn_relay_thread(default_turn_server_config("short"));
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message.empty());
    EXPECT_FALSE(relay_thread_running());

    // A default-constructed handle holds no thread.
    RelayThread empty;
    EXPECT_TRUE(empty.finished()) << "a handle without a thread counts as ended";
}

// ---- the bridged body ------------------------------------------------------------------------

class FakePeerTable final : public PeerTableView {
public:
    // Returns nullopt once poisoned; the bridged loop answers that by setting the stop flag and
    // ending.
    std::optional<std::vector<PeerAliasEntry>> read_aliases() const override {
        // Locked because the test thread calls set while the relay thread reads.
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::nullopt;
        return entries_;
    }
    void set(std::vector<PeerAliasEntry> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PeerAliasEntry> entries_;
    bool poisoned_ = false;
};

// Real monotonic time; a wall clock the test moves (read by the relay thread).
class SettableWallClock final : public TurnClock {
public:
    // Real steady time keeps the loop's timers running as normal.
    MonoTime monotonic() override { return std::chrono::steady_clock::now(); }
    // Wall time comes from seconds, which the test moves forward to expire adverts and
    // credentials.
    WallTime wall() override { return WallTime(std::chrono::seconds(seconds.load())); }
    std::atomic<std::int64_t> seconds{1700000000};
};

class BridgedRelayLoop : public ::testing::Test {
protected:
    static constexpr Ipv4Octets relay_ip{127, 64, 0, 1};

    void SetUp() override {
        port = vemo::test::free_port(SOCK_DGRAM);
        auto config = default_turn_server_config(secret);
        config.listen = *SocketAddress::parse("127.0.0.1:0");
        config.relay_ip = IpAddress::v4(relay_ip);
        config.peer_bridging = true;
        // A range of exactly one port, chosen as free a moment before.
        config.relay_port_range = RelayPortRange{port, port};
        TurnServerEnv env;
        // The server keeps a pointer to the fixture's clock, which lives as long as the fixture.
        env.clock = &clock;
        auto created = TurnServer::create(config, std::move(env));
        if (!created) throw std::runtime_error(created.error().text());
        server = remote(**created);
        // The worker holds the server until run moves it onto its own thread.
        worker = BridgedRelayWorker{std::move(*created), stop, table, ports, &clock};
    }

    void run() {
        auto started = spawn_relay_thread(std::move(worker));
        if (!started) throw std::runtime_error(started.error().message());
        thread = std::move(*started);
    }

    // Stops the thread through its handle, even when a test failed midway.
    void TearDown() override { thread.stop(); }

    std::unique_ptr<TurnTestClient> client() {
        auto c = std::make_unique<TurnTestClient>(server, Transport::Udp);
        // The credential's expiry is an hour past the settable wall clock, since the server was
        // given that clock.
        c->set_credentials(rest_credential(secret, static_cast<std::uint64_t>(clock.seconds.load()) + 3600));
        return c;
    }

    PeerAliasEntry live(std::uint8_t last) const {
        // An advert that expires 100 s past the settable time; adding 101 s makes it expired.
        return {{127, 64, 0, last}, static_cast<std::uint64_t>(clock.seconds.load()) + 100};
    }

    std::uint16_t port = 0;
    SettableWallClock clock;
    RemoteServer server;
    std::shared_ptr<RelayStopFlag> stop = std::make_shared<RelayStopFlag>(false);
    std::shared_ptr<FakePeerTable> table = std::make_shared<FakePeerTable>();
    std::shared_ptr<ActiveRelayPorts> ports = std::make_shared<ActiveRelayPorts>();
    BridgedRelayWorker worker;
    RelayThread thread;
};

TEST_F(BridgedRelayLoop, FollowsLiveAdvertsAndDropsAnExpiredPeersPermissionsAtOnce) {
    table->set({live(2)});
    run();
    auto c = client();
    auto a = c->allocate();
    ASSERT_TRUE(a && a->error_code() == 0);
    // The port is published once the allocation exists.
    EXPECT_TRUE(eventually([&] { return ports->snapshot() == std::vector<std::uint16_t>{port}; }));

    SocketAddress alias_peer{IpAddress::v4({127, 64, 0, 2}), port};
    ASSERT_EQ(c->channel_bind(0x4000, alias_peer)->error_code(), 0);
    // The alias peer's datagrams reach the client while its advert lives.
    UdpPeer peer("127.64.0.2");
    SocketAddress relayed{IpAddress::v4(relay_ip), port};
    peer.send_to(relayed, Bytes(40, 3));
    auto got = c->receive_message();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, 0x0017);  // a Data indication: the permission covers every port of the alias

    // The advert expires: the alias goes, and with it the channel and permission.
    clock.seconds += 101;
    // After the advert expires, binding a channel to the alias gets 403.
    EXPECT_TRUE(eventually([&] { return c->channel_bind(0x4000, alias_peer)->error_code() == 403; }));
    peer.send_to(relayed, Bytes(40, 4));
    EXPECT_FALSE(c->receive(10)) << "no permission is left for the expired peer";

    // Eight live peers and a ninth whose advert expired are within the limit.
    std::vector<PeerAliasEntry> entries;
    for (std::uint8_t i = 2; i < 10; ++i) entries.push_back(live(i));
    // This advert's expiry equals the current time. Nine live aliases end the loop, yet here the
    // flag stays clear, so an expiry equal to now counts as expired.
    entries.push_back({{127, 64, 0, 10}, static_cast<std::uint64_t>(clock.seconds.load())});
    table->set(entries);
    EXPECT_TRUE(eventually([&] {
        return c->channel_bind(0x4009, {IpAddress::v4({127, 64, 0, 9}), port})->error_code() == 0;
    }));
    // The stop flag is still clear, so the ninth advert did not end the loop.
    EXPECT_FALSE(stop->load());

    stop->store(true, std::memory_order_release);
    thread.join();
    // Stopping through the flag empties the published ports.
    EXPECT_EQ(ports->snapshot(), std::vector<std::uint16_t>{});
}

TEST_F(BridgedRelayLoop, NineLivePeersEndItAndSetTheFlag) {
    run();
    auto c = client();
    ASSERT_EQ(c->allocate()->error_code(), 0);
    ASSERT_TRUE(eventually([&] { return ports->snapshot() == std::vector<std::uint16_t>{port}; }));
    std::vector<PeerAliasEntry> entries;
    // Nine live aliases, .2 through .10.
    for (std::uint8_t i = 2; i < 11; ++i) entries.push_back(live(i));
    table->set(entries);
    ASSERT_TRUE(eventually([&] { return stop->load(); }));
    thread.join();
    EXPECT_EQ(ports->snapshot(), std::vector<std::uint16_t>{}) << "the ports are emptied on the way out";
}

TEST_F(BridgedRelayLoop, EndsOnAPoisonedTableOrAnAliasEqualToTheRelayAddress) {
    // Every read of the table now fails from the start.
    table->poison();
    run();
    ASSERT_TRUE(eventually([&] { return stop->load(); }));
    thread.join();

    // A fresh server whose peers name the relay's own address.
    SetUp();
    // SetUp keeps the same stop pointer, so the flag is cleared by hand. The worker's peers must
    // be repointed because SetUp built the worker with the poisoned table.
    stop->store(false);
    table = std::make_shared<FakePeerTable>();
    // A live advert naming relay_ip itself ends the loop just as nine aliases do.
    table->set({{relay_ip, static_cast<std::uint64_t>(clock.seconds.load()) + 100}});
    worker.peers = table;
    run();
    ASSERT_TRUE(eventually([&] { return stop->load(); }));
    thread.join();
}

TEST_F(BridgedRelayLoop, AFlagSetBeforeTheStartEndsItAtOnce) {
    stop->store(true);
    // Ports published before the start are emptied on the way out, even though the loop stops at
    // once.
    ports->publish({1, 2});
    run();
    thread.join();
    EXPECT_TRUE(stop->load());
    EXPECT_EQ(ports->snapshot(), std::vector<std::uint16_t>{});
}

}  // namespace
}  // namespace vemo::relay::test
