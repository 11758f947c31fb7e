/*
 * Sends everything the server emits and keeps its counters. Relayed UDP datagrams are gathered in
 * one datagram outbox, sent when it fills or on flush(), and counted from the totals each flush
 * reports; relayed frames to stream clients go to their connection at once and are counted there.
 * Answers to requests never wait in the outbox.
 */
#include "relay/server_outbox.hpp"

#include "net/datagram.hpp"

namespace vemo::relay {

ServerOutbox::ServerOutbox(std::size_t capacity, int udp_listener, Allocations& allocations, Connections& connections,
                           TurnCounters& counters, const MonoTime& now)
    : datagrams_(capacity),
      udp_listener_(udp_listener),
      allocations_(allocations),
      connections_(connections),
      counters_(counters),
      now_(now) {}

void ServerOutbox::queue(int fd, ByteView bytes, const SocketAddress* destination, std::size_t payload) {
    datagrams_.add(fd, bytes, destination, payload);
    // Flushing as soon as the outbox fills keeps add from ever running past its capacity, so a
    // long batch goes out in several sends.
    if (datagrams_.full()) flush();
}

void ServerOutbox::to_peer(const TurnAllocation& allocation, const SocketAddress& peer, ByteView datagram) {
    queue(allocation.relay_socket.get(), datagram, &peer, datagram.size());
}

void ServerOutbox::to_client(const TurnAllocation& a, ByteView frame, std::size_t payload) {
    if (a.key.kind == ClientKey::Kind::Stream) {
        // Counted at once, and only when the connection accepts the frame; the UDP path counts
        // later, at flush.
        if (connections_.send(a.key.stream, frame, true, now_)) {
            ++counters_.relayed_packets;
            counters_.relayed_bytes += payload;
        }
        return;
    }
    // A connected client socket needs no destination; otherwise the listener sends to the client's
    // source address.
    if (a.client_socket)
        queue(a.client_socket.get(), frame, nullptr, payload);
    else
        queue(udp_listener_, frame, &a.key.udp, payload);
}

void ServerOutbox::flush() {
    if (datagrams_.empty()) return;
    auto totals = datagrams_.flush();
    counters_.relayed_packets += totals.sent;
    counters_.relayed_bytes += totals.sent_weight;
    counters_.dropped += totals.failed;
}

void ServerOutbox::answer(const ClientKey& key, ByteView message) {
    if (key.kind == ClientKey::Kind::Stream) {
        // A failed stream answer is not counted as dropped; only the UDP sends below are.
        connections_.send(key.stream, message, false, now_);
        return;
    }
    TurnAllocation* allocation = allocations_.find(key);
    net::IoResult r;
    if (allocation && allocation->client_socket)
        r = net::send_datagram(allocation->client_socket.get(), message, nullptr);
    else
        r = net::send_datagram(udp_listener_, message, &key.udp);
    if (r.status != net::IoStatus::Ok) ++counters_.dropped;
}

}  // namespace vemo::relay
