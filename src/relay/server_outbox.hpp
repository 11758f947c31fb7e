#pragma once
// The server's one way out to clients and peers. Relayed UDP datagrams wait in a datagram
// outbox until the batch they came from is done, then leave one call per socket, and are
// counted as relayed or dropped when they are sent; relayed data to a stream client goes to its
// connection's queue at once. Answers to requests leave at once: to a UDP client through the
// client socket of its allocation when it has one, else from the listener.
#include "net/datagram_outbox.hpp"
#include "relay/connections.hpp"
#include "relay/outbox.hpp"

namespace vemo::relay {

class ServerOutbox final : public Outbox {
public:
    // `now` is the loop's time of the current step.
    ServerOutbox(std::size_t capacity, int udp_listener, Allocations& allocations, Connections& connections,
                 TurnCounters& counters, const MonoTime& now);

    void to_peer(const TurnAllocation& allocation, const SocketAddress& peer, ByteView datagram) override;
    void to_client(const TurnAllocation& allocation, ByteView frame, std::size_t payload) override;
    void flush() override;

    // An answer to a client's request; a failed UDP send counts as dropped.
    void answer(const ClientKey& key, ByteView message);

private:
    void queue(int fd, ByteView bytes, const SocketAddress* destination, std::size_t payload);

    net::DatagramOutbox datagrams_;
    int udp_listener_;
    Allocations& allocations_;
    Connections& connections_;
    TurnCounters& counters_;
    const MonoTime& now_;
};

}  // namespace vemo::relay
