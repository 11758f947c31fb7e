// Peer links over loopback sockets: both handshakes, their refusals, a connected pair of links
// carrying relay datagrams between stand-in relays, and a connected link's keepalives and
// silence limit on a hand-moved clock.
#include "service/mesh/peer_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "link/handshake.hpp"
#include "mesh_fixture.hpp"
#include "service/mesh/link_frame.hpp"
#include "service/mesh/mesh_error.hpp"
#include "service/service_core.hpp"
#include "service/task_handle.hpp"
#include "support/manual_clock.hpp"

namespace vemo::mesh {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::ordered_nodes;
using test::run;
using test::TestNode;
using error_code = boost::system::error_code;
using Steady = std::chrono::steady_clock;

// A connected pair of TCP sockets on [::1].
asio::awaitable<std::pair<std::shared_ptr<tcp::socket>, std::shared_ptr<tcp::socket>>> socket_pair() {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    auto client = std::make_shared<tcp::socket>(ex);
    auto server = std::make_shared<tcp::socket>(ex);
    co_await (client->async_connect(acceptor.local_endpoint(), asio::use_awaitable) &&
              acceptor.async_accept(*server, asio::use_awaitable));
    co_return std::pair{client, server};
}

struct HandshakeResult {
    Result<LinkKeys, error_code> dialer = error_code{};
    Result<AcceptedHandshake, error_code> acceptor = error_code{};
    int first_frames = 0;  // times the acceptor reported the dialer's first frame
};

// `dialing` dials `accepting` over a fresh connection; both run at once.
asio::awaitable<HandshakeResult> handshake(const TestNode& dialing, const TestNode& accepting,
                                           std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    auto [client, server] = co_await socket_pair();
    HandshakeResult r;
    auto deadline = Steady::now() + limit;
    auto advert = accepting.advert();
    auto dial = [&]() -> asio::awaitable<void> {
        r.dialer = co_await dial_handshake(*client, *dialing.state, advert, deadline);
    };
    // A refusing acceptor closes its connection, as its task does when it ends.
    auto accept = [&]() -> asio::awaitable<void> {
        r.acceptor = co_await accept_handshake(*server, *accepting.state, deadline, [&r] { ++r.first_frames; });
        if (!r.acceptor) server->close();
    };
    co_await (dial() && accept());
    co_return r;
}

TEST(PeerLinkHandshake, BothSidesDeriveOppositeKeys) {
    asio::io_context io;
    auto [low, high] = ordered_nodes();
    high.knows(low);
    auto r = run(io, handshake(low, high));
    ASSERT_TRUE(r.dialer) << r.dialer.error().message();
    ASSERT_TRUE(r.acceptor) << r.acceptor.error().message();
    EXPECT_EQ(r.acceptor->peer_key_hex, low.key());
    EXPECT_EQ(r.dialer->send_key, r.acceptor->keys.receive_key);
    EXPECT_EQ(r.dialer->receive_key, r.acceptor->keys.send_key);
    EXPECT_EQ(r.first_frames, 1);
}

TEST(PeerLinkHandshake, AcceptorRefusals) {
    struct Case {
        const char* what;
        bool wrong_way;
        std::optional<std::uint64_t> expiration;  // of the dialer's advert at the acceptor
        bool known;
    };
    const Case cases[] = {
        {"the higher key dials", true, std::nullopt, true},
        {"dialer not in the table", false, std::nullopt, false},
        {"dialer's advert expired", false, now_unix() - 1, true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto [low, high] = ordered_nodes();
        if (c.known) {
            high.knows(low, c.expiration);
            low.knows(high, c.expiration);
        }
        auto r = c.wrong_way ? run(io, handshake(high, low)) : run(io, handshake(low, high));
        EXPECT_FALSE(r.acceptor) << c.what;
        EXPECT_FALSE(r.dialer) << c.what;
        EXPECT_EQ(r.first_frames, 1) << c.what << ": a signed event arrived, then was refused";
    }
}

// The acceptor reports the first frame (after which its permit can no longer be taken over) only
// once a whole, signed event has arrived: not for a silent dialer, one that sends part of a
// frame, or one whose frame is not a signed event.
TEST(PeerLinkHandshake, AcceptorReportsTheFirstFrameOnlyForASignedEvent) {
    auto [low, high] = ordered_nodes();
    high.knows(low);
    auto signed_event = [&] {
        Bytes32 challenge{}, nonce{};
        auto event = link::build_peer_handshake(*low.identity, high.key(), challenge, nonce, now_unix()).value();
        auto frame = encode_handshake_frame(event).value();
        return Bytes(frame.begin(), frame.end());
    }();
    Bytes forged = signed_event;
    forged[forged.size() - 3] ^= 0x01;  // a hex digit of the signature
    struct Case {
        const char* what;
        Bytes sent;
    };
    const Case cases[] = {
        {"silent", {}},
        {"half a frame", Bytes(signed_event.begin(), signed_event.begin() + 40)},
        {"not an event", {0x00, 0x02, '{', '}'}},
        {"a forged signature", forged},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        int first_frames = 0;
        auto r = run(io, [&]() -> asio::awaitable<Result<AcceptedHandshake, error_code>> {
            auto [client, server] = co_await socket_pair();
            std::array<std::uint8_t, link_hello_size> hello{};
            auto dialer = [&, client = client]() -> asio::awaitable<void> {
                co_await asio::async_read(*client, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
                co_await asio::async_write(*client, asio::buffer(c.sent), asio::as_tuple(asio::use_awaitable));
                asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(5));
                co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
            };
            auto accepted =
                co_await (accept_handshake(*server, *high.state, Steady::now() + std::chrono::milliseconds(300),
                                           [&] { ++first_frames; }) ||
                          dialer());
            co_return std::get<0>(std::move(accepted));
        }());
        EXPECT_FALSE(r) << c.what;
        EXPECT_EQ(first_frames, 0) << c.what;
    }
}

// A hand-written acceptor that sends `hello`, reads the dialer's event and answers with `reply`.
asio::awaitable<Result<LinkKeys, error_code>> dial_scripted(const TestNode& dialing, const TestNode& accepting,
                                                            Bytes hello, Bytes reply, std::chrono::milliseconds limit) {
    auto [client, server] = co_await socket_pair();
    auto script = [&, server = server]() -> asio::awaitable<void> {
        co_await asio::async_write(*server, asio::buffer(hello), asio::as_tuple(asio::use_awaitable));
        std::array<std::uint8_t, 2> header{};
        co_await asio::async_read(*server, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
        Bytes body((header[0] << 8) | header[1]);
        co_await asio::async_read(*server, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(*server, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        // Keep the connection open until the dialer has decided.
        asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(5));
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    auto result =
        co_await (dial_handshake(*client, *dialing.state, accepting.advert(), Steady::now() + limit) || script());
    co_return std::get<0>(std::move(result));
}

TEST(PeerLinkHandshake, DialerRefusals) {
    auto [low, high] = ordered_nodes();
    Bytes32 challenge{};
    challenge.fill(3);
    auto good_hello = [&] {
        auto h = encode_link_hello(challenge);
        return Bytes(h.begin(), h.end());
    };
    Bytes bad_version = good_hello();
    bad_version[4] = 0x02;
    Bytes bad_magic = good_hello();
    bad_magic[0] = 'X';
    struct Case {
        const char* what;
        Bytes hello;
        Bytes reply;
        std::chrono::milliseconds limit;
    };
    const Case cases[] = {
        {"version 2", bad_version, {}, std::chrono::milliseconds(3000)},
        {"other magic", bad_magic, {}, std::chrono::milliseconds(3000)},
        {"a 2049-byte frame is refused unread", good_hello(), {0x08, 0x01}, std::chrono::milliseconds(3000)},
        {"garbage event", good_hello(), {0x00, 0x02, '{', '}'}, std::chrono::milliseconds(3000)},
        {"no answer within the deadline", good_hello(), {}, std::chrono::milliseconds(300)},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto started = Steady::now();
        auto r = run(io, dial_scripted(low, high, c.hello, c.reply, c.limit));
        EXPECT_FALSE(r) << c.what;
        EXPECT_LT(Steady::now() - started, std::chrono::seconds(4)) << c.what;
    }
}

// A node started again binds its peer listener while a connection of the previous one sits in
// TIME_WAIT on the same port.
TEST(PeerListener, BindsAgainOverTimeWait) {
    asio::io_context io;
    auto address = SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
    auto first = open_listener(io.get_executor(), address).value();
    address.port = first.local_endpoint().port();
    tcp::socket client(io);
    client.connect(first.local_endpoint());
    tcp::socket accepted = first.accept();
    accepted.shutdown(tcp::socket::shutdown_both);
    accepted.close();  // the node's side closes first: its end goes to TIME_WAIT
    std::array<std::uint8_t, 1> byte{};
    error_code ec;
    client.read_some(asio::buffer(byte), ec);  // the FIN arrives
    client.close();
    first.close();
    auto again = open_listener(io.get_executor(), address);
    EXPECT_TRUE(again) << (again ? "" : again.error().message());
}

// Two nodes linked over loopback, each with a stand-in relay socket on its own alias. Bridge
// sockets stand on other aliases than the real peer's, since both nodes share one host here.
struct LinkedPair {
    asio::io_context io;
    TestNode a, b;
    Ipv4Octets a_bridge_alias = test::random_alias();  // where b's bridge sockets for a stand
    Ipv4Octets b_bridge_alias = test::random_alias();  // where a's bridge sockets for b stand
    std::shared_ptr<BridgeSockets> a_sockets = std::make_shared<BridgeSockets>();
    std::shared_ptr<BridgeSockets> b_sockets = std::make_shared<BridgeSockets>();
    std::shared_ptr<DatagramQueue> a_queue = std::make_shared<DatagramQueue>(io.get_executor());
    std::shared_ptr<DatagramQueue> b_queue = std::make_shared<DatagramQueue>(io.get_executor());
    std::vector<TaskHandle> tasks;
    std::shared_ptr<error_code> a_end, b_end;

    LinkedPair() {
        auto [low, high] = ordered_nodes();
        a = std::move(low);
        b = std::move(high);
        a.knows(b);
        b.knows(a);
        bind(a, b_bridge_alias, a_sockets, a_queue);
        bind(b, a_bridge_alias, b_sockets, b_queue);
    }
    void bind(TestNode& node, Ipv4Octets alias, std::shared_ptr<BridgeSockets>& sockets,
              std::shared_ptr<DatagramQueue>& queue) {
        for (std::uint16_t port = bridge_port_first; port <= bridge_port_last; ++port) {
            auto s = open_bridge_socket(io.get_executor(), alias, port).value();
            sockets->push_back(s);
            tasks.push_back(TaskHandle::spawn(io.get_executor(), receive_bridge_datagrams(s, port, node.state, queue)));
        }
    }
    // Handshakes and starts both connected links.
    void connect(std::size_t a_send_budget = link_budget_bytes) {
        auto pair = run(io, socket_pair());
        auto hs = run(io, [&]() -> asio::awaitable<HandshakeResult> {
            HandshakeResult r;
            auto deadline = Steady::now() + std::chrono::seconds(3);
            auto dial = [&]() -> asio::awaitable<void> {
                r.dialer = co_await dial_handshake(*pair.first, *a.state, b.advert(), deadline);
            };
            auto accept = [&]() -> asio::awaitable<void> {
                r.acceptor = co_await accept_handshake(*pair.second, *b.state, deadline);
            };
            co_await (dial() && accept());
            co_return r;
        }());
        ASSERT_TRUE(hs.dialer && hs.acceptor);
        a_end = start(PeerLink{pair.first, *hs.dialer}, a, b.key(), a_sockets, a_queue, a_send_budget);
        b_end = start(PeerLink{pair.second, hs.acceptor->keys}, b, a.key(), b_sockets, b_queue, link_budget_bytes);
    }
    std::shared_ptr<error_code> start(PeerLink link, TestNode& node, std::string peer,
                                      std::shared_ptr<BridgeSockets> sockets, std::shared_ptr<DatagramQueue> queue,
                                      std::size_t budget) {
        auto end = std::make_shared<error_code>(make_error_code(asio::error::would_block));
        auto body = [](PeerLink l, std::shared_ptr<const MeshState> m, std::string p, std::shared_ptr<BridgeSockets> s,
                       std::shared_ptr<DatagramQueue> q, std::shared_ptr<error_code> e,
                       std::size_t budget) -> asio::awaitable<void> {
            *e = co_await run_connected_link(std::move(l), m, p, s, q, budget);
        };
        tasks.push_back(
            TaskHandle::spawn(io.get_executor(), body(std::move(link), node.state, peer, sockets, queue, end, budget)));
        return end;
    }
    // Lets the io_context work for a while.
    void spin(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }
};

// A stand-in relay socket on (alias, port) whose port the node counts as a live allocation.
std::shared_ptr<udp::socket> relay_socket(asio::io_context& io, TestNode& node, std::uint16_t port) {
    auto s = std::make_shared<udp::socket>(io, udp::endpoint(asio::ip::address_v4(node.state->own_alias), port));
    auto ports = node.state->active_relay_ports->snapshot().value();
    ports.push_back(port);
    std::sort(ports.begin(), ports.end());
    node.state->active_relay_ports->publish(ports);
    return s;
}

// Sends a datagram and waits (bounded) for what arrives on `to`; nullopt when nothing came.
std::optional<std::pair<Bytes, udp::endpoint>> exchange(LinkedPair& p, udp::socket& from, udp::endpoint via,
                                                        udp::socket& to, const Bytes& data) {
    from.send_to(asio::buffer(data), via);
    std::optional<std::pair<Bytes, udp::endpoint>> got;
    Bytes buffer(8192);
    udp::endpoint sender;
    to.async_receive_from(asio::buffer(buffer), sender, [&](error_code ec, std::size_t n) {
        if (!ec) got = std::pair{Bytes(buffer.begin(), buffer.begin() + n), sender};
    });
    for (int i = 0; i < 40 && !got; ++i) p.spin(std::chrono::milliseconds(25));
    if (!got) {
        to.cancel();
        p.spin(std::chrono::milliseconds(5));
    }
    return got;
}

TEST(ConnectedLink, CarriesDatagramsBothWaysBetweenRelayPorts) {
    LinkedPair p;
    p.connect();
    // Both links count themselves once their tasks have run; a loaded machine may take a while.
    for (int i = 0; i < 200 && (p.a.state->connected_peers->load() != 1 || p.b.state->connected_peers->load() != 1);
         ++i)
        p.spin(std::chrono::milliseconds(25));
    EXPECT_EQ(p.a.state->connected_peers->load(), 1u);
    EXPECT_EQ(p.b.state->connected_peers->load(), 1u);

    auto relay_a = relay_socket(p.io, p.a, 49165);
    auto relay_b = relay_socket(p.io, p.b, 49170);
    // a's relay sends to b's port 49170, which on a's host is a's bridge socket for b.
    udp::endpoint to_b(asio::ip::address_v4(p.b_bridge_alias), 49170);
    udp::endpoint to_a(asio::ip::address_v4(p.a_bridge_alias), 49165);
    for (std::size_t size : {std::size_t{1}, std::size_t{1200}, max_bridge_datagram}) {
        Bytes data(size, static_cast<std::uint8_t>(size));
        auto got = exchange(p, *relay_a, to_b, *relay_b, data);
        ASSERT_TRUE(got) << size;
        EXPECT_EQ(got->first, data);
        // It arrives from b's bridge socket for a's source port.
        EXPECT_EQ(got->second, udp::endpoint(asio::ip::address_v4(p.a_bridge_alias), 49165));
        auto back = exchange(p, *relay_b, to_a, *relay_a, data);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(back->first, data);
    }
    // 4097 bytes are dropped at the bridge socket.
    EXPECT_FALSE(exchange(p, *relay_a, to_b, *relay_b, Bytes(4097, 1)));
    // A destination port without a live allocation drops the datagram; the link stays up.
    EXPECT_FALSE(
        exchange(p, *relay_a, udp::endpoint(asio::ip::address_v4(p.b_bridge_alias), 49171), *relay_b, Bytes(10, 1)));
    // A source port that is not a live allocation is dropped on a's side.
    auto stranger =
        std::make_shared<udp::socket>(p.io, udp::endpoint(asio::ip::address_v4(p.a.state->own_alias), 49166));
    EXPECT_FALSE(exchange(p, *stranger, to_b, *relay_b, Bytes(10, 1)));
    auto still = exchange(p, *relay_a, to_b, *relay_b, Bytes(10, 2));
    ASSERT_TRUE(still);
    EXPECT_EQ(p.a.state->connected_peers->load(), 1u);
    EXPECT_EQ(p.b.state->connected_peers->load(), 1u);

    // One side leaving ends the other's connection and both counters go back.
    p.tasks.clear();
    p.spin(std::chrono::milliseconds(200));
    EXPECT_EQ(p.a.state->connected_peers->load(), 0u);
    EXPECT_EQ(p.b.state->connected_peers->load(), 0u);
}

// A sender at its budget drops what is over it and keeps its link: nothing is refused at the
// other end, and once the second has run out datagrams cross again.
TEST(ConnectedLink, SenderAtItsBudgetDropsAndKeepsTheLink) {
    LinkedPair p;
    p.connect(20'000);  // room for four 4096-byte datagrams (and the keepalive) per second
    p.spin(std::chrono::milliseconds(50));
    auto relay_a = relay_socket(p.io, p.a, 49165);
    auto relay_b = relay_socket(p.io, p.b, 49170);
    udp::endpoint to_b(asio::ip::address_v4(p.b_bridge_alias), 49170);
    int received = 0;
    Bytes buffer(8192);
    udp::endpoint sender;
    std::function<void()> receive = [&] {
        relay_b->async_receive_from(asio::buffer(buffer), sender, [&](error_code ec, std::size_t) {
            if (ec) return;
            ++received;
            receive();
        });
    };
    receive();
    for (int i = 0; i < 10; ++i) {
        relay_a->send_to(asio::buffer(Bytes(4096, static_cast<std::uint8_t>(i))), to_b);
        p.spin(std::chrono::milliseconds(5));
    }
    p.spin(std::chrono::milliseconds(200));
    EXPECT_GE(received, 3);
    EXPECT_LE(received, 4);
    EXPECT_EQ(*p.a_end, asio::error::would_block);  // both connections still up
    EXPECT_EQ(*p.b_end, asio::error::would_block);
    p.spin(std::chrono::milliseconds(900));
    const int before = received;
    relay_a->send_to(asio::buffer(Bytes(100, 1)), to_b);
    p.spin(std::chrono::milliseconds(200));
    EXPECT_EQ(received, before + 1);
    EXPECT_EQ(p.b.state->connected_peers->load(), 1u);
    relay_b->cancel();
    p.spin(std::chrono::milliseconds(5));
}

// A peer that floods past the budget within one second ends the receiving side's connection (a
// budget of 100,000 bytes here, so that a slow build reaches it within the second too).
TEST(ConnectedLink, FloodPastTheBudgetEndsTheReceiver) {
    asio::io_context io;
    auto [low, high] = ordered_nodes();
    high.knows(low);
    auto pair = run(io, socket_pair());
    auto keys = link_keys_from_shared_x(Bytes32{}, Bytes32{}, Bytes32{}, LinkRole::Acceptor);
    auto sender = link_keys_from_shared_x(Bytes32{}, Bytes32{}, Bytes32{}, LinkRole::Dialer);
    auto sockets = std::make_shared<BridgeSockets>();
    auto alias = test::random_alias();
    for (std::uint16_t port = bridge_port_first; port <= bridge_port_last; ++port)
        sockets->push_back(open_bridge_socket(io.get_executor(), alias, port).value());
    auto queue = std::make_shared<DatagramQueue>(io.get_executor());
    auto end = std::make_shared<std::optional<error_code>>();
    auto body = [](PeerLink l, std::shared_ptr<const MeshState> m, std::string p, std::shared_ptr<BridgeSockets> s,
                   std::shared_ptr<DatagramQueue> q,
                   std::shared_ptr<std::optional<error_code>> e) -> asio::awaitable<void> {
        *e = co_await run_connected_link(std::move(l), m, p, s, q, link_budget_bytes, 100'000);
    };
    TaskHandle link = TaskHandle::spawn(io.get_executor(),
                                        body(PeerLink{pair.second, keys}, high.state, low.key(), sockets, queue, end));
    // The flood: 4096-byte datagrams for a port without an allocation, as fast as they go.
    Bytes32 nonce{};
    std::size_t sent_bytes = 0;
    auto started = Steady::now();
    auto flood = [&]() -> asio::awaitable<void> {
        while (!*end && sent_bytes < 300'000) {
            auto frame = seal_link_frame(sender, 49160, 49160, Bytes(4096, 7), nonce).value();
            sent_bytes += frame.size() - 2;
            auto [ec, n] =
                co_await asio::async_write(*pair.first, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
    };
    asio::co_spawn(io, flood(), asio::detached);
    for (int i = 0; i < 200 && !*end; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(*end);
    EXPECT_EQ(**end, peer_link_refused());
    // It ended above the budget, within the first second.
    EXPECT_GT(sent_bytes, 100'000u);
    EXPECT_LT(Steady::now() - started, std::chrono::seconds(1));
    EXPECT_EQ(high.state->connected_peers->load(), 0u);
}

}  // namespace
}  // namespace vemo::mesh

namespace vemo::mesh {
namespace {

// One connected link on a hand-moved clock, its peer played by the test over a raw socket with
// the opposite keys.
struct LinkOnManualClock {
    asio::io_context io;
    vemo::test::ManualClock clock;
    std::pair<TestNode, TestNode> nodes = ordered_nodes();
    TestNode& node = nodes.second;  // runs the link (the acceptor's keys)
    TestNode& peer = nodes.first;
    LinkKeys peer_keys = link_keys_from_shared_x(Bytes32{}, Bytes32{}, Bytes32{}, LinkRole::Dialer);
    std::shared_ptr<tcp::socket> peer_socket;
    std::shared_ptr<DatagramQueue> queue = std::make_shared<DatagramQueue>(io.get_executor());
    std::shared_ptr<std::optional<error_code>> end = std::make_shared<std::optional<error_code>>();
    TaskHandle task;
    Bytes unread;

    LinkOnManualClock() {
        node.state->clock = &clock;
        node.knows(peer);
        auto pair = run(io, socket_pair());
        peer_socket = pair.first;
        auto sockets = std::make_shared<BridgeSockets>();
        auto alias = test::random_alias();
        for (std::uint16_t port = bridge_port_first; port <= bridge_port_last; ++port)
            sockets->push_back(open_bridge_socket(io.get_executor(), alias, port).value());
        auto keys = link_keys_from_shared_x(Bytes32{}, Bytes32{}, Bytes32{}, LinkRole::Acceptor);
        auto body = [](PeerLink l, std::shared_ptr<const MeshState> m, std::string p, std::shared_ptr<BridgeSockets> s,
                       std::shared_ptr<DatagramQueue> q,
                       std::shared_ptr<std::optional<error_code>> e) -> asio::awaitable<void> {
            *e = co_await run_connected_link(std::move(l), m, p, s, q);
        };
        task = TaskHandle::spawn(io.get_executor(),
                                 body(PeerLink{pair.second, keys}, node.state, peer.key(), sockets, queue, end));
        settle();
    }
    // Lets the link act on what is due now; no timer of the link fires on its own meanwhile.
    void settle() {
        for (int i = 0; i < 5; ++i) {
            io.restart();
            io.poll();
        }
    }
    // Moves the clock and wakes the link, as its own timer would at that moment.
    void advance(std::chrono::milliseconds d) {
        clock.advance(d);
        queue->bell.ring();
        settle();
    }
    // The keepalives the link has sent since the last call.
    int keepalives() {
        Bytes buffer(65536);
        error_code ec;
        peer_socket->non_blocking(true);
        for (;;) {
            std::size_t n = peer_socket->read_some(asio::buffer(buffer), ec);
            if (ec || n == 0) break;
            unread.insert(unread.end(), buffer.begin(), buffer.begin() + n);
        }
        int count = 0;
        while (unread.size() >= 2) {
            auto length = link_frame_length(ByteView(unread).first(2)).value();
            if (unread.size() < 2 + length) break;
            auto frame = open_link_frame(peer_keys, ByteView(unread).subspan(2, length));
            EXPECT_TRUE(frame && frame->keepalive);
            if (frame && frame->keepalive) ++count;
            unread.erase(unread.begin(), unread.begin() + static_cast<std::ptrdiff_t>(2 + length));
        }
        return count;
    }
    // The peer sends one keepalive.
    void peer_speaks() {
        Bytes32 nonce{};
        auto frame = seal_link_frame(peer_keys, 0, 0, {}, nonce).value();
        asio::write(*peer_socket, asio::buffer(frame));
        settle();
    }
};

TEST(ConnectedLink, KeepaliveAtOnceAndEvery15Seconds) {
    LinkOnManualClock l;
    EXPECT_EQ(l.keepalives(), 1);
    l.peer_speaks();  // the peer keeps the link alive throughout
    l.advance(std::chrono::milliseconds(14'999));
    EXPECT_EQ(l.keepalives(), 0);
    l.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(l.keepalives(), 1);
    l.peer_speaks();
    l.advance(std::chrono::milliseconds(15'000));
    EXPECT_EQ(l.keepalives(), 1);
    EXPECT_FALSE(*l.end);
    EXPECT_EQ(l.node.state->connected_peers->load(), 1u);
}

TEST(ConnectedLink, EndsAfter45SecondsWithoutAFrameFromThePeer) {
    LinkOnManualClock l;
    // The clock moves in keepalive periods, as the link's own timer would wake it. The peer
    // speaks at 30 s; 45 s after that, at 75 s, the link ends, not before.
    l.advance(std::chrono::milliseconds(15'000));
    l.advance(std::chrono::milliseconds(15'000));
    l.peer_speaks();
    l.advance(std::chrono::milliseconds(15'000));
    l.advance(std::chrono::milliseconds(15'000));
    l.advance(std::chrono::milliseconds(14'999));
    EXPECT_FALSE(*l.end);
    EXPECT_EQ(l.node.state->connected_peers->load(), 1u);
    l.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(*l.end);
    EXPECT_EQ(**l.end, peer_link_refused());
    EXPECT_EQ(l.node.state->connected_peers->load(), 0u);
    // Keepalives went out meanwhile: at once, 15 s, 30 s, 45 s and 60 s.
    EXPECT_EQ(l.keepalives(), 5);
}

}  // namespace
}  // namespace vemo::mesh
