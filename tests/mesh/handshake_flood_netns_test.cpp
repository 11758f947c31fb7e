// A private node (in-process, in its own namespace) whose handshake permits are all held by one
// host with four addresses in two /64s, each of its sixteen silent connections reopened as soon
// as the node closes it; a peer from a third /64 dials the node meanwhile, and links.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>

#include "common/address_asio.hpp"
#include "common/clock.hpp"
#include "handshake_flood.hpp"
#include "mesh_fixture.hpp"
#include "netns_private_node.hpp"
#include "service/mesh/handshake_permits.hpp"
#include "service/mesh/peer_link.hpp"
#include "service/mesh/peer_socket.hpp"

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

// How the dialing peer and the test's main loop, which watches the node, take turns.
enum class Turn { dialing, linked, node_saw_link, closed, node_saw_end, done };

// The peer's dials, on their own thread inside the peer's namespace: `dials` attempts one after
// another, each as the link task makes it (connect, then the dialer's handshake within 3 s),
// 300 ms apart. A linked connection stays open until the node reports the link (at most 5 s),
// then closes, and the next dial waits until the node has seen the link end.
struct PeerDials {
    std::atomic<Turn> turn{Turn::dialing};
    std::atomic<int> linked{0};
    std::atomic<int> attempts{0};
    // Read after the thread has ended.
    std::vector<std::chrono::milliseconds> link_times;
    std::string failure;
    std::thread thread;

    void start(const std::string& ns, std::shared_ptr<const MeshState> peer, link::PeerAdvert node, int dials) {
        thread = std::thread([this, ns, peer, node, dials] {
            try {
                test::in_namespace(ns, [&] {
                    asio::io_context io;
                    test::run(io, dial(io, peer, node, dials), std::chrono::seconds(60));
                    return 0;
                });
            } catch (const std::exception& e) {
                failure = e.what();
            }
            turn = Turn::done;
        });
    }
    ~PeerDials() {
        if (thread.joinable()) thread.join();
    }

    asio::awaitable<void> wait_for(asio::io_context& io, Turn wanted) {
        asio::steady_timer poll(io);
        for (int i = 0; i < 500 && turn != wanted; ++i) {
            poll.expires_after(10ms);
            co_await poll.async_wait(asio::use_awaitable);
        }
    }

    asio::awaitable<void> dial(asio::io_context& io, std::shared_ptr<const MeshState> peer, link::PeerAdvert node,
                               int dials) {
        asio::steady_timer pause(io);
        for (int i = 0; i < dials; ++i) {
            ++attempts;
            tcp::socket socket(io);
            const auto started = Steady::now();
            auto ec = co_await connect_peer(socket, node.address, started + connect_time);
            auto keys = ec ? Result<LinkKeys, boost::system::error_code>(ec)
                           : co_await dial_handshake(socket, *peer, node, Steady::now() + handshake_time);
            if (keys) {
                link_times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started));
                ++linked;
                turn = Turn::linked;
                co_await wait_for(io, Turn::node_saw_link);
                socket.close();
                turn = Turn::closed;
                co_await wait_for(io, Turn::node_saw_end);
                turn = Turn::dialing;
            }
            socket.close();
            pause.expires_after(attempt_pause);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
};

TEST(HandshakeFloodNetns, PeerFromAThirdSlash64LinksWhileTwoSlash64sHoldEveryPermit) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    test::NetnsRig rig(3);
    if (!rig.usable()) GTEST_SKIP() << "cannot make network namespaces: " << rig.why();
    const auto& node_net = rig.node(1);
    const auto& peer_net = rig.node(2);
    const auto& hog_net = rig.node(3);
    // The hog's four addresses, two in each of two /64s beside the shared one; the node reaches
    // them on its link.
    const std::vector<std::string> hog_addresses = {"fd00:77:0:1::1", "fd00:77:0:1::2", "fd00:77:0:2::1",
                                                    "fd00:77:0:2::2"};
    std::vector<asio::ip::address> hog_sources;
    for (const auto& a : hog_addresses) {
        test::ip({"-n", hog_net.ns, "addr", "add", a + "/64", "dev", hog_net.interface, "nodad"});
        hog_sources.push_back(asio::ip::make_address(a));
    }
    test::ip({"-n", node_net.ns, "route", "add", "fd00:77::/48", "dev", node_net.interface});

    const auto settings = test::NetnsPrivateNode::settings(node_net, 'h');
    const auto node_identity = test::NetnsPrivateNode::identity(settings);
    // The peer's key sorts before the node's, so the peer dials.
    auto peer_identity = test::random_identity();
    while (peer_identity.public_key_hex() > node_identity.public_key_hex()) peer_identity = test::random_identity();
    auto peer_address = link::parse_socket_address_v6("[" + peer_net.v6 + "]:3745").value();

    test::in_namespace(node_net.ns, [&] {
        test::NetnsPrivateNode running(settings);
        const auto& node = running.node;
        EXPECT_TRUE(node);
        if (!node) return 0;
        const auto spin = [&running](std::chrono::milliseconds time) { running.spin(time); };

        auto peer = std::make_shared<MeshState>();
        peer->identity = std::make_shared<link::NodeIdentity>(peer_identity);
        peer->peer_table = std::make_shared<PeerTable>();
        auto node_advert = link::build_peer_advert(node_identity, node->peer_address, std::nullopt, now_unix()).value();
        auto peer_advert = link::build_peer_advert(peer_identity, peer_address, std::nullopt, now_unix()).value();
        EXPECT_TRUE(apply_peer_routes(*node, {peer_advert}, now_unix()));

        // The flood holds every permit before the peer's first dial.
        test::HandshakeFlood flood(hog_net.ns, to_tcp_endpoint(node->peer_address), 16, hog_sources);
        for (int i = 0; i < 200 && flood.holding() < handshake_permits; ++i) spin(50ms);
        EXPECT_EQ(flood.holding(), handshake_permits) << "the flood did not take every permit";

        PeerDials dials;
        constexpr int dial_count = 5;
        dials.start(peer_net.ns, peer, node_advert, dial_count);
        const auto started = Steady::now();
        std::uint64_t fewest_held = handshake_permits;  // by the flood while the peer dialled
        int node_links = 0;
        for (int i = 0; i < 600 && dials.turn != Turn::done; ++i) {
            spin(20ms);
            fewest_held = std::min<std::uint64_t>(fewest_held, flood.holding());
            const auto connected = node->connected_peers->load();
            auto linked = Turn::linked, closed = Turn::closed;
            if (connected == 1 && dials.turn.compare_exchange_strong(linked, Turn::node_saw_link))
                ++node_links;
            else if (connected == 0)
                dials.turn.compare_exchange_strong(closed, Turn::node_saw_end);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
        dials.thread.join();  // ends within its own bound (60 s), had the loop above not seen it end
        EXPECT_EQ(dials.failure, "");
        EXPECT_GE(dials.linked, 1) << "no dial of " << dials.attempts << " linked while the flood held the permits";
        EXPECT_EQ(node_links, dials.linked.load()) << "the node did not take every link the peer completed";
        // The flood goes on holding every permit that the peer does not.
        for (int i = 0; i < 100 && flood.holding() < handshake_permits; ++i) spin(50ms);
        EXPECT_EQ(flood.holding(), handshake_permits);
        flood.stop();

        std::string times;
        for (auto t : dials.link_times) times += (times.empty() ? "" : ", ") + std::to_string(t.count()) + " ms";
        std::printf(
            "[ figures  ] %d of %d dials linked (%s) in %lld ms; the flood held at least %llu permits meanwhile; "
            "its connections: %llu opened, %llu refused at once, %llu taken over, %llu held to the handshake time\n",
            dials.linked.load(), dials.attempts.load(), times.c_str(), static_cast<long long>(took.count()),
            static_cast<unsigned long long>(fewest_held), static_cast<unsigned long long>(flood.opened()),
            static_cast<unsigned long long>(flood.refused()), static_cast<unsigned long long>(flood.taken_over()),
            static_cast<unsigned long long>(flood.held_to_the_end()));
        return 0;
    });
}

}  // namespace
}  // namespace vemo::mesh
