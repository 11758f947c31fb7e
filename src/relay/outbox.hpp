#pragma once
// Where the data path puts what it relays: the relaying code is given one and never sends by
// itself. Datagrams may wait until the batch they came from is done; their bytes must stay put
// until then (or until flush).
#include <cstddef>

#include "common/address.hpp"
#include "common/bytes.hpp"
#include "relay/allocations.hpp"

namespace vemo::relay {

class Outbox {
public:
    // A datagram from the allocation's relay socket to a peer; all of it is relayed payload.
    virtual void to_peer(const TurnAllocation& allocation, const SocketAddress& peer, ByteView datagram) = 0;
    // A Data indication or ChannelData frame to the allocation's client, carrying `payload` bytes
    // of relayed data.
    virtual void to_client(const TurnAllocation& allocation, ByteView frame, std::size_t payload) = 0;
    // Sends everything that waits.
    virtual void flush() = 0;

protected:
    ~Outbox() = default;
};

}  // namespace vemo::relay
