// The mesh supervisor on loopback: its handshake permits, its replans and its tick on a
// hand-moved clock, how it ends, its link map (what a replan keeps and replaces, how accepted
// links are handed over), and its accept loop under a shortage of descriptors.
#include "service/mesh/mesh_supervisor.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mesh_fixture.hpp"
#include "service/mesh/link_handshake.hpp"
#include "service/mesh/link_map.hpp"
#include "service/task_handle.hpp"
#include "support/manual_clock.hpp"

namespace vemo::mesh {
namespace {

using Steady = std::chrono::steady_clock;
using error_code = boost::system::error_code;

struct RunningMesh {
    asio::io_context io;
    test::TestNode node;
    std::shared_ptr<MeshWake> wake = std::make_shared<MeshWake>(io.get_executor());
    std::shared_ptr<relay::RelayStopFlag> stop = std::make_shared<relay::RelayStopFlag>(false);
    tcp::endpoint listening;
    TaskHandle task;
    bool ended = false;

    // Listens on [::1] unless told otherwise: 127.0.0.1 when the test's clients come from
    // several loopback addresses.
    // With a clock, the mesh's tick and "now" follow it.
    explicit RunningMesh(asio::ip::address address = asio::ip::address_v6::loopback(),
                         vemo::Clock* with_clock = nullptr) {
        if (with_clock) node.state->clock = with_clock;
        tcp::acceptor listener(io, tcp::endpoint(address, 0));
        listening = listener.local_endpoint();
        task = TaskHandle::spawn(io.get_executor(), run_mesh(std::move(listener), node.state, wake, stop),
                                 [this] { ended = true; });
    }
    ~RunningMesh() {
        task.abort();
        spin(std::chrono::milliseconds(50));
    }
    void spin(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }
};

// A client connection from 127.0.0.<source> to the mesh's IPv4 listener.
std::unique_ptr<tcp::socket> connect_from(RunningMesh& m, std::uint8_t source) {
    auto client = std::make_unique<tcp::socket>(m.io);
    client->open(tcp::v4());
    client->bind(tcp::endpoint(asio::ip::address_v4({127, 0, 0, source}), 0));
    client->connect(m.listening);
    return client;
}

// True when the client got the listener's hello; false when it was closed without a byte.
bool got_hello(tcp::socket& client) {
    std::array<std::uint8_t, link_hello_size> hello{};
    error_code ec;
    client.non_blocking(true);
    std::size_t n = client.read_some(asio::buffer(hello), ec);
    EXPECT_TRUE(n == link_hello_size || ec == asio::error::eof) << n << " " << ec.message();
    return n == link_hello_size;
}

// True when the client, having had its hello, finds its connection closed by the node.
bool closed_after_hello(tcp::socket& client) {
    std::array<std::uint8_t, 1> more{};
    error_code ec;
    client.non_blocking(true);
    client.read_some(asio::buffer(more), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Sixteen connections, two from each of eight hosts, hold every permit. A seventeenth from one
// of them is closed without a byte; one from a ninth host takes the place of the oldest
// handshake, whose connection the node closes. The evicted handshake gives its permit back only
// once: the next newcomer again takes a place (of the next oldest) instead of finding one free.
TEST(MeshSupervisor, SeventeenthHandshakeTakesTheOldestPlaceOnlyFromALessHeldSource) {
    RunningMesh m(asio::ip::address_v4::loopback());
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(connect_from(m, static_cast<std::uint8_t>(2 + i / 2)));
        m.spin(std::chrono::milliseconds(20));
    }
    auto as_many = connect_from(m, 2);
    m.spin(std::chrono::milliseconds(100));
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(got_hello(*clients[i])) << i;
    EXPECT_FALSE(got_hello(*as_many)) << "a host holding as many as any other took a place";

    auto newcomer = connect_from(m, 10);
    m.spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(got_hello(*newcomer));
    EXPECT_TRUE(closed_after_hello(*clients[0])) << "the oldest handshake is still open";
    for (int i = 1; i < 16; ++i) EXPECT_FALSE(closed_after_hello(*clients[i])) << i;

    auto second = connect_from(m, 10);
    m.spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(got_hello(*second));
    EXPECT_TRUE(closed_after_hello(*clients[2])) << "the next newcomer found a permit free";
    for (int i = 3; i < 16; ++i) EXPECT_FALSE(closed_after_hello(*clients[i])) << i;
    EXPECT_FALSE(closed_after_hello(*clients[1]));
    EXPECT_FALSE(closed_after_hello(*newcomer));
    EXPECT_FALSE(m.ended);
}

// One host holding connections open gets four handshakes at a time; the fifth is closed at
// once, and another host's connection still gets its handshake.
TEST(MeshSupervisor, OneSourceHoldsAtMostFourHandshakes) {
    RunningMesh m(asio::ip::address_v4::loopback());
    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (int i = 0; i < 6; ++i) {
        flood.push_back(connect_from(m, 2));
        m.spin(std::chrono::milliseconds(20));
    }
    auto peer = connect_from(m, 3);
    m.spin(std::chrono::milliseconds(100));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got_hello(*flood[i]), i < 4) << i;
    EXPECT_TRUE(got_hello(*peer));

    // When one of the four handshakes ends, that host may open one more.
    flood[0]->set_option(asio::socket_base::linger(true, 0));
    flood[0]->close();
    m.spin(std::chrono::milliseconds(100));
    auto again = connect_from(m, 2);
    m.spin(std::chrono::milliseconds(100));
    EXPECT_TRUE(got_hello(*again));
    EXPECT_FALSE(m.ended);
}

TEST(MeshSupervisor, EndsWithinASecondOfTheStopFlagAndLeavesItSet) {
    RunningMesh m;
    m.spin(std::chrono::milliseconds(50));
    m.stop->store(true);
    auto started = Steady::now();
    for (int i = 0; i < 30 && !m.ended; ++i) m.spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(m.ended);
    EXPECT_LT(Steady::now() - started, std::chrono::milliseconds(1200));
}

TEST(MeshSupervisor, ClosedWakeEndsItAndSetsTheStopFlag) {
    RunningMesh m;
    m.spin(std::chrono::milliseconds(50));
    m.wake->closed = true;
    m.wake->bell.ring();
    m.spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(m.ended);
    EXPECT_TRUE(m.stop->load());
}

TEST(MeshSupervisor, ReplanPrunesExpiredAdverts) {
    RunningMesh m;
    test::TestNode gone, staying;
    m.node.knows(gone, now_unix());  // expires this very second
    m.node.knows(staying);
    m.wake->changed = true;
    m.wake->bell.ring();
    m.spin(std::chrono::milliseconds(100));
    auto table = m.node.state->peer_table->read();
    ASSERT_TRUE(table);
    EXPECT_FALSE((*table)->contains(gone.key()));
    EXPECT_TRUE((*table)->contains(staying.key()));
}

// The tick follows the mesh's clock: nothing is replanned until a second of it has passed, and
// then an advert whose expiration has come is pruned.
TEST(MeshSupervisor, TicksOnItsClockAndPrunesWhenAnAdvertsSecondComes) {
    vemo::test::ManualClock clock;
    RunningMesh m(asio::ip::address_v6::loopback(), &clock);
    test::TestNode soon, later;
    m.node.knows(soon, clock.unix_now() + 1);
    m.node.knows(later, clock.unix_now() + 60);
    m.spin(std::chrono::milliseconds(50));  // the first plan, made at once
    const auto holds = [&m](const test::TestNode& peer) {
        auto table = m.node.state->peer_table->read();
        return table && (*table)->contains(peer.key());
    };
    EXPECT_TRUE(holds(soon));
    clock.advance(std::chrono::milliseconds(999));
    m.wake->bell.ring();  // the bell alone, as a timer would: not yet a second
    m.spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(holds(soon));
    clock.advance(std::chrono::milliseconds(1));  // the tick, and the advert's second
    m.wake->bell.ring();
    m.spin(std::chrono::milliseconds(50));
    EXPECT_FALSE(holds(soon));
    EXPECT_TRUE(holds(later));
    EXPECT_FALSE(m.ended);
}

TEST(MeshSupervisor, AbortSetsTheStopFlag) {
    RunningMesh m;
    m.spin(std::chrono::milliseconds(50));
    m.task.abort();
    m.spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(m.ended);
    EXPECT_TRUE(m.stop->load());
}

// Handshakes that fail leave nothing behind in the supervisor: a peer that keeps opening and
// dropping connections must not make the node's memory grow with every connection.
TEST(MeshSupervisor, FailedHandshakesLeaveNoMemoryBehind) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator is not seen by mallinfo2";
#endif
    RunningMesh m(asio::ip::address_v4::loopback());
    m.spin(std::chrono::milliseconds(50));
    // Rounds of sixteen connections (one per handshake permit, four from each of four hosts),
    // each closed before its hello is read, so every acceptor fails at once.
    auto rounds = [&m](int count) {
        for (int r = 0; r < count; ++r) {
            for (std::size_t i = 0; i < handshake_permits; ++i) {
                auto client = connect_from(m, static_cast<std::uint8_t>(2 + i / handshake_permits_per_source));
                client->set_option(asio::socket_base::linger(true, 0));
                client->close();
            }
            m.spin(std::chrono::milliseconds(5));
        }
        m.spin(std::chrono::milliseconds(200));  // the last handshakes end, even on a busy machine
    };
    rounds(20);  // the io_context's and the supervisor's buffers reach their working size
    const auto before = ::mallinfo2().uordblks;
    rounds(200);
    const auto after = ::mallinfo2().uordblks;
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes over 3200 connections";
    EXPECT_FALSE(m.ended);
}

// A link map whose stand-in link tasks never take the link handed to them.
struct StandInLinks {
    asio::io_context io;
    std::map<std::string, std::shared_ptr<AcceptedSlot>> slots;  // the latest slot of each peer
    // Every task started for each peer, in order: whether it has ended.
    std::map<std::string, std::vector<std::shared_ptr<bool>>> started;
    LinkMap links{io.get_executor(), [this](const link::PeerAdvert& advert, std::shared_ptr<AcceptedSlot> slot) {
                      slots[advert.event.pubkey] = slot;
                      auto ended = std::make_shared<bool>(false);
                      started[advert.event.pubkey].push_back(ended);
                      return TaskHandle::spawn(io.get_executor(), idle(slot), [ended] { *ended = true; });
                  }};

    static asio::awaitable<void> idle(std::shared_ptr<AcceptedSlot> slot) {
        for (;;) co_await slot->bell.wait();
    }
    std::size_t starts(const std::string& peer) { return started[peer].size(); }
    // Whether the peer's task started `nth` (from 0) has ended.
    bool ended(const std::string& peer, std::size_t nth) { return *started[peer].at(nth); }
    void settle() {
        io.restart();
        io.poll();
    }
    PeerLink link() {
        auto socket = std::make_shared<tcp::socket>(io);
        socket->open(tcp::v6());
        return PeerLink{socket, LinkKeys{}};
    }
};

TEST(LinkMap, KeepsATaskWhoseAdvertIsUnchangedAndReplacesOneWhoseNameOrAddressChanged) {
    StandInLinks s;
    test::TestNode a, b;
    PeerAdverts table = {{a.key(), a.advert()}, {b.key(), b.advert()}};
    s.links.replan(table);
    s.settle();
    ASSERT_TRUE(s.links.task(a.key()) && s.links.task(b.key()));
    EXPECT_EQ(s.starts(a.key()), 1u);
    EXPECT_EQ(s.starts(b.key()), 1u);

    // The same adverts again, rebuilt later with the same address and name: nothing changes.
    table = {{a.key(), a.advert(now_unix() + 5)}, {b.key(), b.advert(now_unix() + 5)}};
    s.links.replan(table);
    s.settle();
    EXPECT_EQ(s.starts(a.key()), 1u);
    EXPECT_EQ(s.starts(b.key()), 1u);
    EXPECT_FALSE(s.ended(a.key(), 0));
    EXPECT_TRUE(s.links.task(a.key())->running());

    // a's name changes: its task is replaced; b's stays.
    table[a.key()].name = "a.peers.test";
    s.links.replan(table);
    s.settle();
    EXPECT_EQ(s.starts(a.key()), 2u);
    EXPECT_TRUE(s.ended(a.key(), 0));
    EXPECT_FALSE(s.ended(a.key(), 1));
    EXPECT_EQ(s.starts(b.key()), 1u);

    // b's address changes: its task is replaced.
    table[b.key()].address.port = 3746;
    s.links.replan(table);
    s.settle();
    EXPECT_EQ(s.starts(b.key()), 2u);
    EXPECT_TRUE(s.ended(b.key(), 0));
    EXPECT_EQ(s.starts(a.key()), 2u);
    EXPECT_FALSE(s.ended(a.key(), 1));

    // A task that ended by itself is replaced; a peer gone from the table loses its task.
    s.links.task(a.key())->abort();
    s.settle();
    ASSERT_TRUE(s.ended(a.key(), 1));
    table.erase(b.key());
    s.links.replan(table);
    s.settle();
    EXPECT_EQ(s.starts(a.key()), 3u);
    EXPECT_TRUE(s.links.task(a.key())->running());
    EXPECT_FALSE(s.links.task(b.key()));
    EXPECT_TRUE(s.ended(b.key(), 1));
    EXPECT_EQ(s.links.size(), 1u);
}

TEST(LinkMap, HandsAnAcceptedLinkOverAndDropsASecondForTheSamePeer) {
    StandInLinks s;
    test::TestNode a, stranger;
    s.links.replan({{a.key(), a.advert()}});
    s.settle();

    auto first = s.link();
    EXPECT_TRUE(s.links.deliver(a.key(), first));
    ASSERT_TRUE(s.slots[a.key()]->link);
    EXPECT_EQ(s.slots[a.key()]->link->socket, first.socket);

    // A second one while the task has not taken the first: dropped, its connection closed.
    auto second = s.link();
    std::weak_ptr<tcp::socket> second_socket = second.socket;
    EXPECT_FALSE(s.links.deliver(a.key(), std::move(second)));
    EXPECT_TRUE(second_socket.expired());
    EXPECT_EQ(s.slots[a.key()]->link->socket, first.socket);

    // A link from a peer without a task is dropped too.
    auto unknown = s.link();
    std::weak_ptr<tcp::socket> unknown_socket = unknown.socket;
    EXPECT_FALSE(s.links.deliver(stranger.key(), std::move(unknown)));
    EXPECT_TRUE(unknown_socket.expired());

    // Once the task has taken its link, the next one is handed over.
    s.slots[a.key()]->link.reset();
    EXPECT_TRUE(s.links.deliver(a.key(), s.link()));

    // A peer that left: its slot is closed and whatever waited in it is dropped.
    auto slot = s.slots[a.key()];
    s.links.replan({});
    EXPECT_TRUE(slot->closed);
    EXPECT_FALSE(slot->link);
    EXPECT_FALSE(slot->offer(s.link()));
}

// Lowers this process's descriptor limit to the descriptors already open, so that the next
// accept fails with EMFILE, until restore() or the end of the scope.
class DescriptorShortage {
public:
    DescriptorShortage() {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (lowest_free < 0) throw std::runtime_error("cannot open /dev/null");
        ::close(lowest_free);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(lowest_free);
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) throw std::runtime_error("setrlimit failed");
    }
    ~DescriptorShortage() { restore(); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;
    void restore() {
        if (!restored_) ::setrlimit(RLIMIT_NOFILE, &saved_);
        restored_ = true;
    }

private:
    rlimit saved_{};
    bool restored_ = false;
};

TEST(MeshAcceptLoop, PausesOnADescriptorShortageAndAcceptsOnceDescriptorsAreFree) {
    asio::io_context io;
    auto listener = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    std::optional<DescriptorShortage> shortage;
    std::vector<std::chrono::milliseconds> pauses;
    // The test's pause takes no time; descriptors free up while it lasts.
    Sleep pause = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        if (shortage) shortage->restore();
        co_return;
    };
    int accepted = 0;
    auto on_accept = [&](tcp::socket connection) {
        ++accepted;
        EXPECT_TRUE(connection.is_open());
        return false;  // ends the loop
    };

    // A first round with descriptors to spare: the sanitizers' runtime needs a free descriptor
    // the first time it checks an object's type, so the loop's types are checked here.
    tcp::socket first(io);
    first.connect(listener->local_endpoint());
    asio::co_spawn(io, accept_peer_connections(listener, on_accept, pause), asio::detached);
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(accepted, 1);
    ASSERT_TRUE(pauses.empty());

    io.restart();
    tcp::socket client(io);
    client.connect(listener->local_endpoint());  // waits in the listener's backlog
    shortage.emplace();
    asio::co_spawn(io, accept_peer_connections(listener, on_accept, pause), asio::detached);
    // Bounded: a loop that retried at once would spin here on EMFILE and never accept.
    io.run_for(std::chrono::seconds(5));
    shortage->restore();
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{accept_shortage_pause});
    EXPECT_EQ(accepted, 2);
}

TEST(MeshAcceptLoop, EndsWhenTheListenerIsClosed) {
    asio::io_context io;
    auto listener = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    bool ended = false;
    Sleep no_pause = [](std::chrono::steady_clock::duration) -> asio::awaitable<void> { co_return; };
    auto keep_accepting = [](tcp::socket) { return true; };
    asio::co_spawn(io, accept_peer_connections(listener, keep_accepting, no_pause),
                   [&](std::exception_ptr) { ended = true; });
    asio::post(io, [&] { listener->close(); });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vemo::mesh
