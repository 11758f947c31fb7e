// A private node (in-process, in its own namespace) links to a hand-driven peer in a second
// namespace that floods the link past the byte budget: the node ends that connection and its
// link task dials again, and the link re-forms.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "common/address_asio.hpp"
#include "common/clock.hpp"
#include "mesh_fixture.hpp"
#include "netns_private_node.hpp"
#include "service/mesh/link_frame.hpp"
#include "service/mesh/peer_link.hpp"
#include "service/task_handle.hpp"

namespace vemo::mesh {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool slow_build = true;
#else
constexpr bool slow_build = false;
#endif

TEST(LinkFloodNetns, FloodedLinkEndsAtTheReceiverAndReforms) {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The node decrypts every frame before it reads the next one: a sanitizer build reads fewer
    // than 4,000,000 bytes a second, so the flood cannot pass the real budget there.
    if (slow_build) GTEST_SKIP() << "a sanitizer build is too slow to pass the byte budget within one second";
    test::NetnsRig rig(2);
    if (!rig.usable()) GTEST_SKIP() << "cannot make network namespaces: " << rig.why();

    const auto settings = test::NetnsPrivateNode::settings(rig.node(1), 'f');
    const auto node_identity = test::NetnsPrivateNode::identity(settings);
    // The peer's key sorts after the node's, so the node dials it.
    auto peer_identity = test::random_identity();
    while (peer_identity.public_key_hex() < node_identity.public_key_hex()) peer_identity = test::random_identity();
    auto peer_address = link::parse_socket_address_v6("[" + rig.node(2).v6 + "]:3745").value();

    // The peer's listener, opened inside its own namespace.
    int listener_fd = test::in_namespace(rig.node(2).ns, [&] {
        asio::io_context scratch;
        tcp::acceptor a(scratch, to_tcp_endpoint(peer_address));
        return a.release();
    });

    test::in_namespace(rig.node(1).ns, [&] {
        test::NetnsPrivateNode running(settings);
        auto& io = running.io;
        auto& node = running.node;
        EXPECT_TRUE(node);
        if (!node) return 0;

        // The peer's side: its own mesh state, knowing the node.
        auto peer = std::make_shared<MeshState>();
        peer->identity = std::make_shared<link::NodeIdentity>(peer_identity);
        peer->peer_table = std::make_shared<PeerTable>();
        peer->active_relay_ports = std::make_shared<relay::ActiveRelayPorts>();
        peer->connected_peers = std::make_shared<std::atomic<std::uint64_t>>(0);
        peer->own_alias = link::peer_alias_ipv4(peer_identity.public_key_hex()).value();
        auto node_advert = link::build_peer_advert(node_identity, node->peer_address, std::nullopt, now_unix()).value();
        (**peer->peer_table->write())[node_identity.public_key_hex()] = node_advert;

        auto peer_advert = link::build_peer_advert(peer_identity, peer_address, std::nullopt, now_unix()).value();
        EXPECT_TRUE(apply_peer_routes(*node, {peer_advert}, now_unix()));

        int handshakes = 0;
        bool flooded_until_closed = false;
        std::shared_ptr<tcp::socket> kept;
        auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::v6(), listener_fd);
        auto serve = [&]() -> asio::awaitable<void> {
            for (;;) {
                auto socket = std::make_shared<tcp::socket>(co_await acceptor->async_accept(asio::use_awaitable));
                auto done = co_await accept_handshake(*socket, *peer, std::chrono::steady_clock::now() + 3s);
                if (!done) continue;
                ++handshakes;
                if (handshakes == 1) {
                    // Far more than 4,000,000 bytes at once, until the node hangs up.
                    Bytes32 nonce{};
                    for (int i = 0; i < 3000; ++i) {
                        auto frame = seal_link_frame(done->keys, 49160, 49160, Bytes(4096, 9), nonce).value();
                        auto [ec, n] = co_await asio::async_write(*socket, asio::buffer(frame),
                                                                  asio::as_tuple(asio::use_awaitable));
                        if (ec) {
                            flooded_until_closed = true;
                            break;
                        }
                    }
                } else {
                    kept = socket;  // a quiet, well-behaved peer from now on
                }
            }
        };
        TaskHandle server = TaskHandle::spawn(io.get_executor(), serve());
        for (int i = 0; i < 200 && !(handshakes >= 2 && node->connected_peers->load() == 1); ++i) running.spin(50ms);
        EXPECT_TRUE(flooded_until_closed);
        EXPECT_GE(handshakes, 2);
        EXPECT_EQ(node->connected_peers->load(), 1u);

        server = TaskHandle();
        return 0;
    });
}

}  // namespace
}  // namespace vemo::mesh
