#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "relay/server_state.hpp"

namespace vemo::relay {

// ---- small pieces ---------------------------------------------------------------------------

std::uint64_t RelaySlab::insert(const ClientKey& key) {
    std::size_t index;
    std::uint64_t generation = 0;
    if (!free_.empty()) {
        index = free_.back();
        free_.pop_back();
        generation = (entries_[index].token >> 32) + 1;
    } else {
        index = entries_.size();
        entries_.emplace_back();
    }
    std::uint64_t token = ((generation & 0xFFFFFFFFull) << 32) | (static_cast<std::uint64_t>(index + 1) * 4);
    entries_[index].token = token;
    entries_[index].key = key;
    return token;
}

const ClientKey* RelaySlab::find(std::uint64_t token) const {
    std::size_t slot = static_cast<std::size_t>((token & 0xFFFFFFFFull) / 4);
    if (slot == 0 || slot > entries_.size()) return nullptr;
    const Entry& e = entries_[slot - 1];
    if (e.token != token || !e.key) return nullptr;
    return &*e.key;
}

void RelaySlab::remove(std::uint64_t token) {
    std::size_t slot = static_cast<std::size_t>((token & 0xFFFFFFFFull) / 4);
    if (slot == 0 || slot > entries_.size()) return;
    Entry& e = entries_[slot - 1];
    if (e.token != token || !e.key) return;
    e.key.reset();
    free_.push_back(slot - 1);
}

void StreamBuffer::compact() {
    if (begin == 0) return;
    if (end > begin) std::memmove(data.get(), data.get() + begin, end - begin);
    end -= begin;
    begin = 0;
}

void StreamBuffer::reserve_total(std::size_t total) {
    if (total <= capacity) return;
    std::size_t grown = std::max<std::size_t>(capacity ? capacity : 4096, 4096);
    while (grown < total) grown *= 2;
    grown = std::min(grown, max_stream_buffer);
    if (grown < total) grown = total;
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
    if (end > begin) std::memcpy(fresh.get(), data.get() + begin, end - begin);
    end -= begin;
    begin = 0;
    data = std::move(fresh);
    capacity = grown;
}

bool RandomIds::next(TransactionId& out) {
    if (used_ + out.size() > pool_.size()) {
        if (!source_(pool_)) return false;
        used_ = 0;
    }
    std::memcpy(out.data(), pool_.data() + used_, out.size());
    // Each id is handed out once.
    std::memset(pool_.data() + used_, 0, out.size());
    used_ += out.size();
    return true;
}

std::string TurnStartError::text() const {
    if (!os_error) return message;
    return message + ": " + os_error.message();
}

// ---- output to clients -----------------------------------------------------------------------

namespace {

// Writes queued output; false on a transport failure.
bool flush_output(TurnConnection& c) {
    while (c.output.size() > 0) {
        auto r = c.transport->write(c.output.pending());
        if (r.status == IoStatus::Failed) return false;
        if (r.status == IoStatus::WouldBlock || r.bytes == 0) break;
        c.output.begin += r.bytes;
    }
    if (c.output.size() == 0) c.output.clear();
    return true;
}

// Registers or drops write interest when the output-pending state changed.
bool update_write_interest(State& s, TurnConnection& c) {
    bool pending = c.output.size() > 0 || c.transport->wants_write();
    if (pending == c.write_registered) return true;
    if (s.poller->set_write_interest(c.transport->fd(), c.id, pending)) return false;
    c.write_registered = pending;
    return true;
}

bool send_to_stream(State& s, std::uint64_t id, ByteView bytes, bool relayed) {
    TurnConnection* c = s.find_connection(id);
    if (!c) {
        if (relayed) ++s.counters.dropped;
        return false;
    }
    if (relayed) {
        auto room = [&] {
            return c->output.size() >= relayed_output_room ? 0 : relayed_output_room - c->output.size();
        };
        if (room() < bytes.size()) {
            if (!flush_output(*c) || !update_write_interest(s, *c)) {
                close_connection(s, id);
                ++s.counters.dropped;
                return false;
            }
            if (room() < bytes.size()) {
                ++s.counters.dropped;
                return false;
            }
        }
    }
    if (c->output.size() + bytes.size() > max_stream_buffer) {
        close_connection(s, id);  // stream output limit
        if (relayed) ++s.counters.dropped;
        return false;
    }
    if (c->output.end + bytes.size() > max_stream_buffer) c->output.compact();
    c->output.reserve_total(c->output.end + bytes.size());
    std::memcpy(c->output.data.get() + c->output.end, bytes.data(), bytes.size());
    c->output.end += bytes.size();
    c->last_activity = s.now;
    if (!flush_output(*c) || !update_write_interest(s, *c)) {
        close_connection(s, id);
        return false;
    }
    return true;
}

}  // namespace

bool send_to_client(State& s, const ClientKey& key, ByteView bytes, bool relayed, TurnAllocation* allocation) {
    if (key.kind == ClientKey::Kind::Stream) return send_to_stream(s, key.stream, bytes, relayed);
    if (!allocation) allocation = s.find_allocation(key);
    IoResult r;
    if (allocation && allocation->client_socket)
        r = send_datagram(allocation->client_socket.get(), bytes, nullptr);
    else
        r = send_datagram(s.udp_listener.get(), bytes, &key.udp);
    if (r.status != IoStatus::Ok) {
        ++s.counters.dropped;
        return false;
    }
    return true;
}

void queue_relayed_datagram(State& s, int fd, ByteView bytes, const SocketAddress* destination, std::size_t payload) {
    s.outbox->add(fd, bytes, destination, payload);
    if (s.outbox->full()) flush_outbox(s);
}

void queue_to_udp_client(State& s, TurnAllocation& a, ByteView bytes, std::size_t payload) {
    if (a.client_socket)
        queue_relayed_datagram(s, a.client_socket.get(), bytes, nullptr, payload);
    else
        queue_relayed_datagram(s, s.udp_listener.get(), bytes, &a.key.udp, payload);
}

void flush_outbox(State& s) {
    if (s.outbox->empty()) return;
    auto totals = s.outbox->flush();
    s.counters.relayed_packets += totals.sent;
    s.counters.relayed_bytes += totals.sent_weight;
    s.counters.dropped += totals.failed;
}

// ---- connections and allocations -------------------------------------------------------------

void close_connection(State& s, std::uint64_t id) {
    auto it = s.connections.find(id);
    if (it == s.connections.end()) return;
    std::unique_ptr<TurnConnection> c = std::move(it->second);
    s.connections.erase(it);
    if (c->queued) {
        auto q = std::find(s.ready_queue.begin(), s.ready_queue.end(), id);
        if (q != s.ready_queue.end()) s.ready_queue.erase(q);
        c->queued = false;
    }
    s.poller->remove(c->transport->fd());
    c->transport.reset();  // closes the socket; the buffers go at the end of the step
    s.retired_connections.push_back(std::move(c));
    remove_allocation(s, ClientKey::for_stream(id));
    retry_blocked_accepts(s);
}

namespace {

// Reads what waits on a client socket about to close into the state's held datagrams (bounded
// by the socket's receive queue and a count).
void hold_queued_datagrams(State& s, int fd) {
    std::vector<std::uint8_t> buffer(receive_buffer_size);
    for (std::size_t i = 0; i < max_held_datagrams; ++i) {
        SocketAddress source;
        auto r = net::receive_datagram(fd, buffer, source, std::chrono::milliseconds(0));
        if (r.status == IoStatus::Failed && is_datagram_soft_error(r.error)) continue;
        if (r.status != IoStatus::Ok) return;
        s.held_datagrams.push_back({source, Bytes(buffer.begin(), buffer.begin() + static_cast<long>(r.bytes))});
    }
}

// Takes what is queued on a closing client socket, then closes it and frees its slab entry.
void finish_closing(State& s, State::ClosingClientSocket& c) {
    hold_queued_datagrams(s, c.fd.get());
    s.poller->remove(c.fd.get());
    c.fd.reset();
    s.slab.remove(c.token);
}

}  // namespace

void close_client_socket_of(State& s, const ClientKey& key) {
    auto it = std::find_if(s.closing_client_sockets.begin(), s.closing_client_sockets.end(),
                           [&](const State::ClosingClientSocket& c) { return c.key == key; });
    if (it == s.closing_client_sockets.end()) return;
    finish_closing(s, *it);
    s.closing_client_sockets.erase(it);
    retry_blocked_accepts(s);
}

void remove_allocation(State& s, const ClientKey& key) {
    auto it = s.allocations.find(key);
    if (it == s.allocations.end()) return;
    flush_outbox(s);  // nothing may wait on a socket that closes
    std::unique_ptr<TurnAllocation> a = std::move(it->second);
    s.allocations.erase(it);
    bool slab_entry_kept = false;
    if (a->client_socket) {
        // Closing the socket now would drop what the client sent just before (a request right
        // after its Refresh 0, say): it stays open and read for a while, then closes.
        s.closing_client_sockets.push_back(
            {key, std::move(a->client_socket), a->slab_token, s.now + client_socket_grace});
        slab_entry_kept = true;
    }
    std::uint16_t local = a->local_relayed.port;
    std::uint16_t advertised = a->advertised_relayed.port;
    s.used_local_ports.erase(local);
    s.used_public_ports.erase(advertised);
    s.public_to_local.erase(advertised);
    s.local_to_public.erase(local);
    s.poller->remove(a->relay_socket.get());
    a->relay_socket.reset();
    if (!slab_entry_kept) s.slab.remove(a->slab_token);
    a->permissions.clear();
    a->channels.clear();
    s.retired_allocations.push_back(std::move(a));
    retry_blocked_accepts(s);
}

void retry_blocked_accepts(State& s) {
    if (s.accept_blocked) s.pending_sockets.push_back(tcp_listener_token);
    if (s.tls_accept_blocked) s.pending_sockets.push_back(tls_listener_token);
}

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
        auto udp = open_bound_udp(s->config.listen, true);
        if (!udp) return TurnStartError{"UDP listener", udp.error()};
        auto bound = local_address(udp->get());
        if (!bound) return TurnStartError{"UDP listener", bound.error()};
        auto tcp = open_tcp_listener(*bound, 128);
        if (!tcp) {
            if (tcp.error() == std::errc::address_in_use && attempt < attempts) continue;
            return TurnStartError{"TCP listener", tcp.error()};
        }
        auto tcp_bound = local_address(tcp->get());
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
        auto listener = open_tcp_listener(tls->address, 128);
        if (!listener) return TurnStartError{"TLS listener", listener.error()};
        auto bound = local_address(listener->get());
        if (!bound) return TurnStartError{"TLS listener", bound.error()};
        if (auto ec = s->poller->add(listener->get(), tls_listener_token)) return TurnStartError{"TLS listener", ec};
        s->tls_listener = std::move(*listener);
        s->tls_bound = *bound;
        s->tls_wrap = std::move(tls->wrap);
    }

    s->events.resize(max_events);
    if (s->config.relay_port_range) s->range_cursor = s->config.relay_port_range->first;

    std::array<std::uint8_t, 8> limit_seed;
    if (!s->env.random(s->nonce_key) || !s->env.random(limit_seed))
        return TurnStartError{std::string(config_message::randomness), {}};
    s->random_ids = std::make_unique<RandomIds>(s->env.random);

    s->datagrams = std::make_unique<DatagramBatch>(receive_batch_slots, receive_buffer_size, relay_payload_offset, 4);
    s->outbox = std::make_unique<DatagramOutbox>(outbox_capacity);
    s->now = s->clock->monotonic();
    std::uint64_t seed;
    std::memcpy(&seed, limit_seed.data(), sizeof seed);
    s->limiter = RequestLimit(s->now, seed);
    if (s->config.global_bytes_per_second)
        s->global_budget = ByteBudget::full(*s->config.global_bytes_per_second, s->now);
    s->next_housekeeping = s->now + std::chrono::seconds(1);
    return std::unique_ptr<TurnServer>(new TurnServer(std::move(s)));
}

// ---- the step --------------------------------------------------------------------------------

namespace {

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
        if (s.connections.size() >= s.config.max_tcp_connections) continue;  // closed at once
        std::uint64_t id = 4 * s.connection_counter + 3;
        ++s.connection_counter;
        int one = 1;
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) continue;
        auto transport = tls ? s.tls_wrap(std::move(socket)) : make_tcp_transport(std::move(socket));
        if (!transport || s.poller->add(fd, id)) continue;
        auto c = std::make_unique<TurnConnection>();
        c->id = id;
        c->transport = std::move(transport);
        c->client = from_sockaddr(ss);
        c->input.reserve_total(4096);
        c->output.reserve_total(4096);
        c->accepted = c->last_activity = s.now;
        s.connections.emplace(id, std::move(c));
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
    DatagramBatch& batch = *s.datagrams;
    for (std::size_t taken = 0; taken < datagrams_per_socket_step;) {
        int fd = socket();
        if (fd < 0) return;
        std::size_t want = std::min(batch.slots(), datagrams_per_socket_step - taken);
        auto r = batch.receive(fd, want);
        if (r.status == IoStatus::WouldBlock) return;
        if (r.status != IoStatus::Ok) {
            // An ICMP error about an earlier datagram: the queue behind it is still there.
            if (is_datagram_soft_error(r.error)) {
                ++taken;
                continue;
            }
            return;
        }
        bool more = handle(batch, r.bytes);
        flush_outbox(s);
        if (!more) return;
        taken += r.bytes;
        if (r.bytes < want) return;
    }
    s.pending_sockets.push_back(token);
}

void handle_held_datagrams(State& s);

// Sends a handler's answer to the client, then does what it implies.
void answer(State& s, const ClientKey& key, const TurnReply& reply) {
    if (!reply.message.empty()) send_to_client(s, key, reply.message, false);
    if (reply.remove_allocation) remove_allocation(s, key);
    handle_held_datagrams(s);
}

// Handles the datagrams taken from closed client sockets as the listener's own; one may remove
// another allocation and add more, which the same loop takes.
void handle_held_datagrams(State& s) {
    if (s.handling_held || s.held_datagrams.empty()) return;
    s.handling_held = true;
    while (!s.held_datagrams.empty()) {
        State::HeldDatagram d = std::move(s.held_datagrams.front());
        s.held_datagrams.pop_front();
        ClientKey key = ClientKey::for_udp(d.source);
        answer(s, key, handle_datagram(s, key, d.source, d.bytes));
        flush_outbox(s);  // relayed data may point into d.bytes
    }
    s.handling_held = false;
}

void drain_udp_listener(State& s) {
    drain_datagrams(
        s, udp_listener_token, [&] { return s.udp_listener.get(); },
        [&](DatagramBatch& batch, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) {
                SocketAddress source = batch.source(i);
                ClientKey key = ClientKey::for_udp(source);
                ByteView bytes(batch.slot(i) + relay_payload_offset, batch.size(i));
                answer(s, key, handle_datagram(s, key, source, bytes));
            }
            return true;
        });
}

void drain_client_socket(State& s, std::uint64_t token) {
    ClientKey key{};
    SocketAddress connected_to{};
    auto socket = [&] {
        const ClientKey* key_ptr = s.slab.find(token & ~client_socket_bit);
        if (!key_ptr) return -1;
        key = *key_ptr;
        TurnAllocation* a = s.find_allocation(key);
        if (a && a->client_socket && a->slab_token == (token & ~client_socket_bit)) {
            connected_to = a->client_address;
            return a->client_socket.get();
        }
        // The socket of a removed allocation, not yet closed: with no allocation for the key,
        // its datagrams get the listener's handling.
        for (const auto& c : s.closing_client_sockets)
            if (c.token == (token & ~client_socket_bit)) {
                connected_to = c.key.udp;
                return c.fd.get();
            }
        return -1;
    };
    drain_datagrams(s, token, socket, [&](DatagramBatch& batch, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            SocketAddress source = batch.source(i);
            ByteView bytes(batch.slot(i) + relay_payload_offset, batch.size(i));
            // Between bind and connect the socket shared the listener's port and may have taken
            // another client's datagram: that one belongs to the listener's path.
            if (source == connected_to) {
                answer(s, key, handle_datagram(s, key, source, bytes));
            } else {
                ClientKey other = ClientKey::for_udp(source);
                answer(s, other, handle_datagram(s, other, source, bytes));
            }
        }
        return true;
    });
}

void drain_relay_socket(State& s, std::uint64_t token) {
    ClientKey key{};
    auto socket = [&] {
        const ClientKey* key_ptr = s.slab.find(token);
        if (!key_ptr) return -1;
        key = *key_ptr;
        TurnAllocation* a = s.find_allocation(key);
        // An expired allocation's socket is not read; a token may outlive its allocation while
        // the client socket of that allocation closes.
        if (!a || a->slab_token != token || s.now >= a->expiry) return -1;
        return a->relay_socket.get();
    };
    drain_datagrams(s, token, socket, [&](DatagramBatch& batch, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            // Relaying one datagram can close a stream client and its allocation with it.
            TurnAllocation* a = s.find_allocation(key);
            if (!a) return false;
            relay_from_peer(s, *a, batch.source(i), batch.slot(i), batch.size(i));
        }
        return true;
    });
}

void handle_readable(State& s, std::uint64_t token) {
    if (token == udp_listener_token) return drain_udp_listener(s);
    if (token == tcp_listener_token || token == tls_listener_token) return accept_connections(s, token);
    switch (token & 3) {
        case 3: {
            TurnConnection* c = s.find_connection(token);
            if (c && !c->queued) {
                c->queued = true;
                s.ready_queue.push_back(token);
            }
            return;
        }
        case 2: return drain_client_socket(s, token);
        case 0: return drain_relay_socket(s, token);
        default: return;
    }
}

void serve_connection(State& s, std::uint64_t id) {
    TurnConnection* c = s.find_connection(id);
    if (!c) return;
    c->queued = false;
    std::size_t reads = 0, bytes_read = 0, messages = 0;
    bool again = false;
    for (;;) {
        // Frame and handle what is buffered.
        while (messages < stream_messages_per_step) {
            auto f = frame_stream(c->input.pending());
            if (f.kind == StreamFrame::Kind::Broken) return close_connection(s, id);
            if (f.kind == StreamFrame::Kind::NeedMore) break;
            ByteView frame(c->input.data.get() + c->input.begin, f.length);
            c->input.begin += f.length;
            SocketAddress client = c->client;
            ClientKey key = ClientKey::for_stream(id);
            answer(s, key, handle_datagram(s, key, client, frame));
            ++messages;
            c = s.find_connection(id);
            if (!c) return;
        }
        // Relayed frames still point into the input buffer, which is about to move.
        flush_outbox(s);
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
        if (room == 0) return close_connection(s, id);  // stream input limit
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
        return close_connection(s, id);  // end of stream or a read error
    }
    if (again && !c->queued) {
        c->queued = true;
        s.ready_queue.push_back(id);
    }
    if (!flush_output(*c) || !update_write_interest(s, *c)) close_connection(s, id);
}

void housekeeping(State& s) {
    std::vector<ClientKey> expired;
    for (auto& [key, a] : s.allocations)
        if (a->expiry <= s.now) expired.push_back(key);
    for (const auto& key : expired) remove_allocation(s, key);
    std::erase_if(s.closing_client_sockets, [&](State::ClosingClientSocket& c) {
        if (c.close_at > s.now) return false;
        finish_closing(s, c);
        return true;
    });
    for (auto& [key, a] : s.allocations) {
        std::erase_if(a->permissions, [&](const TurnPermission& p) { return p.expiry <= s.now; });
        std::erase_if(a->channels, [&](const ChannelBinding& c) { return c.expiry <= s.now; });
    }
    std::vector<std::uint64_t> idle;
    for (auto& [id, c] : s.connections) {
        bool has_allocation = s.allocations.contains(ClientKey::for_stream(id));
        if ((!has_allocation && s.now - c->accepted > std::chrono::seconds(15)) ||
            s.now - c->last_activity > std::chrono::seconds(600))
            idle.push_back(id);
    }
    for (auto id : idle) close_connection(s, id);
    retry_blocked_accepts(s);
    s.next_housekeeping = s.now + std::chrono::seconds(1);
}

}  // namespace

Result<void, std::error_code> TurnServer::poll_once(std::chrono::nanoseconds timeout) {
    State& s = *state_;
    timeout = std::clamp(timeout, std::chrono::nanoseconds(0), std::chrono::nanoseconds(999999999));
    s.now = s.clock->monotonic();
    std::chrono::nanoseconds wait = timeout;
    if (!s.ready_queue.empty() || !s.pending_sockets.empty()) {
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

    for (std::size_t todo = s.ready_queue.size(); todo > 0 && !s.ready_queue.empty(); --todo) {
        std::uint64_t id = s.ready_queue.front();
        s.ready_queue.pop_front();
        if (TurnConnection* c = s.find_connection(id)) c->queued = false;
        serve_connection(s, id);
    }

    if (s.now >= s.next_housekeeping) housekeeping(s);
    handle_held_datagrams(s);  // from allocations that expired
    flush_outbox(s);
    s.retired_connections.clear();
    s.retired_allocations.clear();
    return {};
}

// ---- read by the owner -----------------------------------------------------------------------

const TurnServerConfig& TurnServer::config() const { return state_->config; }
std::size_t TurnServer::allocation_count() const { return state_->allocations.size(); }
std::size_t TurnServer::connection_count() const { return state_->connections.size(); }
TurnCounters TurnServer::counters() const { return state_->counters; }
std::optional<std::uint64_t> TurnServer::last_external_allocation() const { return state_->last_external_allocation; }
std::vector<std::uint16_t> TurnServer::used_local_ports() const { return state_->used_local_ports.to_vector(); }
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
    auto kept = [&](const IpAddress& ip) {
        return ip.is_v4() && (aliases.contains(ip.v4_octets()) || ip == s.config.relay_ip);
    };
    for (auto& [key, a] : s.allocations) {
        std::erase_if(a->permissions, [&](const TurnPermission& p) { return !kept(p.ip); });
        std::erase_if(a->channels, [&](const ChannelBinding& c) { return !kept(c.peer.ip); });
    }
    return true;
}

}  // namespace vemo::relay
