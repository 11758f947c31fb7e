// The mesh supervisor on loopback: its handshake permits, its replans, and how it ends.
#include "service/mesh/mesh_supervisor.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mesh_fixture.hpp"
#include "service/mesh/link_handshake.hpp"

namespace vemo::mesh {
namespace {

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

struct RunningMesh {
    asio::io_context io;
    test::TestNode node;
    std::shared_ptr<MeshWake> wake = std::make_shared<MeshWake>(io.get_executor());
    std::shared_ptr<relay::RelayStopFlag> stop = std::make_shared<relay::RelayStopFlag>(false);
    tcp::endpoint listening;
    std::shared_ptr<MeshTask> task;
    bool ended = false;

    RunningMesh() {
        tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
        listening = listener.local_endpoint();
        task = MeshTask::spawn(io.get_executor(), run_mesh(std::move(listener), node.state, wake, stop),
                               [this] { ended = true; });
    }
    ~RunningMesh() {
        task->abort();
        spin(std::chrono::milliseconds(50));
    }
    void spin(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }
};

TEST(MeshSupervisor, SeventeenthHandshakeIsClosedAtOnce) {
    RunningMesh m;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    for (int i = 0; i < 17; ++i) {
        clients.push_back(std::make_unique<tcp::socket>(m.io));
        clients.back()->connect(m.listening);
        m.spin(std::chrono::milliseconds(20));
    }
    m.spin(std::chrono::milliseconds(100));
    // The first sixteen got their hello; the seventeenth was closed without a byte.
    for (int i = 0; i < 17; ++i) {
        std::array<std::uint8_t, link_hello_size> hello{};
        error_code ec;
        clients[i]->non_blocking(true);
        std::size_t n = clients[i]->read_some(asio::buffer(hello), ec);
        if (i < 16) {
            EXPECT_EQ(n, link_hello_size) << i << " " << ec.message();
        } else {
            EXPECT_EQ(ec, asio::error::eof) << ec.message();
        }
    }
    EXPECT_FALSE(m.ended);
}

TEST(MeshSupervisor, EndsWithinASecondOfTheStopFlagAndLeavesItSet) {
    RunningMesh m;
    m.spin(std::chrono::milliseconds(50));
    m.stop->store(true);
    auto started = Clock::now();
    for (int i = 0; i < 30 && !m.ended; ++i) m.spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(m.ended);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1200));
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

TEST(MeshSupervisor, AbortSetsTheStopFlag) {
    RunningMesh m;
    m.spin(std::chrono::milliseconds(50));
    m.task->abort();
    m.spin(std::chrono::milliseconds(50));
    EXPECT_TRUE(m.ended);
    EXPECT_TRUE(m.stop->load());
}

}  // namespace
}  // namespace vemo::mesh
