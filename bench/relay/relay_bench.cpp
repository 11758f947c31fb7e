// Hot paths of the relay: reading and checking messages, framing a stream, writing frames in
// place, and one relayed datagram each way through a server on loopback.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/turn_credential.hpp"
#include "net/datagram.hpp"
#include "net/socket.hpp"
#include "relay/server.hpp"
#include "relay/stream_framer.hpp"
#include "relay/wire.hpp"

using namespace vemo;
using namespace vemo::relay;

namespace {

// Builds a Refresh request signed with a 16-byte key of sevens, the same key
// BM_AcceptAndVerifyRequest checks against, and copies the finished view into Bytes that the
// caller owns.
Bytes signed_refresh() {
    TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    StunMessageBuilder b;
    b.start_type(stun_message_type(stun_method::refresh, StunClass::Request), id);
    b.append_attribute(stun_attr::username, std::string_view("1700000000:0123456789abcdef01234567"));
    b.append_attribute(stun_attr::realm, std::string_view("vemo-turn"));
    b.append_attribute(stun_attr::nonce, std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    b.append_u32(stun_attr::lifetime, 600);
    Bytes key(16, 7);
    ByteView out = b.finish(ByteView(key));
    return Bytes(out.begin(), out.end());
}

// Each iteration parses the signed message and then checks its integrity. std::get assumes
// accept_message yields a StunMessage for this input; any other alternative would make it throw
// std::bad_variant_access.
void BM_AcceptAndVerifyRequest(benchmark::State& state) {
    Bytes msg = signed_refresh();
    Bytes key(16, 7);
    for (auto _ : state) {
        Accepted a = accept_message(msg);
        auto& m = std::get<StunMessage>(a);
        benchmark::DoNotOptimize(verify_message_integrity(m, key));
    }
}
BENCHMARK(BM_AcceptAndVerifyRequest);

// A 204-byte ChannelData frame: bytes 0 and 1 hold channel 0x4000, bytes 2 and 3 hold the length
// 200, then come 200 zero bytes.
void BM_AcceptChannelData(benchmark::State& state) {
    Bytes frame(4 + 200, 0);
    frame[0] = 0x40;
    frame[3] = 200;
    for (auto _ : state) benchmark::DoNotOptimize(accept_message(frame));
}
BENCHMARK(BM_AcceptChannelData);

// The stream holds 64 back-to-back copies of the 204-byte frame, 13056 bytes in all.
void BM_FrameStream(benchmark::State& state) {
    Bytes stream;
    for (int i = 0; i < 64; ++i) {
        Bytes f(204, 0);
        f[0] = 0x40;
        f[3] = 200;
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Each iteration frames the remainder from pos and advances by each frame's length. The loop
    // ends at the first result whose kind is not Frame, and pos then counts the bytes consumed;
    // items processed is 64 frames per iteration.
    for (auto _ : state) {
        std::size_t pos = 0;
        while (true) {
            auto f = frame_stream(ByteView(stream).subspan(pos));
            if (f.kind != StreamFrame::Kind::Frame) break;
            pos += f.length;
        }
        benchmark::DoNotOptimize(pos);
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_FrameStream);

// The buffer and the parsed peer address are set up once outside the loop, so only
// write_data_indication itself is timed, writing into the same buffer on every iteration.
void BM_WriteDataIndication(benchmark::State& state) {
    Bytes buffer(65600, 0);
    TransactionId id{};
    SocketAddress peer = *SocketAddress::parse("198.51.100.7:4000");
    for (auto _ : state) benchmark::DoNotOptimize(write_data_indication(buffer, 64, 200, id, peer));
}
BENCHMARK(BM_WriteDataIndication);

// One ChannelData datagram from a client to a peer and the peer's answer back, through a
// server driven on this thread.
void BM_RelayRoundTripUdp(benchmark::State& state) {
    std::string secret(32, 'k');
    auto config = default_turn_server_config(secret);
    // Port 0 lets the kernel choose the listening port. Loopback peers must be allowed because the
    // peer socket below is bound to 127.0.0.1.
    config.listen = *SocketAddress::parse("127.0.0.1:0");
    config.allow_loopback_peers = true;
    auto created = TurnServer::create(config);
    if (!created) {
        state.SkipWithError("server did not start");
        return;
    }
    auto& server = **created;
    auto open = [] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return fd;
    };
    int client = open(), peer = open();
    SocketAddress peer_address = *net::local_address(peer);
    SocketAddress server_address = server.udp_address();
    std::string user = "4000000000:bench";
    // The username is "expiry:name". The password is derived from the shared secret and that
    // username, and the long-term key from username, realm and password. The realm must match the
    // REALM attribute that request appends.
    auto key = long_term_key(user, "vemo-turn", turn_password(as_bytes(secret), user));
    Bytes buffer(70000);
    // The server runs on this thread and handles datagrams only inside poll_once, so after
    // sending, each of up to 100 rounds polls the server for 1 ms and then reads the client
    // without waiting. The first datagram that arrives is returned; after 100 rounds the result is
    // nullopt.
    auto exchange = [&](ByteView request) -> std::optional<Bytes> {
        net::send_datagram(client, request, &server_address);
        for (int i = 0; i < 100; ++i) {
            (void)server.poll_once(std::chrono::milliseconds(1));
            SocketAddress from;
            auto r = net::receive_datagram(client, buffer, from, std::chrono::milliseconds(0));
            if (r.status == IoStatus::Ok) return Bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes));
        }
        return std::nullopt;
    };
    std::string nonce;
    std::uint32_t counter = 0;
    // The counter fills the first 4 bytes of the transaction id, so every request has a distinct
    // id. fill adds the method's own attributes before USERNAME and REALM, and NONCE is appended
    // only once one has been learned.
    auto request = [&](std::uint16_t method, auto&& fill) {
        TransactionId id{};
        ++counter;
        std::memcpy(id.data(), &counter, 4);
        StunMessageBuilder b;
        b.start_type(stun_message_type(method, StunClass::Request), id);
        fill(b);
        b.append_attribute(stun_attr::username, user);
        b.append_attribute(stun_attr::realm, std::string_view("vemo-turn"));
        if (!nonce.empty()) b.append_attribute(stun_attr::nonce, nonce);
        ByteView out = b.finish(ByteView(key));
        return exchange(out);
    };
    // REQUESTED-TRANSPORT puts protocol number 17 (UDP) in the top byte, followed by three zero
    // bytes.
    auto transport = [](StunMessageBuilder& b) { b.append_u32(stun_attr::requested_transport, 17u << 24); };
    // The first Allocate carries no nonce. A NONCE in its answer is stored so that the second
    // Allocate is sent with it.
    auto challenge = request(stun_method::allocate, transport);
    if (challenge) {
        auto a = accept_message(*challenge);
        if (auto* m = std::get_if<StunMessage>(&a))
            if (auto n = find_nonce(*m)) nonce.assign(as_text(*n));
    }
    auto allocated = request(stun_method::allocate, transport);
    SocketAddress relayed;
    if (allocated) {
        auto a = accept_message(*allocated);
        if (auto* m = std::get_if<StunMessage>(&a))
            if (auto v = find_attribute(*m, stun_attr::xor_relayed_address))
                relayed = decode_xor_address(*v, m->transaction_id).value_or(SocketAddress{});
    }
    auto bound = request(stun_method::channel_bind, [&](StunMessageBuilder& b) {
        // The channel number occupies the upper 16 bits of the value and the lower 16 bits stay
        // zero.
        b.append_u32(stun_attr::channel_number, 0x4000u << 16);
        b.append_xor_address(stun_attr::xor_peer_address, peer_address);
    });
    if (relayed.port == 0 || !bound) {
        state.SkipWithError("allocation failed");
        return;
    }
    Bytes frame(4 + 200, 0x55);
    frame[0] = 0x40;
    frame[1] = 0x00;
    frame[2] = 0;
    frame[3] = 200;
    Bytes reply(200, 0x66);
    std::size_t lost = 0;
    // An iteration succeeds only when both legs arrive. The server is polled until the peer
    // receives the frame, the peer then answers to the relayed address, and the server is polled
    // again until the client receives the answer. Up to 100 rounds are allowed per leg, and a miss
    // counts as lost instead of failing the run.
    for (auto _ : state) {
        net::send_datagram(client, frame, &server_address);
        bool got = false;
        for (int i = 0; i < 100 && !got; ++i) {
            (void)server.poll_once(std::chrono::milliseconds(1));
            SocketAddress from;
            if (net::receive_datagram(peer, buffer, from, std::chrono::milliseconds(0)).status == IoStatus::Ok) {
                net::send_datagram(peer, reply, &relayed);
                for (int j = 0; j < 100 && !got; ++j) {
                    (void)server.poll_once(std::chrono::milliseconds(1));
                    got = net::receive_datagram(client, buffer, from, std::chrono::milliseconds(0)).status ==
                          IoStatus::Ok;
                }
            }
        }
        if (!got) ++lost;
    }
    state.counters["lost"] = static_cast<double>(lost);
    // Each iteration moves two datagrams through the relay, one each way.
    state.SetItemsProcessed(state.iterations() * 2);
    ::close(client);
    ::close(peer);
}
BENCHMARK(BM_RelayRoundTripUdp);

}  // namespace
