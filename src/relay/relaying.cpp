/*
 * Forwards relayed data in both directions for live allocations. Client ChannelData and Send
 * indications pass the peer policy, permission and budget checks before being queued to the peer.
 * Peer datagrams are checked and charged the same way, then framed in place as ChannelData or a
 * Data indication for the client. When the advertised IP differs from the relay IP, traffic
 * between two allocations of this server is translated between advertised and local addresses.
 */
#include "relay/relaying.hpp"

namespace vemo::relay {

Relaying::Relaying(const TurnServerConfig& config, const Allocations& allocations,
                   std::optional<ByteBudget>& global_budget, RandomIds& random_ids, TurnCounters& counters,
                   Outbox& outbox)
    : config_(config),
      allocations_(allocations),
      global_budget_(global_budget),
      random_ids_(random_ids),
      counters_(counters),
      outbox_(outbox),
      hairpin_(config.advertised_ip && *config.advertised_ip != config.relay_ip) {}

bool Relaying::charge(TurnAllocation& a, std::size_t n, MonoTime now) {
    // Charges n bytes to the allocation's budget and, when one is configured, to the global
    // budget.
    return charge_byte_budgets(a.budget, global_budget_ ? &*global_budget_ : nullptr, n, now);
}

SocketAddress Relaying::translate_hairpin_peer(const SocketAddress& peer) const {
    // A peer at the advertised IP whose port is another allocation's advertised port is reached at
    // its local socket: advertised port 40000, bound locally as 50000, becomes relay_ip:50000.
    if (!hairpin_ || peer.ip != *config_.advertised_ip) return peer;
    auto local_port = allocations_.ports().local_of_public(peer.port);
    if (!local_port) return peer;
    SocketAddress local;
    local.ip = config_.relay_ip;
    local.port = *local_port;
    return local;
}

// The steps that both client-to-peer paths share once the permission is there.
void Relaying::send_to_peer(TurnAllocation& a, const SocketAddress& peer, ByteView data, MonoTime now) {
    if (!charge(a, data.size(), now)) {
        ++counters_.dropped;
        return;
    }
    outbox_.to_peer(a, translate_hairpin_peer(peer), data);
}

void Relaying::channel_data(TurnAllocation* a, const ChannelDataFrame& frame, MonoTime now) {
    if (!a || !is_live(*a, now)) return;
    const ChannelBinding* channel = nullptr;
    for (const auto& c : a->channels)
        if (c.number == frame.channel && now < c.expiry) channel = &c;
    if (!channel) return;
    SocketAddress peer = channel->peer;
    if (!peer_allowed(allocations_.policy(), peer) || !has_live_permission(a->permissions, peer.ip, now)) {
        ++counters_.dropped;
        return;
    }
    send_to_peer(*a, peer, frame.data, now);
}

void Relaying::send_indication(TurnAllocation* a, const StunMessage& message, MonoTime now) {
    auto peer_value = find_attribute(message, stun_attr::xor_peer_address);
    auto data = find_attribute(message, stun_attr::data);
    // A message missing either attribute is ignored without counting a drop.
    if (!peer_value || !data) return;
    auto peer = decode_xor_address(*peer_value, message.transaction_id);
    if (!peer) return;
    if (!peer_allowed(allocations_.policy(), *peer)) {
        ++counters_.dropped;
        return;
    }
    if (!a || !is_live(*a, now)) return;
    if (!has_live_permission(a->permissions, peer->ip, now)) {
        ++counters_.dropped;
        return;
    }
    send_to_peer(*a, *peer, *data, now);
}

void Relaying::from_peer(TurnAllocation& a, const SocketAddress& source, std::uint8_t* slot, std::size_t n,
                         MonoTime now) {
    SocketAddress peer = source;
    // Reverse hairpin: a datagram from another allocation's local relay socket is shown to the
    // client under that allocation's advertised address, provided the permissions cover the
    // advertised IP.
    if (hairpin_ && source.ip == config_.relay_ip) {
        auto public_port = allocations_.ports().public_of_local(source.port);
        if (public_port && has_live_permission(a.permissions, *config_.advertised_ip, now)) {
            peer = SocketAddress{};
            peer.ip = *config_.advertised_ip;
            peer.port = *public_port;
        }
    }
    if (!has_live_permission(a.permissions, peer.ip, now) || !charge(a, n, now)) {
        ++counters_.dropped;
        return;
    }
    // The buffer spans the whole receive slot, and the frame is built inside it around the n
    // payload bytes placed at relay_payload_offset.
    std::span<std::uint8_t> buffer(slot, receive_buffer_size);
    bool stream = a.key.kind == ClientKey::Kind::Stream;
    InPlaceFrame frame;
    const ChannelBinding* channel = nullptr;
    for (const auto& c : a.channels)
        if (c.peer == peer && now < c.expiry) channel = &c;
    if (channel) {
        frame = write_channel_data(buffer, relay_payload_offset, n, channel->number, stream);
    } else {
        // Without a channel the payload must fit a Data indication; otherwise it is dropped.
        if (n > max_data_indication_payload) {
            ++counters_.dropped;
            return;
        }
        TransactionId id;
        // An entropy failure drops the datagram without counting it.
        if (!random_ids_.next(id)) return;
        frame = write_data_indication(buffer, relay_payload_offset, n, id, peer);
    }
    outbox_.to_client(a, buffer.subspan(frame.start, frame.end - frame.start), n);
}

}  // namespace vemo::relay
