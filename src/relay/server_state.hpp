#pragma once
// Inside the TURN server: its state and the functions that the loop (server.cpp), the request
// handlers (requests.cpp) and the data path (relaying.cpp) share. Not for use outside
// src/relay.
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "net/net.hpp"
#include "relay/budget.hpp"
#include "relay/nonce.hpp"
#include "relay/peer_policy.hpp"
#include "relay/request_limit.hpp"
#include "relay/server.hpp"
#include "relay/stream_framer.hpp"
#include "relay/stream_transport.hpp"
#include "relay/turn_rules.hpp"
#include "relay/wire.hpp"

namespace vemo::relay {

// A client and its allocation: UDP by source address, or a stream by connection id.
struct ClientKey {
    enum class Kind : std::uint8_t { Udp, Stream };
    Kind kind = Kind::Udp;
    SocketAddress udp;
    std::uint64_t stream = 0;

    static ClientKey for_udp(const SocketAddress& a) { return {Kind::Udp, a, 0}; }
    static ClientKey for_stream(std::uint64_t id) { return {Kind::Stream, {}, id}; }
    friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct ClientKeyHash {
    std::size_t operator()(const ClientKey& k) const noexcept {
        if (k.kind == ClientKey::Kind::Stream) return std::hash<std::uint64_t>{}(k.stream) ^ 0x9e3779b97f4a7c15ull;
        return SocketAddressHash{}(k.udp);
    }
};

struct TurnAllocation {
    ClientKey key;
    std::string username;
    TransactionId transaction_id{};
    MonoTime expiry;
    UniqueFd relay_socket;
    UniqueFd client_socket;        // connected to the client (UDP IPv4 clients only)
    SocketAddress client_address;  // where the client socket is connected
    SocketAddress local_relayed;
    SocketAddress advertised_relayed;
    ByteBudget budget;
    std::vector<TurnPermission> permissions;
    std::vector<ChannelBinding> channels;
    std::uint64_t slab_token = 0;
};

inline bool is_live(const TurnAllocation& a, MonoTime now) { return now < a.expiry; }

// Registration tokens of relay sockets: (index + 1) * 4 with a generation in bits 32-63, so a
// token of a freed entry never finds the entry's next owner.
class RelaySlab {
public:
    std::uint64_t insert(const ClientKey& key);
    const ClientKey* find(std::uint64_t token) const;
    void remove(std::uint64_t token);

private:
    struct Entry {
        std::uint64_t token = 0;
        std::optional<ClientKey> key;
    };
    std::vector<Entry> entries_;
    std::vector<std::size_t> free_;
};

// A byte buffer with a read position, grown on demand up to a fixed limit.
struct StreamBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t begin = 0;  // read (or write) position
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    ByteView pending() const { return {data.get() + begin, end - begin}; }
    void compact();
    void reserve_total(std::size_t total);  // room for `total` bytes from the start
    void clear() { begin = end = 0; }
};

struct TurnConnection {
    std::uint64_t id = 0;
    std::unique_ptr<StreamTransport> transport;
    SocketAddress client;
    StreamBuffer input;
    StreamBuffer output;
    MonoTime accepted;
    MonoTime last_activity;
    bool write_registered = false;
    bool queued = false;
};

// Per-step limits.
inline constexpr std::size_t max_events = 1024;
inline constexpr std::size_t receive_buffer_size = 65600;
inline constexpr std::size_t relay_payload_offset = 64;
static_assert(relay_payload_offset >= max_data_indication_header, "a Data indication's header fits in front");
inline constexpr std::size_t receive_batch_slots = 16;  // datagrams per receive call
inline constexpr std::size_t outbox_capacity = 64;
inline constexpr std::size_t datagrams_per_socket_step = 64;
inline constexpr std::size_t max_held_datagrams = 256;         // taken from a client socket as it closes
inline constexpr std::chrono::seconds client_socket_grace{2};  // a removed allocation's socket stays
inline constexpr std::size_t accepts_per_step = 64;
inline constexpr std::size_t stream_reads_per_step = 16;
inline constexpr std::size_t stream_bytes_per_step = 131072;
inline constexpr std::size_t stream_messages_per_step = 64;
inline constexpr std::size_t relayed_output_room = 130048;

inline constexpr std::uint64_t udp_listener_token = 0;
inline constexpr std::uint64_t tcp_listener_token = 1;
// Low bits 10 like a client socket, but slab entry 0 never exists.
inline constexpr std::uint64_t tls_listener_token = 2;
inline constexpr std::uint64_t client_socket_bit = 2;

// Fresh random transaction ids for Data indications, drawn from the entropy source in blocks.
class RandomIds {
public:
    explicit RandomIds(RandomSource source) : source_(std::move(source)) {}
    bool next(TransactionId& out);

private:
    RandomSource source_;
    std::array<std::uint8_t, 12 * 64> pool_{};
    std::size_t used_ = sizeof(pool_);
};

struct TurnServer::State {
    TurnServerConfig config;
    TurnServerEnv env;
    TurnClock* clock = nullptr;
    std::unique_ptr<Poller> poller;
    UniqueFd udp_listener;
    UniqueFd tcp_listener;
    SocketAddress udp_bound;
    SocketAddress tcp_bound;
    UniqueFd tls_listener;
    SocketAddress tls_bound;
    std::function<std::unique_ptr<StreamTransport>(UniqueFd)> tls_wrap;

    MonoTime now;  // read once after each wait
    std::optional<std::uint64_t> last_external_allocation;
    std::vector<ReadyEvent> events;
    RelaySlab slab;
    std::deque<std::uint64_t> ready_queue;       // connection ids with work
    std::vector<std::uint64_t> pending_sockets;  // sockets left readable at a step's cap
    std::vector<std::uint64_t> pending_now;      // the previous step's, being served
    // Receive slots of 65600 bytes, each datagram at offset 64 so that a relayed payload gets
    // its header written in front of it.
    std::unique_ptr<DatagramBatch> datagrams;
    // Relayed datagrams wait here until the batch they came from is done: one call per socket
    // then carries them all. Their bytes stay in the receive slots or stream buffers meanwhile.
    std::unique_ptr<DatagramOutbox> outbox;
    MonoTime next_housekeeping;
    RequestLimit limiter;
    std::optional<ByteBudget> global_budget;
    std::unordered_map<ClientKey, std::unique_ptr<TurnAllocation>, ClientKeyHash> allocations;
    PortSet used_local_ports;
    PortSet used_public_ports;
    std::unordered_map<std::uint16_t, std::uint16_t> public_to_local;
    std::unordered_map<std::uint16_t, std::uint16_t> local_to_public;
    std::unordered_map<std::uint64_t, std::unique_ptr<TurnConnection>> connections;
    std::size_t mapping_cursor = 0;
    std::uint32_t range_cursor = 0;
    std::uint64_t connection_counter = 3;
    NonceKey nonce_key{};
    TurnCounters counters;
    StunMessageBuilder builder;
    std::unique_ptr<RandomIds> random_ids;
    bool accept_blocked = false;  // out of descriptors: try the listener again later
    bool tls_accept_blocked = false;

    // Closed connections and removed allocations live until the end of the step, so a caller
    // up the stack that still holds one (or a frame inside one) never reads freed memory.
    std::vector<std::unique_ptr<TurnConnection>> retired_connections;
    std::vector<std::unique_ptr<TurnAllocation>> retired_allocations;

    // Datagrams that were still queued on a client socket when its allocation went: they are
    // handled as the listener would have handled them, once the handler that removed the
    // allocation has sent its answer.
    struct HeldDatagram {
        SocketAddress source;
        Bytes bytes;
    };
    std::deque<HeldDatagram> held_datagrams;
    bool handling_held = false;
    // Client sockets of removed allocations, kept open a little while (still read, their
    // datagrams handled as the listener's): one that closed at once would drop whatever reached
    // it in the instant before. The slab entry of `token` stays taken until the close.
    struct ClosingClientSocket {
        ClientKey key;
        UniqueFd fd;
        std::uint64_t token = 0;
        MonoTime close_at;
    };
    std::vector<ClosingClientSocket> closing_client_sockets;

    PeerPolicyView policy() const { return {config, used_local_ports, used_public_ports}; }
    TurnAllocation* find_allocation(const ClientKey& key) {
        auto it = allocations.find(key);
        return it == allocations.end() ? nullptr : it->second.get();
    }
    TurnConnection* find_connection(std::uint64_t id) {
        auto it = connections.find(id);
        return it == connections.end() ? nullptr : it->second.get();
    }
};

using State = TurnServer::State;

// server.cpp
bool send_to_client(State& s, const ClientKey& key, ByteView bytes, bool relayed, TurnAllocation* allocation = nullptr);
// Relayed data over UDP: queued in the outbox and counted when it is sent (relayed_packets and
// relayed_bytes by `payload`) or lost (dropped).
void queue_relayed_datagram(State& s, int fd, ByteView bytes, const SocketAddress* destination, std::size_t payload);
void queue_to_udp_client(State& s, TurnAllocation& allocation, ByteView bytes, std::size_t payload);
void flush_outbox(State& s);
void close_connection(State& s, std::uint64_t id);
void remove_allocation(State& s, const ClientKey& key);
// Closes a removed allocation's client socket for `key` now (before the client gets a new one),
// keeping what was queued on it for the listener's handling.
void close_client_socket_of(State& s, const ClientKey& key);
// After a descriptor was freed: listeners that ran out of descriptors are tried again.
void retry_blocked_accepts(State& s);

// What the server answers a client's message, for the loop to send: a reply in the state's
// message builder (empty: none), and whether the client's allocation goes once it is sent.
struct TurnReply {
    ByteView message;
    bool remove_allocation = false;
};

// requests.cpp
// Handles one message from a client (relaying ChannelData and Send indications at once) and
// returns the answer; the reply's bytes stay valid until the next message is handled.
TurnReply handle_datagram(State& s, const ClientKey& key, const SocketAddress& client, ByteView bytes);

// relaying.cpp
void relay_channel_data(State& s, const ClientKey& key, const ChannelDataFrame& frame);
void relay_send_indication(State& s, const ClientKey& key, const StunMessage& message);
// One datagram of n bytes from source at relay_payload_offset of a receive slot (of
// receive_buffer_size bytes).
void relay_from_peer(State& s, TurnAllocation& allocation, const SocketAddress& source, std::uint8_t* slot,
                     std::size_t n);
SocketAddress translate_hairpin_peer(const State& s, const SocketAddress& peer);
inline bool has_live_permission(const TurnAllocation& a, const IpAddress& ip, MonoTime now) {
    return has_live_permission(a.permissions, ip, now);
}

}  // namespace vemo::relay
