// The data path over loopback: Send/Data and ChannelData both ways, permissions, channels,
// budgets, the hairpin, TCP framing and stream limits, and the loop's per-step caps.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/socket.hpp"
#include "relay/stream_framer.hpp"
#include "server_fixture.hpp"

namespace vemo::relay::test {
namespace {

using Transport = TurnTestClient::Transport;
using namespace std::chrono_literals;

Bytes payload(std::size_t n, std::uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// The kernel's largest TCP send buffer (the last of tcp_wmem's three sizes).
std::size_t largest_tcp_send_buffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, largest = 0;
    if (in >> least >> initial >> largest) return largest;
    return std::size_t{16} << 20;  // more than any default
}

class Relaying : public ServerFixture {
protected:
    // A client with an allocation and a permission for the peer; returns the relayed address.
    SocketAddress ready(TurnTestClient& c, const UdpPeer& peer) {
        auto a = c.allocate();
        EXPECT_TRUE(a && a->error_code() == 0);
        EXPECT_EQ(c.create_permission({peer.address()})->error_code(), 0);
        return *a->address(0x0016);
    }
};

TEST_F(Relaying, SendAndDataIndicationsOverUdpAndTcp) {
    start();
    for (auto t : {Transport::Udp, Transport::Tcp}) {
        auto c = client(t);
        UdpPeer peer(*server);
        SocketAddress relayed = ready(*c, peer);
        auto before = server->counters();

        Bytes out = payload(100);
        c->send_indication(peer.address(), out);
        auto got = peer.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, relayed) << "the peer sees the relayed address";
        EXPECT_EQ(got->second, out);

        Bytes back = payload(33, 9);
        peer.send_to(relayed, back);
        auto data = c->receive_message();
        ASSERT_TRUE(data);
        EXPECT_EQ(data->type, 0x0017);
        EXPECT_EQ(data->types(), (std::vector<std::uint16_t>{0x0012, 0x0013}));
        EXPECT_EQ(*data->address(0x0012), peer.address());
        EXPECT_EQ(data->find(0x0013)->value, back);
        EXPECT_EQ(data->raw.size(), 20u + 12 + 4 + 36);  // padded to 4, no FINGERPRINT

        auto after = server->counters();
        EXPECT_EQ(after.relayed_packets - before.relayed_packets, 2u);
        EXPECT_EQ(after.relayed_bytes - before.relayed_bytes, 133u);
        EXPECT_EQ(after.dropped, before.dropped);
    }
}

TEST_F(Relaying, ChannelDataBothWaysPaddedOnlyOnStreams) {
    start();
    for (auto t : {Transport::Udp, Transport::Tcp}) {
        auto c = client(t);
        UdpPeer peer(*server);
        SocketAddress relayed = ready(*c, peer);
        ASSERT_EQ(c->channel_bind(0x4001, peer.address())->error_code(), 0);

        c->send_channel_data(0x4001, payload(5), t == Transport::Tcp);
        auto got = peer.receive();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->second, payload(5));

        peer.send_to(relayed, payload(5, 3));
        auto frame = c->receive();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->size(), t == Transport::Tcp ? 12u : 9u);
        EXPECT_EQ((*frame)[0], 0x40);
        EXPECT_EQ((*frame)[1], 0x01);
        EXPECT_EQ((*frame)[3], 5);
        EXPECT_TRUE(std::equal(frame->begin() + 4, frame->begin() + 9, payload(5, 3).begin()));
    }
}

TEST_F(Relaying, RefusedDatagramsAreCountedOrIgnored) {
    start();
    auto c = client();
    UdpPeer peer(*server), stranger(*server, "127.0.0.2");
    SocketAddress relayed = ready(*c, peer);

    // A peer without permission: dropped, nothing reaches the client.
    auto d0 = server->counters().dropped;
    stranger.send_to(relayed, payload(10));
    EXPECT_FALSE(c->receive(5));
    EXPECT_EQ(server->counters().dropped, d0 + 1);
    // A Send indication to a peer without permission: dropped.
    c->send_indication(stranger.address(), payload(10));
    pump();
    EXPECT_EQ(server->counters().dropped, d0 + 2);
    EXPECT_FALSE(stranger.receive(2));
    // A Send indication to a refused address: dropped even before the allocation is looked at.
    c->send_indication(*SocketAddress::parse("10.0.0.1:5"), payload(10));
    pump();
    EXPECT_EQ(server->counters().dropped, d0 + 3);
    // ChannelData on a channel that was never bound: ignored and not counted.
    c->send_channel_data(0x4444, payload(10), false);
    pump();
    EXPECT_EQ(server->counters().dropped, d0 + 3);

    // A bound channel expires after 600 s (its permission after 300 s): ChannelData is then
    // ignored without counting, and the peer's datagrams are dropped.
    ASSERT_EQ(c->refresh(3600)->error_code(), 0);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    clock.advance(301s);
    peer.send_to(relayed, payload(10));
    EXPECT_FALSE(c->receive(5));
    EXPECT_EQ(server->counters().dropped, d0 + 4);
    clock.advance(300s);
    c->send_channel_data(0x4000, payload(10), false);
    pump();
    EXPECT_FALSE(peer.receive(2));
    EXPECT_EQ(server->counters().dropped, d0 + 4);
}

TEST_F(Relaying, LargestDataIndicationAndLargerAsChannelData) {
    start();
    auto c = client();
    UdpPeer peer(*server);
    SocketAddress relayed = ready(*c, peer);
    peer.send_to(relayed, payload(65440));
    auto data = c->receive_message();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->find(0x0013)->value.size(), 65440u);
    auto d0 = server->counters().dropped;
    peer.send_to(relayed, payload(65441));
    EXPECT_FALSE(c->receive(5));
    EXPECT_EQ(server->counters().dropped, d0 + 1);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    peer.send_to(relayed, payload(65441));
    auto frame = c->receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 4u + 65441);
}

TEST_F(Relaying, ByteBudgets) {
    start([](TurnServerConfig& c) { c.allocation_bytes_per_second = 1000; });
    auto c = client();
    UdpPeer peer(*server);
    SocketAddress relayed = ready(*c, peer);
    auto d0 = server->counters().dropped;
    c->send_indication(peer.address(), payload(1500));
    pump();
    EXPECT_EQ(server->counters().dropped, d0 + 1) << "more than a second's worth";
    c->send_indication(peer.address(), payload(600));
    EXPECT_TRUE(peer.receive());
    // Both directions share the budget: 400 bytes are left.
    peer.send_to(relayed, payload(600));
    EXPECT_FALSE(c->receive(5));
    EXPECT_EQ(server->counters().dropped, d0 + 2);
    clock.advance(200ms);  // 200 more
    peer.send_to(relayed, payload(600));
    EXPECT_TRUE(c->receive());
}

TEST_F(Relaying, GlobalBudgetKeepsTheAllocationBudget) {
    start([](TurnServerConfig& c) {
        c.allocation_bytes_per_second = 1000;
        c.global_bytes_per_second = 500;
    });
    auto c = client();
    UdpPeer peer(*server);
    ready(*c, peer);
    c->send_indication(peer.address(), payload(600));
    pump();
    EXPECT_FALSE(peer.receive(2));
    // The allocation still has its full 1000: two sends of 500 over two seconds both pass.
    c->send_indication(peer.address(), payload(500));
    EXPECT_TRUE(peer.receive());
    clock.advance(1s);
    c->send_indication(peer.address(), payload(500));
    EXPECT_TRUE(peer.receive());
}

TEST_F(Relaying, HairpinThroughTheAdvertisedAddress) {
    start([](TurnServerConfig& c) { c.advertised_ip = IpAddress::v4({127, 0, 0, 2}); });
    auto a = client(), b = client(Transport::Tcp);
    auto ra = a->allocate(), rb = b->allocate();
    ASSERT_EQ(ra->error_code(), 0);
    ASSERT_EQ(rb->error_code(), 0);
    SocketAddress relayed_a = *ra->address(0x0016), relayed_b = *rb->address(0x0016);
    EXPECT_EQ(relayed_a.ip.to_string(), "127.0.0.2");
    ASSERT_EQ(a->create_permission({relayed_b})->error_code(), 0);
    ASSERT_EQ(b->create_permission({relayed_a})->error_code(), 0);
    a->send_indication(relayed_b, payload(20));
    auto at_b = b->receive_message();
    ASSERT_TRUE(at_b);
    EXPECT_EQ(*at_b->address(0x0012), relayed_a) << "b sees a's advertised relayed address";
    ASSERT_EQ(a->channel_bind(0x4000, relayed_b)->error_code(), 0);
    b->send_indication(relayed_a, payload(21));
    auto at_a = a->receive();
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->size(), 4u + 21) << "a gets it on its channel to b's advertised address";
}

TEST_F(Relaying, TcpFraming) {
    start();
    auto c = client(Transport::Tcp);
    Bytes binding = encode_message(0x0001, c->new_id(), {}, std::nullopt, false);
    // One message split over several segments.
    c->send_bytes(ByteView(binding).first(3));
    pump();
    c->send_bytes(ByteView(binding).subspan(3, 10));
    pump();
    EXPECT_FALSE(c->receive(2));
    c->send_bytes(ByteView(binding).subspan(13));
    EXPECT_TRUE(c->receive());
    // Two messages in one segment, both handled in one step.
    Bytes two = binding;
    two.insert(two.end(), binding.begin(), binding.end());
    c->send_bytes(two);
    server->poll_once(20ms);
    EXPECT_TRUE(c->receive(0));
    EXPECT_TRUE(c->receive(0));

    auto bad = client(Transport::Tcp);
    bad->send_bytes(Bytes{0x80, 0, 0, 0});
    EXPECT_TRUE(bad->closed_by_server());
    auto long_header = client(Transport::Tcp);
    long_header->send_bytes(Bytes{0x00, 0x01, 0xFF, 0xF0});
    EXPECT_TRUE(long_header->closed_by_server());
    auto long_channel = client(Transport::Tcp);
    long_channel->send_bytes(Bytes{0x40, 0x00, 0xFF, 0xFD});
    EXPECT_TRUE(long_channel->closed_by_server());
    EXPECT_EQ(server->connection_count(), 1u);
}

TEST_F(Relaying, TcpBurstIsServedOverSeveralStepsWithoutLoss) {
    start();
    auto c = client(Transport::Tcp);
    UdpPeer peer(*server);
    ready(*c, peer);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    // 50 frames of 4000 bytes: 200 KB at once, more than one step may read.
    Bytes burst;
    for (int i = 0; i < 50; ++i) {
        Bytes frame{0x40, 0x00, 4000 >> 8, 4000 & 0xFF};
        Bytes p = payload(4000, static_cast<std::uint8_t>(i));
        frame.insert(frame.end(), p.begin(), p.end());
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    c->send_bytes(burst);
    for (int i = 0; i < 50; ++i) {
        auto got = peer.receive(50);
        ASSERT_TRUE(got) << "frame " << i;
        EXPECT_EQ(got->second, payload(4000, static_cast<std::uint8_t>(i))) << "frame " << i;
    }
}

TEST_F(Relaying, TcpConnectionsCloseWhenIdle) {
    start();
    auto silent = client(Transport::Tcp);
    auto allocated = client(Transport::Tcp);
    ASSERT_EQ(allocated->allocate({{0x000D, u32_value(3600)}})->error_code(), 0);
    EXPECT_EQ(server->connection_count(), 2u);
    pass(14s);
    EXPECT_EQ(server->connection_count(), 2u);
    pass(2s);
    EXPECT_TRUE(silent->closed_by_server());
    EXPECT_EQ(server->connection_count(), 1u) << "a connection without allocation goes after 15 s";
    pass(580s);
    EXPECT_EQ(server->connection_count(), 1u);
    pass(10s);
    EXPECT_EQ(server->connection_count(), 0u) << "600 s of silence closes one with an allocation";
    EXPECT_EQ(server->allocation_count(), 0u);
}

TEST_F(Relaying, TcpOutputLimits) {
    start();
    auto c = client(Transport::Tcp);
    int small = 4096;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    UdpPeer peer(*server);
    SocketAddress relayed = ready(*c, peer);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);
    // The client reads nothing: relayed data fill the kernel's buffers, then the queue, and
    // beyond 130048 queued bytes they are dropped while the connection stays. Large datagrams
    // fill it fast, small ones then fill it to within a few bytes of that mark.
    for (std::size_t size : {60000u, 1000u}) {
        auto d0 = server->counters().dropped;
        for (int i = 0; i < 500 && server->counters().dropped == d0; ++i) {
            for (int j = 0; j < 16; ++j) peer.send_to(relayed, payload(size));
            pump(1);
        }
        EXPECT_GT(server->counters().dropped, d0);
        EXPECT_EQ(server->connection_count(), 1u);
    }
    // Responses are not dropped: one that does not fit in 131072 bytes closes the connection.
    // Until then the kernel still takes what it has room for, and it may grow the connection's
    // send buffer up to tcp_wmem's largest size meanwhile (it does after a retransmission), so
    // the answers asked for are bounded by that much plus the queue, at 40 bytes or more each.
    Bytes requests;
    for (int i = 0; i < 64; ++i) {
        Bytes one = encode_message(0x0001, c->new_id(), {}, std::nullopt, false);
        requests.insert(requests.end(), one.begin(), one.end());
    }
    std::size_t rounds = (largest_tcp_send_buffer() + max_stream_buffer) / 40 / 64 + 1;
    for (std::size_t i = 0; i < rounds && server->connection_count() == 1; ++i) {
        ASSERT_EQ(::send(c->fd(), requests.data(), requests.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(requests.size()));
        pump(1);
        if (i % 16 == 15) clock.advance(1s);  // 1024 requests a second: within the request limiter
    }
    EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(Relaying, ConnectionLimit) {
    start([](TurnServerConfig& c) { c.max_tcp_connections = 1; });
    auto first = client(Transport::Tcp);
    auto second = client(Transport::Tcp);
    EXPECT_TRUE(second->closed_by_server());
    EXPECT_EQ(server->connection_count(), 1u);
    Bytes binding = encode_message(0x0001, first->new_id(), {}, std::nullopt, false);
    first->send_bytes(binding);
    EXPECT_TRUE(first->receive());
}

// ---- the loop's caps and the socket faults it survives ---------------------------------------

// Records every wait the server asks for.
class RecordingPoller final : public Poller {
public:
    RecordingPoller(std::unique_ptr<Poller> inner, std::vector<std::chrono::nanoseconds>& waits)
        : inner_(std::move(inner)), waits_(waits) {}
    std::error_code add(int fd, std::uint64_t token) override { return inner_->add(fd, token); }
    std::error_code set_write_interest(int fd, std::uint64_t token, bool on) override {
        return inner_->set_write_interest(fd, token, on);
    }
    void remove(int fd) override { inner_->remove(fd); }
    Result<std::size_t, std::error_code> wait(std::span<ReadyEvent> events, std::chrono::nanoseconds timeout) override {
        waits_.push_back(timeout);
        return inner_->wait(events, timeout);
    }

private:
    std::unique_ptr<Poller> inner_;
    std::vector<std::chrono::nanoseconds>& waits_;
};

TEST_F(Relaying, OneBusySocketIsDrainedInBoundedSteps) {
    std::vector<std::chrono::nanoseconds> waits;
    TurnServerEnv env;
    env.make_poller = [&]() -> Result<std::unique_ptr<Poller>, std::error_code> {
        auto inner = make_epoll_poller();
        if (!inner) return inner.error();
        return std::unique_ptr<Poller>(new RecordingPoller(std::move(*inner), waits));
    };
    start({}, env);
    auto c = client();
    Bytes binding = encode_message(0x0001, c->new_id(), {}, std::nullopt, false);
    for (int i = 0; i < 150; ++i) c->send_bytes(binding);
    server->poll_once(200ms);
    int answered = 0;
    while (c->receive(0)) ++answered;
    EXPECT_EQ(answered, 64) << "one step handles at most 64 datagrams of one socket";
    waits.clear();
    server->poll_once(500ms);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], 0ns) << "a socket left readable is served again without waiting";
    server->poll_once(500ms);
    while (c->receive(0)) ++answered;
    EXPECT_EQ(answered, 150);
}

TEST_F(Relaying, DatagramsReadTogetherAreRelayedInOrderEvenWhenTheAllocationEndsAmongThem) {
    start();
    auto c = client();
    UdpPeer peer(*server);
    SocketAddress relayed = ready(*c, peer);
    ASSERT_EQ(c->channel_bind(0x4000, peer.address())->error_code(), 0);

    // More than one receive call's worth from the peer, all waiting before the step.
    auto before = server->counters();
    for (int i = 0; i < 40; ++i) peer.send_to(relayed, payload(50, static_cast<std::uint8_t>(i)));
    for (int i = 0; i < 40; ++i) {
        auto got = c->receive();
        ASSERT_TRUE(got) << i;
        Bytes expected{0x40, 0x00, 0, 50};
        Bytes p = payload(50, static_cast<std::uint8_t>(i));
        expected.insert(expected.end(), p.begin(), p.end());
        EXPECT_EQ(*got, expected) << i;
    }
    EXPECT_EQ(server->counters().relayed_packets - before.relayed_packets, 40u);

    // Data, then a Refresh that ends the allocation, read in one go: the data still leaves
    // from the relay socket before it closes.
    for (int i = 0; i < 3; ++i) c->send_channel_data(0x4000, payload(20, static_cast<std::uint8_t>(100 + i)), false);
    auto refreshed = c->refresh(0);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->lifetime(), 0u);
    for (int i = 0; i < 3; ++i) {
        auto got = peer.receive();
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(got->first, relayed);
        EXPECT_EQ(got->second, payload(20, static_cast<std::uint8_t>(100 + i)));
    }
    EXPECT_EQ(server->allocation_count(), 0u);
    EXPECT_EQ(server->counters().relayed_packets - before.relayed_packets, 43u);
    EXPECT_EQ(server->counters().dropped, before.dropped);
}

TEST_F(Relaying, ForeignDatagramOnANewClientSocketGoesToItsSender) {
    std::vector<std::unique_ptr<TurnTestClient>> others;
    TurnServerEnv env;
    Bytes binding = encode_message(0x0001, TxId{7, 7, 7}, {}, std::nullopt, false);
    env.after_client_socket_bind = [&] {
        // Other clients speak while the new socket shares the listener's port unconnected.
        for (auto& o : others) o->send_bytes(binding);
    };
    start({}, env);
    for (int i = 0; i < 24; ++i) others.push_back(client());
    auto a = client();
    auto r = a->allocate();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->error_code(), 0);
    for (std::size_t i = 0; i < others.size(); ++i) {
        auto& o = others[i];
        auto answer = o->receive_message();
        ASSERT_TRUE(answer) << "client " << i << " of " << others.size() << ", dropped " << server->counters().dropped;
        EXPECT_EQ(answer->type, 0x0101);
        EXPECT_EQ(*answer->address(0x0020), o->local()) << "answered to its own sender";
    }
    EXPECT_FALSE(a->receive(3)) << "nothing of theirs reached the allocating client";
    EXPECT_EQ(server->allocation_count(), 1u);
}

TEST_F(Relaying, IcmpErrorOnAClientSocketDoesNotStopItsQueue) {
    start();
    std::uint16_t port;
    SocketAddress relayed;
    UdpPeer peer(*server);
    {
        auto a = client();
        relayed = ready(*a, peer);
        port = a->local().port;
    }  // the client's socket is closed
    // A datagram relayed to the closed client draws an ICMP port-unreachable, which stays
    // pending on the client socket until that socket is next read.
    peer.send_to(relayed, payload(10));
    server->poll_once(50ms);
    // Before the server reads the client socket again, the client is back on the same port
    // and asks something: the error comes first, then the request.
    auto again = std::make_unique<TurnTestClient>(*server, Transport::Udp, "127.0.0.1", port);
    Bytes binding = encode_message(0x0001, again->new_id(), {}, std::nullopt, false);
    again->send_bytes(binding);
    auto r = again->receive_message();
    ASSERT_TRUE(r) << "the queue behind the error was read";
    EXPECT_EQ(r->type, 0x0101);
}

TEST_F(Relaying, ListenerRecoversFromDescriptorExhaustion) {
    start();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    // Use up every descriptor but one, which the test client's socket takes: the server's
    // accept then fails with EMFILE.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest + 8);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    std::unique_ptr<TurnTestClient> c;
    try {
        c = client(Transport::Tcp);
    } catch (...) {}
    pump(3);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) ::close(fd);
    ASSERT_TRUE(c) << "the client could not connect";
    EXPECT_EQ(server->connection_count(), 0u) << "accept failed for want of descriptors";
    pump(3);
    EXPECT_EQ(server->connection_count(), 0u) << "no new event came";
    pass(1s);
    EXPECT_EQ(server->connection_count(), 1u) << "the listener is tried again";
    Bytes binding = encode_message(0x0001, c->new_id(), {}, std::nullopt, false);
    c->send_bytes(binding);
    EXPECT_TRUE(c->receive());
}

TEST_F(Relaying, BridgedAliasesPrunePermissionsAndChannels) {
    std::uint16_t base = 0;
    for (int attempt = 0; attempt < 50 && !base; ++attempt) {
        std::uint16_t b = static_cast<std::uint16_t>(30000 + (::getpid() * 53 + attempt * 311) % 20000);
        auto fd = open_bound_udp(SocketAddress{IpAddress::v4({127, 64, 0, 1}), b}, false);
        if (fd) base = b;
    }
    ASSERT_NE(base, 0);
    start([&](TurnServerConfig& c) {
        c.allow_loopback_peers = false;
        c.peer_bridging = true;
        c.listen = *SocketAddress::parse("127.64.0.1:0");
        c.relay_ip = IpAddress::v4({127, 64, 0, 1});
        c.relay_port_range = RelayPortRange{base, static_cast<std::uint16_t>(base + 5)};
        c.peer_aliases = {{127, 64, 0, 2}, {127, 64, 0, 3}};
    });
    auto c = client(Transport::Udp, "127.64.0.1");
    ASSERT_EQ(c->allocate()->error_code(), 0);
    SocketAddress alias2{IpAddress::v4({127, 64, 0, 2}), base}, alias3{IpAddress::v4({127, 64, 0, 3}), base};
    UdpPeer peer3(*server, "127.64.0.3");
    EXPECT_EQ(c->create_permission({alias2, alias3})->error_code(), 0);
    EXPECT_EQ(
        c->create_permission({SocketAddress{IpAddress::v4({127, 64, 0, 2}), static_cast<std::uint16_t>(base + 6)}})
            ->error_code(),
        403);
    EXPECT_EQ(c->create_permission({*SocketAddress::parse("8.8.8.8:9")})->error_code(), 403);
    EXPECT_EQ(c->channel_bind(0x4000, alias2)->error_code(), 0);

    EXPECT_FALSE(server->set_peer_aliases({{127, 64, 0, 1}})) << "the relay's own address";
    EXPECT_FALSE(server->set_peer_aliases({{127, 0, 0, 2}}));
    ASSERT_TRUE(server->set_peer_aliases({{127, 64, 0, 3}}));
    // 127.64.0.2 is gone with its permission and channel; 127.64.0.3 keeps its permission.
    c->send_channel_data(0x4000, payload(5), false);
    pump();
    EXPECT_EQ(c->create_permission({alias2})->error_code(), 403);
    auto d0 = server->counters().dropped;
    c->send_indication(SocketAddress{IpAddress::v4({127, 64, 0, 3}), peer3.address().port}, payload(5));
    pump();
    EXPECT_EQ(server->counters().dropped, d0 + 1) << "the alias's port is outside the relay range";
}

}  // namespace
}  // namespace vemo::relay::test
