#include "relay/allocations.hpp"

#include <algorithm>
#include <cassert>

#include "net/datagram.hpp"
#include "net/socket.hpp"

namespace vemo::relay {
namespace {

// Room for any UDP datagram.
constexpr std::size_t largest_datagram = 65536;

}  // namespace

Allocations::Allocations(const TurnServerConfig& config, SocketAddress listener, Poller& poller, SocketHooks& hooks,
                         std::function<void()> after_client_socket_bind)
    : config_(config),
      listener_(listener),
      poller_(poller),
      hooks_(hooks),
      after_client_socket_bind_(std::move(after_client_socket_bind)),
      ports_(config) {}

Allocations::~Allocations() = default;

TurnAllocation* Allocations::find(const ClientKey& key) {
    auto it = table_.find(key);
    return it == table_.end() ? nullptr : it->second.get();
}

std::size_t Allocations::count_user(std::string_view username) const {
    return static_cast<std::size_t>(
        std::count_if(table_.begin(), table_.end(), [&](const auto& e) { return e.second->username == username; }));
}

TurnAllocation* Allocations::create(const ClientKey& key, std::string_view username,
                                    const TransactionId& transaction_id, MonoTime expiry, MonoTime now) {
    // A UDP socket on relay_ip and the next free relay port.
    std::optional<net::UniqueFd> socket;
    SocketAddress address;
    address.ip = config_.relay_ip;
    auto walk = ports_.walk();
    while (auto port = walk.next()) {
        address.port = *port;
        auto fd = net::open_bound_udp(address, false);
        if (fd) {
            socket = std::move(*fd);
            break;
        }
        if (fd.error() != std::errc::address_in_use) break;
    }
    if (!socket) return nullptr;

    auto a = std::make_unique<TurnAllocation>();
    std::uint64_t token = slab_.insert({a.get(), nullptr});
    auto bound = net::local_address(socket->get());
    if (!bound || poller_.add(socket->get(), token)) {
        slab_.remove(token);
        return nullptr;
    }
    a->key = key;
    a->username = std::string(username);
    a->transaction_id = transaction_id;
    a->local_relayed = *bound;
    a->advertised_relayed = *bound;
    if (config_.advertised_ip) a->advertised_relayed.ip = *config_.advertised_ip;
    a->advertised_relayed.port = ports_.public_port(bound->port);
    a->client_socket = open_client_socket(key, token);
    if (a->client_socket) a->client_address = key.udp;
    a->relay_socket = std::move(*socket);
    a->expiry = expiry;
    a->budget = ByteBudget::full(config_.allocation_bytes_per_second, now);
    a->request_budget = AllocationRequestBudget(now);
    a->slab_token = token;
    ports_.add(a->local_relayed.port, a->advertised_relayed.port);
    TurnAllocation* stored = a.get();
    table_.emplace(key, std::move(a));
    return stored;
}

// A socket of the listener's own address and port connected to the client, so the client's
// datagrams arrive there and its answers leave from there. IPv4 UDP clients on a concrete IPv4
// listener only.
net::UniqueFd Allocations::open_client_socket(const ClientKey& key, std::uint64_t token) {
    if (key.kind != ClientKey::Kind::Udp || !key.udp.ip.is_v4() || !listener_.ip.is_v4() ||
        listener_.ip.is_unspecified())
        return {};
    // Two sockets connected to the same client would split its datagrams between them.
    close_client_socket_of(key);
    auto fd = net::open_bound_udp(listener_, true);
    if (!fd) return {};
    if (after_client_socket_bind_) after_client_socket_bind_();
    if (net::connect_to(fd->get(), key.udp)) return {};
    if (poller_.add(fd->get(), token | client_socket_bit)) return {};
    return std::move(*fd);
}

void Allocations::remove(const ClientKey& key, MonoTime now) {
    auto it = table_.find(key);
    if (it == table_.end()) return;
    hooks_.flush_before_close();
    std::unique_ptr<TurnAllocation> a = std::move(it->second);
    table_.erase(it);
    a->removed = true;
    SlabEntry* entry = slab_.find(a->slab_token);
    assert(entry && entry->allocation == a.get());
    bool slab_entry_kept = false;
    if (a->client_socket) {
        // The socket stays open and read for a while (its datagrams then get the listener's
        // handling), then closes; its slab entry stays taken until then.
        closing_.push_back(std::make_unique<ClosingClientSocket>(
            ClosingClientSocket{key, std::move(a->client_socket), a->slab_token, now + client_socket_grace}));
        entry->allocation = nullptr;
        entry->closing = closing_.back().get();
        slab_entry_kept = true;
    }
    ports_.remove(a->local_relayed.port, a->advertised_relayed.port);
    poller_.remove(a->relay_socket.get());
    a->relay_socket.reset();
    if (!slab_entry_kept) slab_.remove(a->slab_token);
    a->permissions.clear();
    a->channels.clear();
    retired_.push_back(std::move(a));
    hooks_.descriptor_freed();
}

// Closes a removed allocation's client socket for `key` now (before the client gets a new one),
// keeping what was queued on it.
void Allocations::close_client_socket_of(const ClientKey& key) {
    auto it = std::find_if(closing_.begin(), closing_.end(), [&](const auto& c) { return c->key == key; });
    if (it == closing_.end()) return;
    finish_closing(**it);
    closing_.erase(it);
    hooks_.descriptor_freed();
}

// Takes what is queued on a closing client socket, then closes it and frees its slab entry.
void Allocations::finish_closing(ClosingClientSocket& c) {
    hold_queued_datagrams(c.fd.get());
    poller_.remove(c.fd.get());
    c.fd.reset();
    slab_.remove(c.token);
}

// Reads what waits on a client socket about to close (bounded by the socket's receive queue and
// a count).
void Allocations::hold_queued_datagrams(int fd) {
    std::vector<std::uint8_t> buffer(largest_datagram);
    for (std::size_t i = 0; i < max_held_datagrams; ++i) {
        SocketAddress source;
        auto r = net::receive_datagram(fd, buffer, source, std::chrono::milliseconds(0));
        if (r.status == net::IoStatus::Failed && net::is_datagram_soft_error(r.error)) continue;
        if (r.status != net::IoStatus::Ok) return;
        held_.push_back({source, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes))});
    }
}

HeldDatagram Allocations::take_held() {
    HeldDatagram d = std::move(held_.front());
    held_.pop_front();
    return d;
}

void Allocations::expire(MonoTime now) {
    std::vector<ClientKey> expired;
    for (auto& [key, a] : table_)
        if (a->expiry <= now) expired.push_back(key);
    for (const auto& key : expired) remove(key, now);
    std::erase_if(closing_, [&](const std::unique_ptr<ClosingClientSocket>& c) {
        if (c->close_at > now) return false;
        finish_closing(*c);
        return true;
    });
    for (auto& [key, a] : table_) {
        std::erase_if(a->permissions, [&](const TurnPermission& p) { return p.expiry <= now; });
        std::erase_if(a->channels, [&](const ChannelBinding& c) { return c.expiry <= now; });
    }
}

TurnAllocation* Allocations::relay_socket_owner(std::uint64_t token, MonoTime now) {
    SlabEntry* e = slab_.find(token);
    if (!e || !e->allocation || now >= e->allocation->expiry) return nullptr;
    return e->allocation;
}

std::optional<ClientSocketRef> Allocations::client_socket(std::uint64_t token) {
    SlabEntry* e = slab_.find(token & ~client_socket_bit);
    if (!e) return std::nullopt;
    if (TurnAllocation* a = e->allocation; a && a->client_socket)
        return ClientSocketRef{a->client_socket.get(), a->client_address, a->key, a};
    if (e->closing) return ClientSocketRef{e->closing->fd.get(), e->closing->key.udp, e->closing->key, nullptr};
    return std::nullopt;
}

void Allocations::keep_peers(const std::function<bool(const IpAddress&)>& keep) {
    for (auto& [key, a] : table_) {
        std::erase_if(a->permissions, [&](const TurnPermission& p) { return !keep(p.ip); });
        std::erase_if(a->channels, [&](const ChannelBinding& c) { return !keep(c.peer.ip); });
    }
}

}  // namespace vemo::relay
