#pragma once
// The one owner of the TURN server's allocations: it creates and removes them, holds their relay
// and client sockets with their readiness registrations and slab tokens, keeps the relay ports
// in use, expires what has timed out, and closes a removed allocation's client socket with what
// that socket still holds. The request handlers ask it; the data path reads it; the loop finds
// an allocation from the token of the socket that became readable.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/crypto.hpp"
#include "net/unique_fd.hpp"
#include "relay/budget.hpp"
#include "relay/config.hpp"
#include "relay/peer_policy.hpp"
#include "relay/poller.hpp"
#include "relay/relay_ports.hpp"
#include "relay/relay_slab.hpp"
#include "relay/request_limit.hpp"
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
    net::UniqueFd relay_socket;
    net::UniqueFd client_socket;   // connected to the client (UDP IPv4 clients only)
    SocketAddress client_address;  // where the client socket is connected
    SocketAddress local_relayed;
    SocketAddress advertised_relayed;
    ByteBudget budget;
    std::vector<TurnPermission> permissions;
    std::vector<ChannelBinding> channels;
    std::uint64_t slab_token = 0;
    // Pays for the Refresh, CreatePermission and ChannelBind requests on its own 5-tuple that
    // carry its own credentials: the key their MESSAGE-INTEGRITY is checked with.
    AllocationRequestBudget request_budget{MonoTime{}};
    Md5Digest integrity_key{};
    // Out of the table; the record itself stays until the end of the step, so that whoever up
    // the stack still holds it reads no freed memory.
    bool removed = false;
};

inline bool is_live(const TurnAllocation& a, MonoTime now) { return now < a.expiry; }

// Readiness tokens: a relay socket is registered under its slab token (low bits 00), the client
// socket of the same allocation under that token with this bit set (low bits 10).
inline constexpr std::uint64_t client_socket_bit = 2;

// A removed allocation's client socket stays open and read this long: one that closed at once
// would drop whatever the client sent in the instant before (a request right after its
// Refresh 0, say).
inline constexpr std::chrono::seconds client_socket_grace{2};
// Datagrams taken from a client socket as it closes, at most.
inline constexpr std::size_t max_held_datagrams = 256;

// A datagram that was still queued on a client socket when it closed: the loop handles it as
// the listener would have.
struct HeldDatagram {
    SocketAddress source;
    Bytes bytes;
};

// What the table needs from the loop around the sockets it closes.
class SocketHooks {
public:
    // Sends whatever waits to go out: nothing may wait on a socket that closes.
    virtual void flush_before_close() = 0;
    // A descriptor was freed: listeners that ran out of descriptors may accept again.
    virtual void descriptor_freed() = 0;

protected:
    ~SocketHooks() = default;
};

// A client socket found by its token: a live allocation's, or a removed one's still closing.
struct ClientSocketRef {
    int fd = -1;
    SocketAddress connected_to;
    ClientKey key;
    TurnAllocation* allocation = nullptr;  // null while closing
};

class Allocations {
public:
    // `listener` is the UDP listener's bound address, which client sockets share;
    // `after_client_socket_bind` runs between binding a client socket and connecting it.
    Allocations(const TurnServerConfig& config, SocketAddress listener, Poller& poller, SocketHooks& hooks,
                std::function<void()> after_client_socket_bind);
    ~Allocations();
    Allocations(const Allocations&) = delete;
    Allocations& operator=(const Allocations&) = delete;

    TurnAllocation* find(const ClientKey& key);
    std::size_t size() const { return table_.size(); }
    std::size_t count_user(std::string_view username) const;

    // A new allocation for `key` expiring at `expiry`, with a relay socket on the next free relay
    // port and, for an IPv4 UDP client on a concrete IPv4 listener, a client socket; nullptr
    // (and nothing left behind) when no relay socket could be bound and registered.
    TurnAllocation* create(const ClientKey& key, std::string_view username, const TransactionId& transaction_id,
                           MonoTime expiry, MonoTime now);
    // Removes the allocation of `key`, if any: its relay socket closes, its client socket closes
    // after the grace.
    void remove(const ClientKey& key, MonoTime now);
    // Removes the allocations that expired, closes the client sockets whose grace ended, and
    // drops the permissions and channels that expired.
    void expire(MonoTime now);

    // The live allocation whose relay socket is registered under `token`; nullptr for a stale
    // token or an expired allocation, whose relay socket is not read.
    TurnAllocation* relay_socket_owner(std::uint64_t token, MonoTime now);
    // The client socket registered under `token` (with client_socket_bit).
    std::optional<ClientSocketRef> client_socket(std::uint64_t token);

    // Datagrams taken from closed client sockets, oldest first.
    bool has_held() const { return !held_.empty(); }
    HeldDatagram take_held();

    const RelayPorts& ports() const { return ports_; }
    PeerPolicyView policy() const { return {config_, ports_.used_local(), ports_.used_public()}; }
    // Drops from every allocation the permissions and channel bindings whose peer `keep` refuses.
    void keep_peers(const std::function<bool(const IpAddress&)>& keep);

    // The step is over: removed records go.
    void end_step() { retired_.clear(); }

private:
    // The client socket of a removed allocation, until its grace ends.
    struct ClosingClientSocket {
        ClientKey key;
        net::UniqueFd fd;
        std::uint64_t token = 0;
        MonoTime close_at;
    };
    // What a token names: an allocation (its relay socket and, while it lives, its client
    // socket), or a removed allocation's client socket.
    struct SlabEntry {
        TurnAllocation* allocation = nullptr;
        ClosingClientSocket* closing = nullptr;
    };

    net::UniqueFd open_client_socket(const ClientKey& key, std::uint64_t token);
    void close_client_socket_of(const ClientKey& key);
    void finish_closing(ClosingClientSocket& c);
    void hold_queued_datagrams(int fd);

    const TurnServerConfig& config_;
    SocketAddress listener_;
    Poller& poller_;
    SocketHooks& hooks_;
    std::function<void()> after_client_socket_bind_;
    std::unordered_map<ClientKey, std::unique_ptr<TurnAllocation>, ClientKeyHash> table_;
    RelaySlab<SlabEntry> slab_;
    RelayPorts ports_;
    std::vector<std::unique_ptr<ClosingClientSocket>> closing_;
    std::deque<HeldDatagram> held_;
    std::vector<std::unique_ptr<TurnAllocation>> retired_;
};

}  // namespace vemo::relay
