// The TURN server's loop: one step waits for readiness, receives what became readable a batch at
// a time, hands each message on by its kind (ChannelData and Send indications to the data path,
// requests to the request handlers, whose answers it sends), sends what the data path relayed,
// serves stream connections with work, and runs the timers. The allocations, the connections,
// the way out, the data path and the requests each live in their own file.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/datagram.hpp"
#include "net/datagram_batch.hpp"
#include "net/socket.hpp"
#include "relay/allocations.hpp"
#include "relay/connections.hpp"
#include "relay/random_ids.hpp"
#include "relay/relaying.hpp"
#include "relay/requests.hpp"
#include "relay/server_outbox.hpp"
#include "relay/stream_framer.hpp"

namespace vemo::relay {

std::string TurnStartError::text() const {
    if (!os_error) return message;
    return message + ": " + os_error.message();
}

namespace {

// Per-step limits.
constexpr std::size_t max_events = 1024;
constexpr std::size_t receive_batch_slots = 16;  // datagrams per receive call
constexpr std::size_t outbox_capacity = 64;
constexpr std::size_t datagrams_per_socket_step = 64;
constexpr std::size_t accepts_per_step = 64;
constexpr std::size_t stream_reads_per_step = 16;
constexpr std::size_t stream_bytes_per_step = 131072;
constexpr std::size_t stream_messages_per_step = 64;

// Readiness tokens of the listeners; the allocations' sockets have slab tokens (multiples of 4,
// with client_socket_bit for a client socket) and connections 4 * n + 3.
constexpr std::uint64_t udp_listener_token = 0;
constexpr std::uint64_t tcp_listener_token = 1;
// Low bits 10 like a client socket, but slab entry 0 never exists.
constexpr std::uint64_t tls_listener_token = 2;

}  // namespace

struct TurnServer::State final : SocketHooks {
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
    std::vector<ReadyEvent> events;
    std::vector<std::uint64_t> pending_sockets;  // sockets left readable at a step's cap
    std::vector<std::uint64_t> pending_now;      // the previous step's, being served
    // Receive slots of receive_buffer_size bytes, each datagram at relay_payload_offset so that
    // a relayed payload gets its header written in front of it.
    std::unique_ptr<net::DatagramBatch> datagrams;
    MonoTime next_housekeeping;
    std::optional<ByteBudget> global_budget;
    TurnCounters counters;
    std::unique_ptr<RandomIds> random_ids;
    std::uint64_t connection_counter = 3;
    bool accept_blocked = false;  // out of descriptors: try the listener again later
    bool tls_accept_blocked = false;

    std::optional<Allocations> allocations;
    std::optional<Connections> connections;
    // Relayed datagrams wait here until the batch they came from is done: one call per socket
    // then carries them all. Their bytes stay in the receive slots or stream buffers meanwhile.
    std::optional<ServerOutbox> outbox;
    std::optional<Relaying> relaying;
    std::optional<TurnRequests> requests;

    void flush_before_close() override { outbox->flush(); }
    void descriptor_freed() override { retry_blocked_accepts(); }

    // Listeners that ran out of descriptors are tried again in the next step.
    void retry_blocked_accepts() {
        if (accept_blocked) pending_sockets.push_back(tcp_listener_token);
        if (tls_accept_blocked) pending_sockets.push_back(tls_listener_token);
    }
};

using State = TurnServer::State;

// ---- construction ----------------------------------------------------------------------------

TurnServer::TurnServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
TurnServer::~TurnServer() = default;

Result<std::unique_ptr<TurnServer>, TurnStartError> TurnServer::create(TurnServerConfig config, TurnServerEnv env,
                                                                       std::optional<TlsListener> tls) {
    if (auto message = check_turn_server_config(config)) return TurnStartError{std::string(*message), {}};

    auto s = std::make_unique<State>();
    s->config = std::move(config);
    s->env = std::move(env);
    s->clock = s->env.clock ? s->env.clock : &system_turn_clock();
    if (!s->env.random) s->env.random = os_random;

    auto poller = s->env.make_poller ? s->env.make_poller() : make_epoll_poller();
    if (!poller) return TurnStartError{"readiness queue", poller.error()};
    s->poller = std::move(*poller);

    // With port 0 the system picks the UDP port; the TCP port is then taken as well, which can
    // fail when a TCP socket already holds that number: pick again a few times.
    int attempts = s->config.listen.port == 0 ? 16 : 1;
    for (int attempt = 1;; ++attempt) {
        auto udp = net::open_bound_udp(s->config.listen, true);
        if (!udp) return TurnStartError{"UDP listener", udp.error()};
        auto bound = net::local_address(udp->get());
        if (!bound) return TurnStartError{"UDP listener", bound.error()};
        auto tcp = net::open_tcp_listener(*bound, 128);
        if (!tcp) {
            if (tcp.error() == std::errc::address_in_use && attempt < attempts) continue;
            return TurnStartError{"TCP listener", tcp.error()};
        }
        auto tcp_bound = net::local_address(tcp->get());
        if (!tcp_bound) return TurnStartError{"TCP listener", tcp_bound.error()};
        s->udp_listener = std::move(*udp);
        s->udp_bound = *bound;
        s->tcp_listener = std::move(*tcp);
        s->tcp_bound = *tcp_bound;
        break;
    }
    if (auto ec = s->poller->add(s->udp_listener.get(), udp_listener_token)) return TurnStartError{"UDP listener", ec};
    if (auto ec = s->poller->add(s->tcp_listener.get(), tcp_listener_token)) return TurnStartError{"TCP listener", ec};
    if (tls) {
        if (!tls->wrap) return TurnStartError{"TLS listener", std::make_error_code(std::errc::invalid_argument)};
        auto listener = net::open_tcp_listener(tls->address, 128);
        if (!listener) return TurnStartError{"TLS listener", listener.error()};
        auto bound = net::local_address(listener->get());
        if (!bound) return TurnStartError{"TLS listener", bound.error()};
        if (auto ec = s->poller->add(listener->get(), tls_listener_token)) return TurnStartError{"TLS listener", ec};
        s->tls_listener = std::move(*listener);
        s->tls_bound = *bound;
        s->tls_wrap = std::move(tls->wrap);
    }

    s->events.resize(max_events);

    NonceKey nonce_key;
    std::array<std::uint8_t, 8> limit_seed;
    if (!s->env.random(nonce_key) || !s->env.random(limit_seed))
        return TurnStartError{std::string(config_message::randomness), {}};
    s->random_ids = std::make_unique<RandomIds>(s->env.random);

    s->datagrams =
        std::make_unique<net::DatagramBatch>(receive_batch_slots, receive_buffer_size, relay_payload_offset, 4);
    s->now = s->clock->monotonic();
    if (s->config.global_bytes_per_second)
        s->global_budget = ByteBudget::full(*s->config.global_bytes_per_second, s->now);
    s->next_housekeeping = s->now + std::chrono::seconds(1);

    std::uint64_t seed;
    std::memcpy(&seed, limit_seed.data(), sizeof seed);
    s->allocations.emplace(s->config, s->udp_bound, *s->poller, *s, s->env.after_client_socket_bind);
    s->connections.emplace(*s->poller, *s->allocations, *s, s->counters);
    s->outbox.emplace(outbox_capacity, s->udp_listener.get(), *s->allocations, *s->connections, s->counters, s->now);
    s->relaying.emplace(s->config, *s->allocations, s->global_budget, *s->random_ids, s->counters, *s->outbox);
    s->requests.emplace(s->config, *s->clock, *s->allocations, nonce_key, RequestLimit(s->now, seed));
    return std::unique_ptr<TurnServer>(new TurnServer(std::move(s)));
}

// ---- the step --------------------------------------------------------------------------------

namespace {

// The client's allocation: the one whose client socket the message came through while that one
// stands (no lookup on the data path), else the table's for the key.
TurnAllocation* allocation_of(State& s, const ClientKey& key, TurnAllocation* via) {
    return via && !via->removed ? via : s.allocations->find(key);
}

// One message from a client, handed on by its kind; anything else is dropped unanswered.
void handle_message(State& s, const ClientKey& key, const SocketAddress& client, ByteView bytes, TurnAllocation* via) {
    Accepted accepted = accept_message(bytes);
    if (auto* frame = std::get_if<ChannelDataFrame>(&accepted))
        return s.relaying->channel_data(allocation_of(s, key, via), *frame, s.now);
    auto* m = std::get_if<StunMessage>(&accepted);
    if (!m) return;
    if (m->cls == StunClass::Request) {
        TurnReply reply = s.requests->handle(key, client, *m, s.now);
        if (!reply.message.empty()) s.outbox->answer(key, reply.message);
        if (reply.remove_allocation) s.allocations->remove(key, s.now);
    } else if (m->cls == StunClass::Indication && m->method == stun_method::send) {
        s.relaying->send_indication(allocation_of(s, key, via), *m, s.now);
    }
}

// Datagrams that were still queued on client sockets as they closed, handled as the listener's
// own, oldest first. One may close another client socket and so hold more, which this loop
// takes too.
void handle_held_datagrams(State& s) {
    while (s.allocations->has_held()) {
        HeldDatagram d = s.allocations->take_held();
        handle_message(s, ClientKey::for_udp(d.source), d.source, d.bytes, nullptr);
        s.outbox->flush();  // relayed data may point into d.bytes
    }
}

// A client's message, then what its handling took from a closing client socket.
void take_message(State& s, const ClientKey& key, const SocketAddress& client, ByteView bytes, TurnAllocation* via) {
    handle_message(s, key, client, bytes, via);
    handle_held_datagrams(s);
}

void accept_connections(State& s, std::uint64_t listener_token) {
    bool tls = listener_token == tls_listener_token;
    bool& blocked = tls ? s.tls_accept_blocked : s.accept_blocked;
    int listener = tls ? s.tls_listener.get() : s.tcp_listener.get();
    for (std::size_t i = 0; i < accepts_per_step; ++i) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int e = errno;
            if (e == EINTR) {
                --i;
                continue;
            }
            if (e == EAGAIN || e == EWOULDBLOCK) {
                blocked = false;
                return;
            }
            // A connection that failed on its way in; the next one may be fine.
            if (e == ECONNABORTED || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN ||
                e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH)
                continue;
            // Out of descriptors or memory (or anything else): the backlog still waits, and
            // with edge-triggered readiness no new event may come for it. Try again at the
            // next housekeeping or as soon as a descriptor is freed.
            blocked = true;
            return;
        }
        UniqueFd socket(fd);
        blocked = false;
        if (s.connections->size() >= s.config.max_tcp_connections) continue;  // closed at once
        std::uint64_t id = 4 * s.connection_counter + 3;
        ++s.connection_counter;
        int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) continue;
        auto transport = tls ? s.tls_wrap(std::move(socket)) : make_tcp_transport(std::move(socket));
        if (!transport) continue;
        s.connections->add(id, std::move(transport), from_sockaddr(ss), s.now);
    }
    s.pending_sockets.push_back(listener_token);
}

// Reads one socket a batch at a time until its queue is empty or the step's share is taken; a
// socket left at its share is served first in the next step. A batch shorter than asked for
// left the queue empty, so the drain ends there without a call that would only say so.
// `socket()` names the descriptor to read before each batch (-1: stop reading), `handle(batch,
// count)` takes a batch and says whether to read on; the outbox is flushed after each batch.
template <class Socket, class Handle>
void drain_datagrams(State& s, std::uint64_t token, Socket socket, Handle handle) {
    net::DatagramBatch& batch = *s.datagrams;
    for (std::size_t taken = 0; taken < datagrams_per_socket_step;) {
        int fd = socket();
        if (fd < 0) return;
        std::size_t want = std::min(batch.slots(), datagrams_per_socket_step - taken);
        auto r = batch.receive(fd, want);
        if (r.status == IoStatus::WouldBlock) return;
        if (r.status != IoStatus::Ok) {
            // An ICMP error about an earlier datagram: the queue behind it is still there.
            if (net::is_datagram_soft_error(r.error)) {
                ++taken;
                continue;
            }
            return;
        }
        bool more = handle(batch, r.bytes);
        s.outbox->flush();
        if (!more) return;
        taken += r.bytes;
        if (r.bytes < want) return;
    }
    s.pending_sockets.push_back(token);
}

ByteView received(const net::DatagramBatch& batch, std::size_t i) {
    return {batch.slot(i) + relay_payload_offset, batch.size(i)};
}

void drain_udp_listener(State& s) {
    drain_datagrams(
        s, udp_listener_token, [&] { return s.udp_listener.get(); },
        [&](net::DatagramBatch& batch, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                SocketAddress source = batch.source(i);
                take_message(s, ClientKey::for_udp(source), source, received(batch, i), nullptr);
            }
            return true;
        });
}

void drain_client_socket(State& s, std::uint64_t token) {
    std::optional<ClientSocketRef> client;
    auto socket = [&] {
        client = s.allocations->client_socket(token);
        return client ? client->fd : -1;
    };
    drain_datagrams(s, token, socket, [&](net::DatagramBatch& batch, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            SocketAddress source = batch.source(i);
            // Between bind and connect the socket shared the listener's port and may have taken
            // another client's datagram: that one belongs to the listener's path. A closing
            // socket's own datagrams get the listener's handling too (it names no allocation).
            if (source == client->connected_to)
                take_message(s, client->key, source, received(batch, i), client->allocation);
            else
                take_message(s, ClientKey::for_udp(source), source, received(batch, i), nullptr);
        }
        return true;
    });
}

void drain_relay_socket(State& s, std::uint64_t token) {
    TurnAllocation* a = nullptr;
    auto socket = [&] {
        a = s.allocations->relay_socket_owner(token, s.now);
        return a ? a->relay_socket.get() : -1;
    };
    drain_datagrams(s, token, socket, [&](net::DatagramBatch& batch, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            // Relaying one datagram can close a stream client and its allocation with it.
            if (a->removed) return false;
            s.relaying->from_peer(*a, batch.source(i), batch.slot(i), batch.size(i), s.now);
        }
        return true;
    });
}

void handle_readable(State& s, std::uint64_t token) {
    if (token == udp_listener_token) return drain_udp_listener(s);
    if (token == tcp_listener_token || token == tls_listener_token) return accept_connections(s, token);
    switch (token & 3) {
        case 3:
            if (TurnConnection* c = s.connections->find(token)) s.connections->mark_ready(*c);
            return;
        case 2: return drain_client_socket(s, token);
        case 0: return drain_relay_socket(s, token);
        default: return;
    }
}

void serve_connection(State& s, std::uint64_t id) {
    TurnConnection* c = s.connections->find(id);
    if (!c) return;
    c->queued = false;
    std::size_t reads = 0, bytes_read = 0, messages = 0;
    bool again = false;
    for (;;) {
        // Frame and handle what is buffered.
        while (messages < stream_messages_per_step) {
            auto f = frame_stream(c->input.pending());
            if (f.kind == StreamFrame::Kind::Broken) return s.connections->close(id, s.now);
            if (f.kind == StreamFrame::Kind::NeedMore) break;
            ByteView frame(c->input.data.get() + c->input.begin, f.length);
            c->input.begin += f.length;
            SocketAddress client = c->client;
            take_message(s, ClientKey::for_stream(id), client, frame, nullptr);
            ++messages;
            c = s.connections->find(id);
            if (!c) return;
        }
        // Relayed frames still point into the input buffer, which is about to move.
        s.outbox->flush();
        if (messages >= stream_messages_per_step) {
            again = true;
            break;
        }
        c->input.compact();
        if (reads >= stream_reads_per_step || bytes_read >= stream_bytes_per_step) {
            again = true;
            break;
        }
        std::size_t room = max_stream_buffer - c->input.size();
        if (room == 0) return s.connections->close(id, s.now);  // stream input limit
        std::size_t want = std::min({room, receive_buffer_size, stream_bytes_per_step - bytes_read});
        c->input.reserve_total(c->input.end + want);
        auto r = c->transport->read({c->input.data.get() + c->input.end, want});
        ++reads;
        if (r.status == IoStatus::Ok) {
            c->input.end += r.bytes;
            bytes_read += r.bytes;
            c->last_activity = s.now;
            continue;
        }
        if (r.status == IoStatus::WouldBlock) break;
        return s.connections->close(id, s.now);  // end of stream or a read error
    }
    if (again) s.connections->mark_ready(*c);
    if (!s.connections->write(*c)) s.connections->close(id, s.now);
}

void housekeeping(State& s) {
    s.allocations->expire(s.now);
    s.connections->close_idle(s.now);
    s.retry_blocked_accepts();
    s.next_housekeeping = s.now + std::chrono::seconds(1);
}

}  // namespace

Result<void, std::error_code> TurnServer::poll_once(std::chrono::nanoseconds timeout) {
    State& s = *state_;
    timeout = std::clamp(timeout, std::chrono::nanoseconds(0), std::chrono::nanoseconds(999999999));
    s.now = s.clock->monotonic();
    std::chrono::nanoseconds wait = timeout;
    if (s.connections->ready_count() > 0 || !s.pending_sockets.empty()) {
        wait = std::chrono::nanoseconds(0);
    } else if (s.now >= s.next_housekeeping) {
        wait = std::chrono::nanoseconds(0);
    } else {
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(s.next_housekeeping - s.now);
        if (left < std::chrono::seconds(1)) wait = std::min(wait, left);
    }
    auto n = s.poller->wait(s.events, wait);
    if (!n) {
        if (n.error() == std::errc::interrupted) return {};
        return n.error();
    }
    s.now = s.clock->monotonic();

    // Sockets left readable at the previous step's cap come first, then the new events.
    std::swap(s.pending_now, s.pending_sockets);
    for (auto token : s.pending_now) handle_readable(s, token);
    s.pending_now.clear();
    for (std::size_t i = 0; i < *n; ++i) handle_readable(s, s.events[i].token);

    for (std::size_t todo = s.connections->ready_count(); todo > 0; --todo) {
        auto id = s.connections->next_ready();
        if (!id) break;
        serve_connection(s, *id);
    }

    if (s.now >= s.next_housekeeping) housekeeping(s);
    handle_held_datagrams(s);  // from allocations that expired
    s.outbox->flush();
    s.connections->end_step();
    s.allocations->end_step();
    return {};
}

// ---- read by the owner -----------------------------------------------------------------------

const TurnServerConfig& TurnServer::config() const { return state_->config; }
std::size_t TurnServer::allocation_count() const { return state_->allocations->size(); }
std::size_t TurnServer::connection_count() const { return state_->connections->size(); }
TurnCounters TurnServer::counters() const { return state_->counters; }
std::optional<std::uint64_t> TurnServer::last_external_allocation() const {
    return state_->requests->last_external_allocation();
}
std::vector<std::uint16_t> TurnServer::used_local_ports() const {
    return state_->allocations->ports().used_local().to_vector();
}
SocketAddress TurnServer::udp_address() const { return state_->udp_bound; }
SocketAddress TurnServer::tcp_address() const { return state_->tcp_bound; }
std::optional<SocketAddress> TurnServer::tls_address() const {
    if (!state_->tls_listener) return std::nullopt;
    return state_->tls_bound;
}

bool TurnServer::set_peer_aliases(const std::set<Ipv4Octets>& aliases) {
    State& s = *state_;
    if (!s.config.peer_bridging || aliases.size() > max_peer_aliases) return false;
    for (const auto& a : aliases)
        if (!is_bridge_address(a) || IpAddress::v4(a) == s.config.relay_ip) return false;
    s.config.peer_aliases = aliases;
    s.allocations->keep_peers([&](const IpAddress& ip) {
        return ip.is_v4() && (aliases.contains(ip.v4_octets()) || ip == s.config.relay_ip);
    });
    return true;
}

}  // namespace vemo::relay
