// The network library: the single-datagram socket helpers, and the relay loop's batched
// datagram I/O (several datagrams per call into offset slots, and the outbox that sends per
// socket, in order, segmenting runs of equal datagrams).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/datagram.hpp"
#include "net/datagram_batch.hpp"
#include "net/datagram_outbox.hpp"
#include "net/socket.hpp"

namespace vemo::net {
namespace {

struct Socket {
    UniqueFd fd;
    SocketAddress address;
};

Socket udp_socket() {
    auto fd = open_bound_udp(*SocketAddress::parse("127.0.0.1:0"), false);
    if (!fd) throw std::runtime_error("socket");
    auto address = local_address(fd->get());
    return {std::move(*fd), *address};
}

void send(const Socket& from, const Socket& to, const Bytes& bytes) {
    ASSERT_EQ(send_datagram(from.fd.get(), bytes, &to.address).status, IoStatus::Ok);
}

// Every datagram waiting on the socket (bounded waits).
std::vector<std::pair<SocketAddress, Bytes>> drain(const Socket& s, std::size_t expected) {
    std::vector<std::pair<SocketAddress, Bytes>> out;
    for (int i = 0; i < 200 && out.size() < expected; ++i) {
        Bytes buffer(70000);
        SocketAddress from;
        auto r = receive_datagram(s.fd.get(), buffer, from, std::chrono::milliseconds(20));
        if (r.status == IoStatus::Ok) {
            buffer.resize(r.bytes);
            out.emplace_back(from, buffer);
        }
    }
    return out;
}

Bytes datagram(std::size_t size, std::uint8_t tag) { return Bytes(size, tag); }

TEST(DatagramBatch, ReceivesSeveralAtTheirOffsetAndAShortBatchMeansEmpty) {
    Socket a = udp_socket(), b = udp_socket(), receiver = udp_socket();
    DatagramBatch batch(4, 256, 64, 4);
    for (std::uint8_t i = 0; i < 6; ++i) send(i % 2 ? b : a, receiver, datagram(10 + i, i));

    auto r = batch.receive(receiver.fd.get(), 4);
    ASSERT_EQ(r.status, IoStatus::Ok);
    ASSERT_EQ(r.bytes, 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(batch.size(i), 10 + i);
        EXPECT_EQ(Bytes(batch.slot(i) + 64, batch.slot(i) + 64 + batch.size(i)),
                  datagram(10 + i, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(batch.source(i), i % 2 ? b.address : a.address);
    }
    r = batch.receive(receiver.fd.get(), 4);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.bytes, 2u) << "fewer than asked for: the queue is empty";
    EXPECT_EQ(batch.receive(receiver.fd.get(), 4).status, IoStatus::WouldBlock);

    // The room of a slot is its size less the offset and the tail: longer datagrams are cut.
    send(a, receiver, datagram(188, 9));
    r = batch.receive(receiver.fd.get(), 1);
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(batch.size(0), 188u);
}

TEST(DatagramOutbox, SendsPerSocketInOrderAndSegmentsRunsOfEqualDatagrams) {
    Socket out1 = udp_socket(), out2 = udp_socket(), x = udp_socket(), y = udp_socket();
    DatagramOutbox outbox(64);
    // To x from out1: a run of five 100-byte datagrams and a shorter last one, then one to y in
    // the middle of more for x; out2 sends in between.
    std::vector<Bytes> keep;
    auto add = [&](const Socket& from, const Socket& to, std::size_t size, std::uint8_t tag) {
        keep.push_back(datagram(size, tag));
        outbox.add(from.fd.get(), keep.back(), &to.address, size);
    };
    keep.reserve(64);
    for (std::uint8_t i = 0; i < 5; ++i) add(out1, x, 100, i);
    add(out1, x, 40, 5);
    add(out2, x, 100, 50);
    add(out1, y, 100, 6);
    add(out1, x, 100, 7);
    add(out1, x, 300, 8);
    add(out1, x, 300, 9);
    EXPECT_EQ(outbox.flush().sent, 11u);
    EXPECT_TRUE(outbox.empty());

    auto at_x = drain(x, 10);
    ASSERT_EQ(at_x.size(), 10u);
    std::vector<std::uint8_t> from_out1;
    for (const auto& [from, bytes] : at_x) {
        if (from == out2.address) {
            EXPECT_EQ(bytes, datagram(100, 50));
            continue;
        }
        from_out1.push_back(bytes[0]);
        EXPECT_EQ(bytes.size(), bytes[0] == 5 ? 40u : bytes[0] >= 8 ? 300u : 100u) << "datagram " << int(bytes[0]);
    }
    EXPECT_EQ(from_out1, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5, 7, 8, 9}))
        << "one socket's datagrams keep their order";
    auto at_y = drain(y, 1);
    ASSERT_EQ(at_y.size(), 1u);
    EXPECT_EQ(at_y[0].second, datagram(100, 6));
}

TEST(DatagramOutbox, CountsWeightsAndLossesAndSendsOneByOneWhenARunIsRefused) {
    Socket receiver = udp_socket();
    // A socket that sends without UDP checksums cannot segment: the kernel refuses the run,
    // and the outbox sends the same datagrams one by one.
    Socket plain = udp_socket();
    int one = 1;
    ASSERT_EQ(::setsockopt(plain.fd.get(), SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    DatagramOutbox outbox(8);
    std::vector<Bytes> keep(6, datagram(64, 1));
    for (std::size_t i = 0; i < 3; ++i) outbox.add(plain.fd.get(), keep[i], &receiver.address, 10 + i);
    auto totals = outbox.flush();
    EXPECT_EQ(totals.sent, 3u);
    EXPECT_EQ(totals.sent_weight, 33u);
    EXPECT_EQ(totals.failed, 0u);
    EXPECT_EQ(drain(receiver, 3).size(), 3u);

    // A connected socket whose peer is gone: after the ICMP answer, the next sends fail.
    Socket gone = udp_socket();
    SocketAddress gone_address = gone.address;
    gone.fd.reset();
    Socket connected = udp_socket();
    sockaddr_storage ss;
    socklen_t len = to_sockaddr(gone_address, ss);
    ASSERT_EQ(::connect(connected.fd.get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
    outbox.add(connected.fd.get(), keep[3], nullptr, 5);
    outbox.flush();  // on loopback the ICMP error is back before this returns
    outbox.add(connected.fd.get(), keep[4], nullptr, 5);
    outbox.add(connected.fd.get(), keep[5], nullptr, 5);
    totals = outbox.flush();
    EXPECT_GE(totals.failed, 1u);
    EXPECT_EQ(totals.failed + totals.sent, 2u);
}

TEST(UdpHelpers, ConnectedSocketSendsAndReceivesWithATimeout) {
    Socket peer = udp_socket();
    auto fd = open_udp(IpAddress::Family::V4);
    ASSERT_TRUE(fd);
    ASSERT_FALSE(bind_to(fd->get(), *SocketAddress::parse("127.0.0.1:0")));
    ASSERT_FALSE(connect_to(fd->get(), peer.address));
    auto own = local_address(fd->get());
    ASSERT_TRUE(own);

    Bytes buffer(64);
    SocketAddress from;
    auto started = std::chrono::steady_clock::now();
    auto r = receive_datagram(fd->get(), buffer, from, std::chrono::milliseconds(30));
    EXPECT_EQ(r.status, IoStatus::WouldBlock) << "nothing came";
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(30));

    ASSERT_EQ(send_datagram(fd->get(), Bytes{1, 2, 3}, nullptr).status, IoStatus::Ok) << "to the connected peer";
    r = receive_datagram(peer.fd.get(), buffer, from, std::chrono::milliseconds(1000));
    ASSERT_EQ(r.status, IoStatus::Ok);
    EXPECT_EQ(r.bytes, 3u);
    EXPECT_EQ(from, *own);

    ASSERT_EQ(send_datagram(peer.fd.get(), Bytes{9}, &*own).status, IoStatus::Ok);
    ASSERT_FALSE(set_non_blocking(fd->get(), false));
    r = receive_datagram(fd->get(), buffer, from, std::chrono::milliseconds(1000));
    ASSERT_EQ(r.status, IoStatus::Ok) << "a blocking socket is read without blocking past the timeout";
    EXPECT_EQ(buffer[0], 9);
    EXPECT_EQ(from, peer.address);
    r = receive_datagram(fd->get(), buffer, from, std::chrono::milliseconds(0));
    EXPECT_EQ(r.status, IoStatus::WouldBlock);
}

}  // namespace
}  // namespace vemo::net
