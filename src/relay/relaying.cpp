// The data path: client to peer (ChannelData and Send indications) and peer to client (Data
// indications or ChannelData), gated by permissions, channels, the peer address policy and
// the byte budgets; and the hairpin between two allocations behind an advertised address.
#include "relay/server_state.hpp"

namespace vemo::relay {
namespace {

bool hairpin_applies(const TurnServerConfig& c) { return c.advertised_ip && *c.advertised_ip != c.relay_ip; }

// Steps shared by both client-to-peer paths once the permission is there.
void send_to_peer(State& s, TurnAllocation& a, const SocketAddress& peer, ByteView data) {
    if (!charge_byte_budgets(a.budget, s.global_budget ? &*s.global_budget : nullptr, data.size(), s.now)) {
        ++s.counters.dropped;
        return;
    }
    SocketAddress destination = translate_hairpin_peer(s, peer);
    queue_relayed_datagram(s, a.relay_socket.get(), data, &destination, data.size());
}

}  // namespace

SocketAddress translate_hairpin_peer(const State& s, const SocketAddress& peer) {
    if (!hairpin_applies(s.config) || peer.ip != *s.config.advertised_ip) return peer;
    auto it = s.public_to_local.find(peer.port);
    if (it == s.public_to_local.end()) return peer;
    SocketAddress local;
    local.ip = s.config.relay_ip;
    local.port = it->second;
    return local;
}

void relay_channel_data(State& s, const ClientKey& key, const ChannelDataFrame& frame) {
    TurnAllocation* a = s.find_allocation(key);
    if (!a || !is_live(*a, s.now)) return;
    const ChannelBinding* channel = nullptr;
    for (const auto& c : a->channels)
        if (c.number == frame.channel && s.now < c.expiry) channel = &c;
    if (!channel) return;
    SocketAddress peer = channel->peer;
    if (!peer_allowed(s.policy(), peer) || !has_live_permission(*a, peer.ip, s.now)) {
        ++s.counters.dropped;
        return;
    }
    send_to_peer(s, *a, peer, frame.data);
}

void relay_send_indication(State& s, const ClientKey& key, const StunMessage& message) {
    auto peer_value = find_attribute(message, stun_attr::xor_peer_address);
    auto data = find_attribute(message, stun_attr::data);
    if (!peer_value || !data) return;
    auto peer = decode_xor_address(*peer_value, message.transaction_id);
    if (!peer) return;
    if (!peer_allowed(s.policy(), *peer)) {
        ++s.counters.dropped;
        return;
    }
    TurnAllocation* a = s.find_allocation(key);
    if (!a || !is_live(*a, s.now)) return;
    if (!has_live_permission(*a, peer->ip, s.now)) {
        ++s.counters.dropped;
        return;
    }
    send_to_peer(s, *a, *peer, *data);
}

void relay_from_peer(State& s, TurnAllocation& a, const SocketAddress& source, std::uint8_t* slot, std::size_t n) {
    SocketAddress peer = source;
    if (hairpin_applies(s.config) && source.ip == s.config.relay_ip) {
        auto it = s.local_to_public.find(source.port);
        if (it != s.local_to_public.end() && has_live_permission(a, *s.config.advertised_ip, s.now)) {
            peer = SocketAddress{};
            peer.ip = *s.config.advertised_ip;
            peer.port = it->second;
        }
    }
    if (!has_live_permission(a, peer.ip, s.now) ||
        !charge_byte_budgets(a.budget, s.global_budget ? &*s.global_budget : nullptr, n, s.now)) {
        ++s.counters.dropped;
        return;
    }
    std::span<std::uint8_t> buffer(slot, receive_buffer_size);
    bool stream = a.key.kind == ClientKey::Kind::Stream;
    InPlaceFrame frame;
    const ChannelBinding* channel = nullptr;
    for (const auto& c : a.channels)
        if (c.peer == peer && s.now < c.expiry) channel = &c;
    if (channel) {
        frame = write_channel_data(buffer, relay_payload_offset, n, channel->number, stream);
    } else {
        if (n > max_data_indication_payload) {
            ++s.counters.dropped;
            return;
        }
        TransactionId id;
        if (!s.random_ids->next(id)) return;
        frame = write_data_indication(buffer, relay_payload_offset, n, id, peer);
    }
    ByteView framed = buffer.subspan(frame.start, frame.end - frame.start);
    if (!stream) return queue_to_udp_client(s, a, framed, n);
    ClientKey key = a.key;
    if (send_to_client(s, key, framed, true, &a)) {
        ++s.counters.relayed_packets;
        s.counters.relayed_bytes += n;
    }
}

}  // namespace vemo::relay
