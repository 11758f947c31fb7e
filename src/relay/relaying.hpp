#pragma once
// The data path: client to peer (ChannelData and Send indications) and peer to client (Data
// indications or ChannelData), gated by the allocation's permissions and channels, the peer
// address policy and the byte budgets; and the hairpin between two allocations behind an
// advertised address. What passes is written to the outbox it is given.
#include <cstdint>
#include <optional>

#include "relay/allocations.hpp"
#include "relay/counters.hpp"
#include "relay/outbox.hpp"
#include "relay/random_ids.hpp"

namespace vemo::relay {

// A datagram from a peer sits at this offset of its receive slot, so that the ChannelData or
// Data indication header is written in front of it and the frame is sent from the slot.
inline constexpr std::size_t receive_buffer_size = 65600;
inline constexpr std::size_t relay_payload_offset = 64;
static_assert(relay_payload_offset >= max_data_indication_header, "a Data indication's header fits in front");

class Relaying {
public:
    Relaying(const TurnServerConfig& config, const Allocations& allocations, std::optional<ByteBudget>& global_budget,
             RandomIds& random_ids, TurnCounters& counters, Outbox& outbox);

    // From a client whose allocation is `allocation` (null for none).
    void channel_data(TurnAllocation* allocation, const ChannelDataFrame& frame, MonoTime now);
    void send_indication(TurnAllocation* allocation, const StunMessage& message, MonoTime now);
    // One datagram of n bytes from `source` on the allocation's relay socket, at
    // relay_payload_offset of a receive slot of receive_buffer_size bytes.
    void from_peer(TurnAllocation& allocation, const SocketAddress& source, std::uint8_t* slot, std::size_t n,
                   MonoTime now);

    // Where a datagram to `peer` actually goes: straight to the other allocation's relay socket
    // when the peer is this server's own advertised address.
    SocketAddress translate_hairpin_peer(const SocketAddress& peer) const;

private:
    void send_to_peer(TurnAllocation& a, const SocketAddress& peer, ByteView data, MonoTime now);
    bool charge(TurnAllocation& a, std::size_t n, MonoTime now);

    const TurnServerConfig& config_;
    const Allocations& allocations_;
    std::optional<ByteBudget>& global_budget_;
    RandomIds& random_ids_;
    TurnCounters& counters_;
    Outbox& outbox_;
    bool hairpin_;  // an advertised address other than the relay address
};

}  // namespace vemo::relay
