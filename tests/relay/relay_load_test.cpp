// The relay on its own thread under timing that only real concurrency brings: a request hard on
// the heels of Refresh 0, and one client flooding the relay while others go about their calls.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "relay/relay_threads.hpp"
#include "support/turn_test_client.hpp"

namespace vemo::relay::test {
namespace {

using namespace std::chrono_literals;
using Transport = TurnTestClient::Transport;

const std::string secret = "0123456789abcdef0123456789abcdef-load";

TurnServerConfig loopback_config() {
    auto config = default_turn_server_config(secret);
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    config.allow_loopback_peers = true;
    return config;
}

RemoteServer remote(const RelayThread& thread) { return {thread.listeners().udp, thread.listeners().tcp, {}, {}, {}}; }

std::unique_ptr<TurnTestClient> make_client(const RemoteServer& server, const std::string& name = "tester") {
    auto c = std::make_unique<TurnTestClient>(server, Transport::Udp);
    c->set_credentials(rest_credential_from_now(secret, 1h, name));
    return c;
}

Bytes channel_data(std::uint16_t channel, std::size_t size, std::uint8_t fill) {
    Bytes out{static_cast<std::uint8_t>(channel >> 8), static_cast<std::uint8_t>(channel),
              static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    out.resize(4 + size, fill);
    return out;
}

// The client's own socket closes with its allocation; a request it sent just before must still
// be answered (437, from the listener) rather than dropped with the socket.
TEST(RelayTiming, ARequestRightAfterRefreshZeroIsAnsweredEveryTime) {
    auto thread = spawn_relay_thread(loopback_config());
    ASSERT_TRUE(thread) << thread.error().text();
    auto c = make_client(remote(*thread));
    UdpPeer peer("127.0.0.1");
    for (int round = 0; round < 200; ++round) {
        auto a = c->allocate();
        ASSERT_TRUE(a && a->error_code() == 0) << "round " << round;
        auto r = c->refresh(0);
        ASSERT_TRUE(r && r->error_code() == 0) << "round " << round;
        auto p = c->create_permission({peer.address()});
        ASSERT_TRUE(p) << "no answer in round " << round;
        ASSERT_EQ(p->error_code(), 437) << "round " << round;
    }
    thread->stop();
}

// Echoes every datagram back to its sender until told to stop (bounded waits).
class EchoPeer {
public:
    EchoPeer() : peer_("127.0.0.1") {
        worker_ = std::thread([this] {
            while (!stop_.load()) {
                auto got = peer_.receive(0);
                if (got)
                    peer_.send_to(got->first, got->second);
                else
                    std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~EchoPeer() {
        stop_.store(true);
        worker_.join();
    }
    SocketAddress address() const { return peer_.address(); }

private:
    UdpPeer peer_;
    std::atomic<bool> stop_{false};
    std::thread worker_;
};

TEST(RelayUnderLoad, AFloodFromOneClientLeavesTheOthersServedAndTheStopFlagHonoured) {
    auto thread = spawn_relay_thread(loopback_config());
    ASSERT_TRUE(thread) << thread.error().text();
    RemoteServer server = remote(*thread);
    EchoPeer echo;
    UdpPeer sink("127.0.0.1");  // never read: its queue fills and the rest is lost

    // The flooder holds an allocation with a channel to the sink, then sends as fast as it can:
    // relayed data by channel and by Send indication, garbage, and broken STUN headers.
    auto flooder = make_client(server, "flooder");
    auto fa = flooder->allocate();
    ASSERT_TRUE(fa && fa->error_code() == 0);
    ASSERT_EQ(flooder->channel_bind(0x4001, sink.address())->error_code(), 0);
    std::atomic<bool> flooding{true};
    std::atomic<std::uint64_t> flood_sent{0};
    std::atomic<bool> flood_over{false};
    int flood_fd = flooder->fd();
    std::thread flood([&] {
        sockaddr_storage ss;
        socklen_t len = to_sockaddr(server.udp, ss);
        Bytes data = channel_data(0x4001, 1000, 0x5A);
        Bytes garbage(300, 0xEE);
        Bytes broken_stun(20, 0);  // a Binding request header whose magic cookie is wrong
        broken_stun[1] = 0x01;
        TxId id{};
        Bytes indication =
            encode_message(0x0016, id, {peer_attr(sink.address(), id), {0x0013, Bytes(500, 1)}}, std::nullopt, false);
        const Bytes* kinds[] = {&data, &data, &indication, &garbage, &broken_stun};
        auto until = std::chrono::steady_clock::now() + 60s;  // a bound; it is stopped long before
        for (std::uint64_t i = 0; flooding.load() && std::chrono::steady_clock::now() < until; ++i) {
            const Bytes& b = *kinds[i % 5];
            if (::sendto(flood_fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), len) > 0)
                ++flood_sent;
        }
        flood_over.store(true);
    });
    struct JoinFlood {
        std::atomic<bool>& flag;
        std::thread& t;
        ~JoinFlood() {
            flag.store(false);
            t.join();
        }
    } join_flood{flooding, flood};

    // Meanwhile other clients make their calls one after another, each within its deadlines
    // (a request's answer within the client's wait, echoed data within two seconds).
    std::this_thread::sleep_for(200ms);  // the flood is under way
    int served = 0, callers = 0;
    // Held to the end: a closed caller's port could go to the next caller, who would then meet
    // its allocation.
    std::vector<std::unique_ptr<TurnTestClient>> held;
    auto calls_from = std::chrono::steady_clock::now();
    // A caller every 100 ms for at least two seconds of flood (and at least six callers).
    for (int i = 0; i < 40 && (i < 6 || std::chrono::steady_clock::now() - calls_from < 2s); ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        ++callers;
        auto& c = held.emplace_back(make_client(server, "caller" + std::to_string(i)));
        auto a = c->allocate();
        ASSERT_TRUE(a) << "caller " << i << " got no answer to Allocate";
        ASSERT_EQ(a->error_code(), 0) << "caller " << i;
        ASSERT_EQ(c->create_permission({echo.address()})->error_code(), 0) << "caller " << i;
        ASSERT_EQ(c->channel_bind(0x4000, echo.address())->error_code(), 0) << "caller " << i;
        bool echoed = false;
        // Loss on a flooded host is allowed; a few tries each wait up to about half a second.
        for (int attempt = 0; attempt < 4 && !echoed; ++attempt) {
            c->send_channel_data(0x4000, Bytes(200, static_cast<std::uint8_t>(i)), false);
            auto got = c->receive(3);
            echoed = got && got->size() == 204 && (*got)[0] == 0x40 && (*got)[4] == static_cast<std::uint8_t>(i);
        }
        EXPECT_TRUE(echoed) << "caller " << i << " got nothing back through the echo peer";
        served += echoed;
    }
    EXPECT_EQ(served, callers);
    EXPECT_GT(flood_sent.load(), 1000u) << "the flood never got going";

    // Stopped through its flag while the flood still runs, the thread ends within a bound.
    EXPECT_FALSE(flood_over.load()) << "the flood ended by its bound before the callers were done";
    auto asked = std::chrono::steady_clock::now();
    thread->stop_flag()->store(true, std::memory_order_release);
    while (!thread->finished() && std::chrono::steady_clock::now() - asked < 5s) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(thread->finished()) << "the relay thread did not end within 5 s of its stop flag";
    thread->join();
}

}  // namespace
}  // namespace vemo::relay::test
